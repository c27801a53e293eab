#include "qirn_replay/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

/// A member name as a derived debug form quotes a text.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

/// A double as a derived debug form writes it: shortest round-trip digits, "1.0" for whole
/// numbers, exponent form below 1e-4 and from 1e16 on, "NaN", "inf", "-inf".
std::string debug_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e = sci.find('e');
    const int exp = std::atoi(sci.c_str() + e + 1);
    std::string mantissa = sci.substr(0, e);
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    if (exp < -4 || exp >= 16) {
        std::string m = digits.substr(0, 1);
        if (digits.size() > 1) m += "." + digits.substr(1);
        return sign + m + "e" + std::to_string(exp);
    }
    std::string out;
    if (exp < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
              digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return sign + out;
}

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
            append_quoted(out, name);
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
    uint128 magnitude = negative ? uint128{0} - static_cast<uint128>(n) : static_cast<uint128>(n);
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
    case DecodedValue::Kind::Int: return json::Value::number_text(int128_to_string(*value.as_int()));
    case DecodedValue::Kind::Float: return json::Value(*value.as_float());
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
