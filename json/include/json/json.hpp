#pragma once
/// Strict JSON for the whole program: ordered objects, numbers kept as their decimal text,
/// a one-pass reader that remembers where every value sits in its source, typed readers whose
/// errors read exactly like the service's and the original program's ("missing field `x` at line 1
/// column 7"), and compact and indented writers that keep member order.
///
/// Reading a record:
///
///     Settings s;
///     json::read_object(value, "struct Settings", {
///         json::field("replay_directory", s.replay_directory),      // optional<T>: may be absent
///         json::field("launch_on_startup", s.launch_on_startup, json::kDefault),
///         json::field("version", s.version),                        // required
///     });
///
/// Writing one:
///
///     json::Value v = json::Object{{"a", 1}, {"b", "text"}};
///     std::string text = json::write(v);

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

using int128 = __int128;
using uint128 = unsigned __int128;

inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

class Value;
struct Member;
namespace detail {
class Parser;
}
using Array = std::vector<Value>;

/// An object's members in the order they were read or added. Lookups are linear: records are small.
/// A parsed object keeps a repeated key as it stands, so that typed readers can reject it; `find`
/// and `set` see its last occurrence (as a map filled in document order would), `erase` removes
/// every occurrence.
class Object {
public:
    Object() = default;
    Object(std::initializer_list<Member> members);

    void push(std::string key, Value value);
    /// Replaces the member's value when the key exists, else appends.
    void set(std::string_view key, Value value);
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] Value* find(std::string_view key);
    bool erase(std::string_view key);

    // Defined below, once Member is complete.
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] std::vector<Member>::const_iterator begin() const;
    [[nodiscard]] std::vector<Member>::const_iterator end() const;
    [[nodiscard]] std::vector<Member>::iterator begin();
    [[nodiscard]] std::vector<Member>::iterator end();
    [[nodiscard]] const std::vector<Member>& members() const { return members_; }
    [[nodiscard]] std::vector<Member>& members() { return members_; }

    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Member> members_;
};

/// A JSON value. Numbers are stored as their decimal text so integers of any size and floats pass
/// through unrounded; typed accessors convert on demand.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b);
    Value(int n);
    Value(long n);
    Value(long long n);
    Value(unsigned n);
    Value(unsigned long n);
    Value(unsigned long long n);
    Value(int128 n);
    Value(uint128 n);
    /// Written the way serde_json writes an f64 (shortest round-trip form, "1.0", "1e20");
    /// NaN and infinities become null.
    Value(double d);
    /// Written from the float's own shortest digits (0.1f is "0.1"); NaN and infinities become null.
    Value(float f);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(json::Array a);
    Value(json::Object o);

    /// A number from its decimal text, taken as it stands (the caller vouches it is valid JSON).
    [[nodiscard]] static Value number_text(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
    [[nodiscard]] bool is_bool() const { return kind_ == Kind::Bool; }
    [[nodiscard]] bool is_number() const { return kind_ == Kind::Number; }
    [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind_ == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind_ == Kind::Object; }

    // Access for a caller that has tested the kind. On another kind the read-only forms give
    // false, an empty text or an empty container; the modifying forms throw std::logic_error.
    [[nodiscard]] bool as_bool() const { return kind_ == Kind::Bool && bool_; }
    [[nodiscard]] const std::string& number() const { return kind_ == Kind::Number ? text_ : empty_text(); }
    [[nodiscard]] const std::string& string() const { return kind_ == Kind::String ? text_ : empty_text(); }
    [[nodiscard]] const json::Array& array() const { return kind_ == Kind::Array ? array_ : empty_array(); }
    [[nodiscard]] json::Array& array() {
        if (kind_ != Kind::Array) wrong_kind("array");
        return array_;
    }
    [[nodiscard]] const json::Object& object() const { return kind_ == Kind::Object ? object_ : empty_object(); }
    [[nodiscard]] json::Object& object() {
        if (kind_ != Kind::Object) wrong_kind("object");
        return object_;
    }

    // Number conversions: nullopt unless the text is an integer in range (or, for as_f64, any number).
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<int128> as_i128() const;
    [[nodiscard]] std::optional<uint128> as_u128() const;
    [[nodiscard]] std::optional<double> as_f64() const;
    /// True when the number's text is an integer (no fraction or exponent).
    [[nodiscard]] bool is_integer() const;

    /// Object member lookup; null when this is not an object or the key is absent.
    [[nodiscard]] const Value* find(std::string_view key) const;

    /// Where the value sits in the text it was read from: the byte offset of its first character
    /// and the offset just past its last one; kNoOffset for values built in code.
    [[nodiscard]] std::size_t source_begin() const { return begin_; }
    [[nodiscard]] std::size_t source_end() const { return end_; }
    void set_source(std::size_t begin, std::size_t end) { begin_ = begin; end_ = end; }

    friend bool operator==(const Value&, const Value&);
    /// The reader builds values in place.
    friend class detail::Parser;

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

private:
    static const std::string& empty_text();
    static const json::Array& empty_array();
    static const json::Object& empty_object();
    [[noreturn]] static void wrong_kind(const char* wanted);
    void destroy() noexcept;
    void take(Value&& other) noexcept;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    // The member matching kind_: text for Number and String, none for Null and Bool.
    union {
        std::string text_;
        json::Array array_;
        json::Object object_;
    };
    std::size_t begin_ = kNoOffset;
    std::size_t end_ = kNoOffset;
};

