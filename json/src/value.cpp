/*
 * Holds a JSON document in memory as Value, a tagged choice of null, bool, number, string, array
 * or object, with Object keeping its members in insertion order. Numbers are stored as text and
 * turned into a machine type only when an as_ method asks, so no digits are lost in between.
 * Several constructors start the string, array or object in place by hand, so kind_ has to agree
 * with what has been built. Error first carries a message and a byte offset; locate() later turns
 * the offset into a line and column.
 */
#include <json/json.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "number_format.hpp"

namespace json {

// ---------------------------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) : members_(members) {}

void Object::push(std::string key, Value value) {
    members_.emplace_back(std::move(key), std::move(value));
}

// Changes the member that find() returns, leaving its place in the order, or appends a new one. In
// {"k":1,"k":2} only the second k would change.
void Object::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.emplace_back(std::string(key), std::move(value));
}

// A parsed object keeps a repeated key as it stands so that typed readers can reject it; a
// lookup sees the last occurrence, as a map filled in document order would.
const Value* Object::find(std::string_view key) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) {
    // as_const selects the const overload; without it this function would call itself.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Removes every member with this key, repeated ones included.
bool Object::erase(std::string_view key) {
    const auto removed = std::erase_if(members_, [&](const Member& m) { return m.key == key; });
    return removed != 0;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}
Value::Value(int n) : Value(static_cast<long long>(n)) {}
Value::Value(long n) : Value(static_cast<long long>(n)) {}
// Decimal text keeps all digits of integers that a double would round.
Value::Value(long long n) : kind_(Kind::Number), text_(std::to_string(n)) {}
Value::Value(unsigned n) : Value(static_cast<unsigned long long>(n)) {}
Value::Value(unsigned long n) : Value(static_cast<unsigned long long>(n)) {}
Value::Value(unsigned long long n) : kind_(Kind::Number), text_(std::to_string(n)) {}
Value::Value(int128 n) : kind_(Kind::Number), text_(detail::int128_text(n)) {}
Value::Value(uint128 n) : kind_(Kind::Number), text_(detail::uint128_text(n)) {}

Value::Value(double d) {
    // JSON has no spelling for NaN or infinity, so no text is built for them and the value stays
    // null.
    if (std::isfinite(d)) {
        new (&text_) std::string(detail::format_double(d));
        kind_ = Kind::Number;
    }
}

Value::Value(float f) {
    if (std::isfinite(f)) {
        // Formatted as a float: 0.1f gives 0.1, while widening it to double first would give
        // 0.10000000149011612.
        new (&text_) std::string(detail::format_single(f));
        kind_ = Kind::Number;
    }
}

Value::Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::String), text_(s) {}
// Without this overload a string literal would become a Bool, since pointer to bool is a built-in
// conversion and wins over one to std::string. The pointer must not be null.
Value::Value(const char* s) : kind_(Kind::String), text_(s) {}
Value::Value(json::Array a) : kind_(Kind::Array), array_(std::move(a)) {}
Value::Value(json::Object o) : kind_(Kind::Object), object_(std::move(o)) {}

// The text is stored unchecked, so the caller must pass a valid JSON number. Its spelling
// survives: 1.50 is written as 1.50.
Value Value::number_text(std::string text) {
    Value v;
    new (&v.text_) std::string(std::move(text));
    v.kind_ = Kind::Number;
    return v;
}

// Copies the source offsets too, then constructs just the member that kind_ names.
Value::Value(const Value& other) : kind_(other.kind_), bool_(other.bool_), begin_(other.begin_), end_(other.end_) {
    switch (kind_) {
        case Kind::Null:
        case Kind::Bool: break;
        case Kind::Number:
        case Kind::String: new (&text_) std::string(other.text_); break;
        case Kind::Array: new (&array_) json::Array(other.array_); break;
        case Kind::Object: new (&object_) json::Object(other.object_); break;
    }
}

Value& Value::operator=(const Value& other) {
    // The copy is finished before the old content goes, so other may be a part of this very value,
    // and a copy that throws leaves this one unchanged.
    if (this != &other) *this = Value(other);
    return *this;
}

