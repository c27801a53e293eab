// Typed reading: records, string enumerations, integers and the built-in codecs, with the error
// texts and positions of the readers the program's users and peers already know.
//
// Positions: an error about a scalar points just past it; an "invalid type" about an array or an
// object points just before its opening bracket (the reader had not entered it yet); errors
// about a record as a whole point just past its closing bracket; a repeated member points just
// past its key and the whitespace after it.

#include <json/json.hpp>
#include <json/utf8.hpp>

#include <cstdio>

#include "number_format.hpp"

namespace json {
namespace {

/// Characters shown as \u{..} in a quoted text: controls and a few invisible formatting and
/// combining characters.
bool shown_escaped(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

/// A text in double quotes with quotes, backslashes and invisible characters escaped, as error
/// messages show the offending string.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
        const std::size_t len = utf8_sequence(p, s.size() - i);
        if (len == 0) {  // not text: pass the byte through
            out.push_back(s[i++]);
            continue;
        }
        const std::uint32_t cp = utf8_code_point(p, len);
        switch (cp) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (shown_escaped(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

/// The 64-bit integer a number text denotes, when it is one. "-0" is none: a reader with no
/// negative zero among its integers takes it as the float -0.0.
std::optional<int128> integer64(const Value& v) {
    if (!v.is_integer() || v.number() == "-0") return std::nullopt;
    if (auto i = v.as_i64()) return static_cast<int128>(*i);
    if (auto u = v.as_u64()) return static_cast<int128>(*u);
    return std::nullopt;
}

/// The offset an error about `v` as a whole points at.
std::size_t offset_after(const Value& v) { return v.source_end(); }
std::size_t offset_for_type(const Value& v) {
    return v.is_array() || v.is_object() ? v.source_begin() : v.source_end();
}

[[noreturn]] void fail_out_of_range(const Value& v) { throw Error("number out of range", offset_after(v)); }

}  // namespace

std::string describe_unexpected(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::String: return "string " + debug_quoted(v.string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
        case Value::Kind::Number: break;
    }
    // Integers beyond 64 bits and numbers with a fraction or exponent are floating point to a
    // reader that has no wider type.
    if (auto n = integer64(v)) return "integer `" + detail::int128_text(*n) + "`";
    // Floats are shown in the writer's shortest form ("1.5", "1e20"); a number too large for a
    // double as an infinity.
    auto d = v.as_f64();
    std::string shown = d ? detail::format_double(*d) : (v.number().starts_with('-') ? "-inf" : "inf");
    return "floating point `" + shown + "`";
}

void fail_invalid_type(const Value& v, std::string_view expected) {
    std::string message = "invalid type: " + describe_unexpected(v) + ", expected ";
    message += expected;
    throw Error(std::move(message), offset_for_type(v));
}

void fail_invalid_value(const Value& v, std::string_view expected) {
    std::string message = "invalid value: " + describe_unexpected(v) + ", expected ";
    message += expected;
    throw Error(std::move(message), offset_after(v));
}

void fail_unknown_variant(const Value& v, std::string_view name,
                          std::span<const std::string_view> variants) {
    std::string message = "unknown variant `";
    message += name;
    message += "`, ";
    if (variants.empty()) {
        message += "there are no variants";
    } else {
        message += "expected ";
        if (variants.size() > 2) message += "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) message += variants.size() == 2 ? " or " : ", ";
            message += '`';
            message += variants[i];
            message += '`';
        }
    }
    throw Error(std::move(message), offset_after(v));
}

void fail_invalid_length(const Value& v, std::size_t n, std::string_view expected) {
    std::string message = "invalid length " + std::to_string(n) + ", expected ";
    message += expected;
    throw Error(std::move(message), offset_after(v));
}

void read_object(const Value& v, std::string_view expecting, std::initializer_list<Field> fields,
                 ObjectForm form) {
    const std::size_t count = fields.size();
    if (v.is_object()) {
        std::vector<bool> seen(count, false);
        for (const Member& m : v.object()) {
            std::size_t k = 0;
            for (const Field& f : fields) {
                if (f.name == m.key) break;
                ++k;
            }
            if (k == count) continue;  // a member this record does not know
            if (seen[k]) throw Error("duplicate field `" + m.key + "`", m.key_end);
            seen[k] = true;
            fields.begin()[k].read(m.value);
        }
        std::size_t k = 0;
        for (const Field& f : fields) {
            if (!seen[k++] && f.required) {
                std::string message = "missing field `";
                message += f.name;
                message += '`';
                throw Error(std::move(message), offset_after(v));
            }
        }
        return;
    }
    if (v.is_array() && form.allow_array) {
        const Array& items = v.array();
        std::size_t k = 0;
        for (const Field& f : fields) {
            if (k < items.size()) {
                f.read(items[k]);
            } else if (f.required || !form.sequence_defaults) {
                fail_invalid_length(v, items.size(),
                                    std::string(expecting) + " with " + std::to_string(count) +
                                        " elements");
            }
            ++k;
        }
        if (items.size() > count) {
            // The reader stops after the last field; what follows is not part of the record.
            const std::size_t at = items[count].source_begin();
            throw Error("trailing characters", at == kNoOffset ? kNoOffset : at + 1);
        }
        return;
    }
    fail_invalid_type(v, expecting);
}

std::size_t read_variant(const Value& v, std::string_view expecting,
                         std::span<const std::string_view> variants) {
    if (!v.is_string()) fail_invalid_type(v, expecting);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == v.string()) return i;
    }
    fail_unknown_variant(v, v.string(), variants);
}

int128 read_integer(const Value& v, int128 min, uint128 max, std::string_view type_name) {
    constexpr int128 kMin64 = INT64_MIN;
    constexpr uint128 kMax64 = UINT64_MAX;
    const bool wide = min < kMin64 || max > kMax64;
    if (wide) {
        // 128-bit integers are scanned as bare digits: anything else fails on its first
        // character, and an unsigned one on a minus sign.
        const std::size_t first = v.source_begin() == kNoOffset ? kNoOffset : v.source_begin() + 1;
        if (!v.is_number()) throw Error("invalid number", first);
        if (min == 0 && v.number().starts_with('-')) throw Error("number out of range", first);
    }
    if (!v.is_number()) fail_invalid_type(v, type_name);
    if (v.is_integer()) {
        if (auto n = integer64(v)) {
            const bool fits = *n >= min && (*n < 0 || static_cast<uint128>(*n) <= max);
            if (fits) return *n;
            fail_invalid_value(v, type_name);
        }
        if (wide) {
            auto n = v.as_i128();
            if (!n) fail_out_of_range(v);
            if (*n < min || (*n >= 0 && static_cast<uint128>(*n) > max)) fail_out_of_range(v);
            return *n;
        }
    }
    if (!v.as_f64()) fail_out_of_range(v);
    fail_invalid_type(v, type_name);
}

void Codec<bool>::read(const Value& v, bool& out) {
    if (!v.is_bool()) fail_invalid_type(v, "a boolean");
    out = v.as_bool();
}

void Codec<std::string>::read(const Value& v, std::string& out) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
    out = v.string();
}

void Codec<double>::read(const Value& v, double& out) {
    if (!v.is_number()) fail_invalid_type(v, "f64");
    auto d = v.as_f64();
    if (!d) fail_out_of_range(v);
    out = *d;
}

void Codec<float>::read(const Value& v, float& out) {
    if (!v.is_number()) fail_invalid_type(v, "f32");
    auto d = v.as_f64();
    if (!d) fail_out_of_range(v);
    out = static_cast<float>(*d);
}

}  // namespace json