struct Member {
    std::string key;
    Value value;
    /// Offset just past the key's closing quote and any whitespace after it (where a reader that
    /// rejects the key stands); kNoOffset when built in code.
    std::size_t key_end = kNoOffset;

    Member(std::string k, Value v, std::size_t ke = kNoOffset)
        : key(std::move(k)), value(std::move(v)), key_end(ke) {}
    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }

// Moving and destroying values is the reader's inner loop: kept inline.
inline void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::Null:
        case Kind::Bool: break;
        case Kind::Number:
        case Kind::String: text_.~basic_string(); break;
        case Kind::Array: array_.~vector(); break;
        case Kind::Object: object_.~Object(); break;
    }
    kind_ = Kind::Null;
}

inline void Value::take(Value&& other) noexcept {
    kind_ = other.kind_;
    bool_ = other.bool_;
    begin_ = other.begin_;
    end_ = other.end_;
    switch (kind_) {
        case Kind::Null:
        case Kind::Bool: break;
        case Kind::Number:
        case Kind::String: new (&text_) std::string(std::move(other.text_)); break;
        case Kind::Array: new (&array_) json::Array(std::move(other.array_)); break;
        case Kind::Object: new (&object_) json::Object(std::move(other.object_)); break;
    }
}

inline Value::Value(Value&& other) noexcept { take(std::move(other)); }

inline Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value (an element assigned to its container): move it out
        // before this value's content is destroyed.
        Value moved(std::move(other));
        destroy();
        take(std::move(moved));
    }
    return *this;
}

inline Value::~Value() { destroy(); }

/// A reading error. `message()` is the bare text ("missing field `x`"); `what()` adds
/// " at line {} column {}" when the error has a position in a source text.
class Error : public std::exception {
public:
    explicit Error(std::string message, std::size_t offset = kNoOffset);

    [[nodiscard]] const char* what() const noexcept override { return full_.c_str(); }
    [[nodiscard]] const std::string& message() const { return message_; }
    /// Byte offset the position is computed from; kNoOffset when there is none.
    [[nodiscard]] std::size_t offset() const { return offset_; }
    [[nodiscard]] std::size_t line() const { return line_; }
    [[nodiscard]] std::size_t column() const { return column_; }
    [[nodiscard]] bool has_position() const { return line_ != 0; }

    /// Resolves the offset into line and column against the source text (serde_json's rule: the
    /// line and column of the character just before `offset`, column 0 right after a newline).
    /// Does nothing when the error has no offset or already has its position.
    void locate(std::string_view source);

private:
    void refresh();
    std::string message_;
    std::size_t offset_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::string full_;
};

/// Reads one JSON document (whitespace around it allowed, nothing else). Throws Error with a
/// position on malformed text, with the texts users know ("EOF while parsing a value",
/// "trailing characters", "expected `,` or `}`", ...). Containers nest at most 127 deep (opening
/// the 128th is "recursion limit exceeded"). Malformed UTF-8 inside a string is "invalid unicode
/// code point", reported just past the string. Numbers are kept as written.
[[nodiscard]] Value parse(std::string_view text);