const std::string& Value::empty_text() {
    static const std::string empty;
    return empty;
}

const json::Array& Value::empty_array() {
    static const json::Array empty;
    return empty;
}

const json::Object& Value::empty_object() {
    static const json::Object empty;
    return empty;
}

// Throws std::logic_error rather than Error, so handlers for bad JSON do not catch a misuse in
// code.
void Value::wrong_kind(const char* wanted) {
    throw std::logic_error(std::string("json::Value is not an ") + wanted);
}

bool Value::is_integer() const { return kind_ == Kind::Number && detail::is_integer_text(text_); }

std::optional<std::int64_t> Value::as_i64() const {
    auto parts = is_integer() ? detail::integer_parts(text_) : std::nullopt;
    if (!parts) return std::nullopt;
    constexpr uint128 kMaxPositive = static_cast<uint128>(INT64_MAX);
    if (parts->negative) {
        // The negative side reaches one further: magnitude 9223372036854775808 passes, and
        // subtracting it from zero in unsigned arithmetic avoids signed overflow and yields
        // INT64_MIN.
        if (parts->magnitude > kMaxPositive + 1) return std::nullopt;
        return static_cast<std::int64_t>(static_cast<uint128>(0) - parts->magnitude);
    }
    if (parts->magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(parts->magnitude);
}

std::optional<std::uint64_t> Value::as_u64() const {
    auto parts = is_integer() ? detail::integer_parts(text_) : std::nullopt;
    if (!parts || parts->magnitude > UINT64_MAX) return std::nullopt;
    // A minus sign is refused only before a nonzero magnitude.
    if (parts->negative && parts->magnitude != 0) return std::nullopt;
    return static_cast<std::uint64_t>(parts->magnitude);
}

std::optional<int128> Value::as_i128() const {
    auto parts = is_integer() ? detail::integer_parts(text_) : std::nullopt;
    if (!parts) return std::nullopt;
    constexpr uint128 kMaxPositive = (static_cast<uint128>(1) << 127) - 1;
    if (parts->negative) {
        if (parts->magnitude > kMaxPositive + 1) return std::nullopt;
        return static_cast<int128>(static_cast<uint128>(0) - parts->magnitude);
    }
    if (parts->magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int128>(parts->magnitude);
}

std::optional<uint128> Value::as_u128() const {
    auto parts = is_integer() ? detail::integer_parts(text_) : std::nullopt;
    if (!parts) return std::nullopt;
    if (parts->negative && parts->magnitude != 0) return std::nullopt;
    return parts->magnitude;
}

std::optional<double> Value::as_f64() const {
    if (kind_ != Kind::Number) return std::nullopt;
    return detail::text_to_double(text_);
}

const Value* Value::find(std::string_view key) const {
    return kind_ == Kind::Object ? object_.find(key) : nullptr;
}

// Numbers compare by spelling, so 1.0 and 1.00 differ. Source offsets are left out, which lets a
// value built in code equal a parsed one.
bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.bool_ == b.bool_;
        case Value::Kind::Number:
        case Value::Kind::String: return a.text_ == b.text_;
        case Value::Kind::Array: return a.array_ == b.array_;
        case Value::Kind::Object: return a.object_ == b.object_;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Error

Error::Error(std::string message, std::size_t offset)
    : message_(std::move(message)), offset_(offset), full_(message_) {}

void Error::locate(std::string_view source) {
    // An error that already has its position came from another text (a document read inside a
    // member, for one): it keeps it.
    if (offset_ == kNoOffset || line_ != 0) return;
    // An offset beyond the text is clamped to its end.
    const std::size_t i = std::min(offset_, source.size());
    const std::string_view before = source.substr(0, i);
    line_ = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    column_ = last_newline == std::string_view::npos ? i : i - last_newline - 1;
    refresh();
}

void Error::refresh() {
    // Starts again from the bare message, so a position is not appended twice.
    full_ = message_;
    if (line_ != 0) {
        full_ += " at line ";
        full_ += std::to_string(line_);
        full_ += " column ";
        full_ += std::to_string(column_);
    }
}

}  // namespace json
