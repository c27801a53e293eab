/*
 * Looks up struct members and turns decoded values into JSON, debug text and decimal digits. Both
 * conversions of a value switch on its kind and recurse into arrays and structs, so their stack
 * depth follows the nesting of the value. They share int128_to_string() for integers but write
 * floats and bytes differently. The debug text shows up in error messages, such as the one for an
 * event id that is not an integer.
 */
#include "qirn_replay/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/debug_text.hpp"

namespace qirn_replay {
namespace {

/// Bytes as ISO-8859-1: every byte is the code point of the same value, written as UTF-8.
std::string latin1_to_utf8(const ValueBytes& bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

/// A double as a derived debug form writes it: shortest round-trip digits, "1.0" for whole
/// numbers, exponent form below 1e-4 and from 1e16 on, "NaN", "inf", "-inf".
std::string debug_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Zero is handled apart because -0.0 < 0 is false, so the sign test further down would lose
    // its minus.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    // The shortest round-trip digits and the decimal exponent, from the scientific form.
    char buf[64];
    // The sign is written later, so only the magnitude is converted. The output has no terminating
    // zero; res.ptr marks its end.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int exp = 0;
    const char* exp_begin = buf + e + 1;
    if (*exp_begin == '+') ++exp_begin;  // from_chars takes no plus sign
    (void)std::from_chars(exp_begin, res.ptr, exp);
    // The digits without their point: 1234.5 is written as 1.2345e+03, which gives "12345" and
    // exponent 3.
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }

    std::string out;
    if (d < 0) out.push_back('-');
    if (exp < -4 || exp >= 16) {
        // The first digit stands before the point, and a lone digit gets no point: 1e16 stays
        // "1e16", and 0.00000015 becomes "1.5e-7".
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.append(std::to_string(exp));
    } else if (exp < 0) {
        out.append("0.");
        // For 0.00123 the digits are "123" and the exponent is -3, so two zeros go in between.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits);
    } else if (const auto whole = static_cast<std::size_t>(exp) + 1; whole >= digits.size()) {
        // 1200 has digits "12" and exponent 3, so four places are needed: two zeros fill them up
        // and ".0" follows, giving "1200.0".
        out.append(digits);
        out.append(whole - digits.size(), '0');
        out.append(".0");
    } else {
        // The point falls inside the digits: 1234.5 has four whole places and splits into "1234"
        // and "5".
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
    }
    return out;
}

// Appends to one string throughout the recursion instead of joining partial results. Each case
// dereferences the accessor that belongs to the kind just tested.
void append_debug(std::string& out, const DecodedValue& value) {
    switch (value.kind()) {
    case DecodedValue::Kind::Null: out += "Null"; return;
    case DecodedValue::Kind::Bool: out += *value.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case DecodedValue::Kind::Int: out += "Int(" + int128_to_string(*value.as_int()) + ")"; return;
    case DecodedValue::Kind::Float: out += "Float(" + debug_double(*value.as_float()) + ")"; return;
    case DecodedValue::Kind::Bytes: {
        out += "Bytes([";
        bool first = true;
        for (const std::uint8_t b : *value.as_bytes()) {
            if (!first) out += ", ";
            first = false;
            out += std::to_string(b);
        }
        out += "])";
        return;
    }
    case DecodedValue::Kind::Array: {
        out += "Array([";
        bool first = true;
        for (const DecodedValue& item : *value.as_array()) {
            if (!first) out += ", ";
            first = false;
            append_debug(out, item);
        }
        out += "])";
        return;
    }
    case DecodedValue::Kind::Struct: {
        out += "Struct([";
        bool first = true;
        for (const auto& [name, member] : *value.as_struct()) {
            if (!first) out += ", ";
            first = false;
            out.push_back('(');
            json::append_debug_quoted(out, name);
            out += ", ";
            append_debug(out, member);
            out.push_back(')');
        }
        out += "])";
        return;
    }
    }
}

}  // namespace

// Returns the first member of that name, or null if there is none or the value is no struct. The
// pointer leads into this value and must not outlive it.
const DecodedValue* DecodedValue::find(std::string_view name) const noexcept {
    if (const ValueMembers* members = as_struct()) {
        for (const auto& [key, value] : *members) {
            if (key == name) return &value;
        }
    }
    return nullptr;
}

std::string int128_to_string(int128 n) {
    const bool negative = n < 0;
    // Negated as unsigned, because the smallest 128-bit integer has no positive counterpart in the
    // signed type.
    uint128 magnitude = negative ? uint128{0} - static_cast<uint128>(n) : static_cast<uint128>(n);
    // The digits are written from the back. A magnitude has at most 39 of them, so they fit with a
    // sign, and the loop runs at least once so that 0 gives "0".
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return std::string(p, end);
}

json::Value value_to_json(const DecodedValue& value) {
    switch (value.kind()) {
    case DecodedValue::Kind::Null: return json::Value();
    case DecodedValue::Kind::Bool: return json::Value(*value.as_bool());
    // Passed on as text, since a double could not hold every 128-bit integer exactly.
    case DecodedValue::Kind::Int: return json::Value::number_text(int128_to_string(*value.as_int()));
    case DecodedValue::Kind::Float: return json::Value(*value.as_float());
    // The bytes need not be valid UTF-8; read as ISO-8859-1 they convert without failing, and no
    // byte is lost.
    case DecodedValue::Kind::Bytes: return json::Value(latin1_to_utf8(*value.as_bytes()));
    case DecodedValue::Kind::Array: {
        json::Array items;
        items.reserve(value.as_array()->size());
        for (const DecodedValue& item : *value.as_array()) items.push_back(value_to_json(item));
        return json::Value(std::move(items));
    }
    case DecodedValue::Kind::Struct: {
        json::Object object;
        for (const auto& [name, member] : *value.as_struct()) object.set(name, value_to_json(member));
        return json::Value(std::move(object));
    }
    }
    return json::Value();
}

std::string debug_string(const DecodedValue& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

}  // namespace qirn_replay