/// Compact form, members in order, strings escaped as serde_json does (only `"`, `\` and
/// control characters; other characters verbatim).
[[nodiscard]] std::string write(const Value& value);
/// Two-space indented form, as serde_json's pretty writer.
[[nodiscard]] std::string write_pretty(const Value& value);
/// The quoted, escaped form of one string.
[[nodiscard]] std::string quote(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Typed reading

/// How serde names a JSON value in "invalid type" texts: `string "x"`, `integer `5``,
/// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
[[nodiscard]] std::string describe_unexpected(const Value& v);

/// Throws "invalid type: {unexpected}, expected {expected}" positioned as serde_json does
/// (after a scalar, before an array or object).
[[noreturn]] void fail_invalid_type(const Value& v, std::string_view expected);
/// Throws "invalid value: {unexpected}, expected {expected}" at the end of the value.
[[noreturn]] void fail_invalid_value(const Value& v, std::string_view expected);
/// Throws "unknown variant `{name}`, expected one of `a`, `b`" (or "expected `a`" / "there are no
/// variants") at the end of the value.
[[noreturn]] void fail_unknown_variant(const Value& v, std::string_view name,
                                       std::span<const std::string_view> variants);
/// Throws "invalid length {n}, expected {expected}" at the end of the value.
[[noreturn]] void fail_invalid_length(const Value& v, std::size_t n, std::string_view expected);

/// Codec<T> turns one JSON value into a T and back. Specialise it (or provide free functions
/// `void read_json(const json::Value&, T&)` and `json::Value to_json(const T&)` found by
/// argument-dependent lookup) for each record. Built in: bool, every integer type up to 128 bits,
/// double, std::string, std::optional<T>, std::vector<T>, std::map<std::string, T>, json::Value.
template <class T, class = void>
struct Codec {
    static void read(const Value& v, T& out) { read_json(v, out); }
    static Value write(const T& in) { return to_json(in); }
};

template <class T>
void read_into(const Value& v, T& out) { Codec<T>::read(v, out); }
template <class T>
[[nodiscard]] T from_value(const Value& v) { T out{}; Codec<T>::read(v, out); return out; }
template <class T>
[[nodiscard]] Value to_value(const T& in) { return Codec<T>::write(in); }
/// parse + from_value; errors carry their line and column. As with a reader that converts while
/// it reads, a fault of the value itself wins over text trailing after it.
template <class T>
[[nodiscard]] T from_str(std::string_view text) {
    Value v;
    try {
        v = parse(text);
    } catch (const Error& e) {
        if (e.message() != "trailing characters") throw;
        // The offset names the first trailing character (1-based): the text before it is whole.
        const Value head = parse(text.substr(0, e.offset() - 1));
        try {
            (void)from_value<T>(head);
        } catch (Error& inner) {
            inner.locate(text);
            throw;
        }
        throw;
    }
    try {
        return from_value<T>(v);
    } catch (Error& e) {
        e.locate(text);
        throw;
    }
}
template <class T>
[[nodiscard]] std::string to_string(const T& in) { return write(to_value(in)); }

/// Marks a field as taking its type's default (or the value already in the target) when absent,
/// like serde's #[serde(default)].
struct DefaultTag {};
inline constexpr DefaultTag kDefault{};

/// One member of a record for read_object: its key, how to read it, and whether it may be absent.
struct Field {
    std::string_view name;
    std::function<void(const Value&)> read;
    bool required = true;
};

template <class T>
[[nodiscard]] Field field(std::string_view name, T& target) {
    return Field{name, [&target](const Value& v) { Codec<T>::read(v, target); }, true};
}
template <class T>
[[nodiscard]] Field field(std::string_view name, std::optional<T>& target) {
    return Field{name, [&target](const Value& v) { Codec<std::optional<T>>::read(v, target); }, false};
}
template <class T>
[[nodiscard]] Field field(std::string_view name, T& target, DefaultTag) {
    return Field{name, [&target](const Value& v) { Codec<T>::read(v, target); }, false};
}
/// A field read by a custom function (for members with their own rules).
[[nodiscard]] inline Field field_with(std::string_view name, std::function<void(const Value&)> read,
                                      bool required = true) {
    return Field{name, std::move(read), required};
}

/// Options of read_object.
struct ObjectForm {
    /// Accept a JSON array holding the fields in declaration order (serde's sequence form of a
    /// struct). Missing trailing elements are "invalid length {n}, expected {expecting} with {k}
    /// elements" unless `sequence_defaults` lets non-required fields (optional or kDefault) keep
    /// the value already in their target. An element past the last field is "trailing
    /// characters", positioned at that element.
    bool allow_array = false;
    bool sequence_defaults = false;
};

/// Reads a record the way serde's derived Deserialize does with serde_json: members in document
/// order, unknown members skipped, a repeated known member is "duplicate field `x`", then the
/// first absent required member in declaration order is "missing field `x`". `expecting` names
/// the record in errors ("struct Settings").
void read_object(const Value& v, std::string_view expecting, std::initializer_list<Field> fields,
                 ObjectForm form = {});

/// Reads a unit-variant enumeration written as a string: returns the index of the string in
/// `variants`, or throws "unknown variant `x`, expected `a`" / "... expected `a` or `b`" /
/// "... expected one of `a`, `b`, `c`" / "..., there are no variants"; a value that is not a string
/// is "invalid type: {unexpected}, expected {expecting}".
[[nodiscard]] std::size_t read_variant(const Value& v, std::string_view expecting,
                                       std::span<const std::string_view> variants);

/// Reads an integer of the given range with serde's texts ("invalid type: string \"x\", expected
/// u32", "invalid value: integer `-1`, expected u32"); `type_name` is "u32", "i64", ...
/// A number with a fraction or exponent, and for types up to 64 bits an integer beyond 64 bits,
/// is "invalid type: floating point `1.5`, expected u32"; a 128-bit type out of range, or a
/// number too large for a double, is "number out of range". A 128-bit type takes only numbers:
/// any other value is "invalid number", and a minus sign for u128 is "number out of range",
/// both at the value's first character.
[[nodiscard]] int128 read_integer(const Value& v, int128 min, uint128 max, std::string_view type_name);

// ---------------------------------------------------------------------------------------------
// Built-in codecs

template <>
struct Codec<Value> {
    static void read(const Value& v, Value& out) { out = v; }
    static Value write(const Value& in) { return in; }
};
template <>
struct Codec<bool> {
    static void read(const Value& v, bool& out);
    static Value write(bool in) { return Value(in); }
};
template <>
struct Codec<std::string> {
    static void read(const Value& v, std::string& out);
    static Value write(const std::string& in) { return Value(in); }
};
template <>
struct Codec<double> {
    static void read(const Value& v, double& out);
    static Value write(double in) { return Value(in); }
};
template <>
struct Codec<float> {
    static void read(const Value& v, float& out);
    static Value write(float in) { return Value(in); }
};

/// serde's name for an integer type in errors: "u8", "i32", "u64", "i128", ...
template <class T>
constexpr std::string_view integer_type_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        case 8: return s ? "i64" : "u64";
        default: return s ? "i128" : "u128";
    }
}

