#pragma once
/// The one value type of the replay library: every decoder produces trees of `DecodedValue`, and
/// the replay parser walks them or turns them into JSON with `value_to_json`.
///
///     if (const DecodedValue* version = header.find("m_version"))
///         if (const DecodedValue* build = version->find("m_baseBuild"))
///             if (const int128* n = build->as_int()) use(*n);

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace qirn_replay {

using int128 = __int128;
using uint128 = unsigned __int128;

class DecodedValue;

/// Raw bytes of a value; the game's texts are bytes.
using ValueBytes = std::vector<std::uint8_t>;
/// The ordered elements of an array value.
using ValueArray = std::vector<DecodedValue>;
/// One named member of a struct value.
using ValueMember = std::pair<std::string, DecodedValue>;
/// The ordered members of a struct value; names may repeat.
using ValueMembers = std::vector<ValueMember>;

/// A decoded value mirroring the shapes of the game's serialized data: null, bool, integers of up
/// to 128 bits, doubles, byte strings, ordered lists and ordered named members. A value owns its
/// whole tree; decoders build it once and everybody else only reads, copies or converts it.
class DecodedValue {
public:
    /// The seven cases, in declaration order.
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, Bytes, Array, Struct };

    DecodedValue() = default;

    [[nodiscard]] static DecodedValue null() { return DecodedValue{}; }
    [[nodiscard]] static DecodedValue boolean(bool b) { return DecodedValue{Data{std::in_place_index<1>, b}}; }
    [[nodiscard]] static DecodedValue integer(int128 n) { return DecodedValue{Data{std::in_place_index<2>, n}}; }
    [[nodiscard]] static DecodedValue real(double d) { return DecodedValue{Data{std::in_place_index<3>, d}}; }
    [[nodiscard]] static DecodedValue bytes(ValueBytes b) {
        return DecodedValue{Data{std::in_place_index<4>, std::move(b)}};
    }
    /// Bytes of a text, taken as they stand.
    [[nodiscard]] static DecodedValue bytes(std::string_view text) {
        return bytes(ValueBytes(text.begin(), text.end()));
    }
    [[nodiscard]] static DecodedValue array(ValueArray items) {
        return DecodedValue{Data{std::in_place_index<5>, std::move(items)}};
    }
    [[nodiscard]] static DecodedValue structure(ValueMembers members) {
        return DecodedValue{Data{std::in_place_index<6>, std::move(members)}};
    }

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool is_null() const noexcept { return data_.index() == 0; }

    // Typed access: null when the value is of another case.
    [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<1>(&data_); }
    [[nodiscard]] const int128* as_int() const noexcept { return std::get_if<2>(&data_); }
    [[nodiscard]] const double* as_float() const noexcept { return std::get_if<3>(&data_); }
    [[nodiscard]] const ValueBytes* as_bytes() const noexcept { return std::get_if<4>(&data_); }
    [[nodiscard]] const ValueArray* as_array() const noexcept { return std::get_if<5>(&data_); }
    [[nodiscard]] const ValueMembers* as_struct() const noexcept { return std::get_if<6>(&data_); }
    [[nodiscard]] ValueBytes* as_bytes() noexcept { return std::get_if<4>(&data_); }
    [[nodiscard]] ValueArray* as_array() noexcept { return std::get_if<5>(&data_); }
    [[nodiscard]] ValueMembers* as_struct() noexcept { return std::get_if<6>(&data_); }

    /// The value of the first member named `name` of a struct; null when there is none or this is
    /// not a struct.
    [[nodiscard]] const DecodedValue* find(std::string_view name) const noexcept;

    friend bool operator==(const DecodedValue& a, const DecodedValue& b) { return a.data_ == b.data_; }

private:
    using Data = std::variant<std::monostate, bool, int128, double, ValueBytes, ValueArray, ValueMembers>;
    explicit DecodedValue(Data data) : data_(std::move(data)) {}

    Data data_;
};

/// The JSON form: bytes read as ISO-8859-1 (one character per byte), integers with all their
/// digits, non-finite floats as null, struct members as object keys in member order (a repeated
/// name keeps its first position and takes the later value). Never fails.
[[nodiscard]] json::Value value_to_json(const DecodedValue& value);

/// The debug form, as a derived debug formatter writes it: `Null`, `Int(5)`, `Bytes([65, 66])`,
/// `Struct([("m_x", Int(1))])`. Used in error texts that show an unexpected value.
[[nodiscard]] std::string debug_string(const DecodedValue& value);

/// The exact decimal digits of a 128-bit integer, with a minus sign when negative.
[[nodiscard]] std::string int128_to_string(int128 n);

}  // namespace qirn_replay