template <class T>
struct Codec<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                 std::is_same_v<T, int128> || std::is_same_v<T, uint128>>> {
    static void read(const Value& v, T& out) {
        int128 min = 0;
        uint128 max = 0;
        if constexpr (std::is_same_v<T, int128>) {
            min = static_cast<int128>(static_cast<uint128>(1) << 127);  // wraps to the minimum
            max = (static_cast<uint128>(1) << 127) - 1;
        } else if constexpr (std::is_same_v<T, uint128>) {
            min = 0;
            max = ~(uint128)0;
        } else {
            min = static_cast<int128>(std::numeric_limits<T>::min());
            max = static_cast<uint128>(std::numeric_limits<T>::max());
        }
        if constexpr (std::is_same_v<T, uint128>) {
            // Beyond int128: read here, as read_integer's result cannot hold it.
            auto u = v.is_number() && !v.number().starts_with('-') ? v.as_u128() : std::nullopt;
            if (u) { out = *u; return; }
        }
        out = static_cast<T>(read_integer(v, min, max, integer_type_name<T>()));
    }
    static Value write(T in) { return Value(in); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) { out.reset(); return; }
        T inner{};
        Codec<T>::read(v, inner);
        out = std::move(inner);
    }
    static Value write(const std::optional<T>& in) { return in ? Codec<T>::write(*in) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static void read(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) fail_invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.array().size());
        for (const Value& item : v.array()) {
            T x{};
            Codec<T>::read(item, x);
            out.push_back(std::move(x));
        }
    }
    static Value write(const std::vector<T>& in) {
        Array a;
        a.reserve(in.size());
        for (const T& x : in) a.push_back(Codec<T>::write(x));
        return Value(std::move(a));
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static void read(const Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) fail_invalid_type(v, "a map");
        out.clear();
        for (const Member& m : v.object()) {
            T x{};
            Codec<T>::read(m.value, x);
            out.insert_or_assign(m.key, std::move(x));
        }
    }
    static Value write(const std::map<std::string, T>& in) {
        Object o;
        for (const auto& [k, x] : in) o.push(k, Codec<T>::write(x));
        return Value(std::move(o));
    }
};

}  // namespace json
