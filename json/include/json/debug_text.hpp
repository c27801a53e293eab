#pragma once
/// Texts written the way a derived debug formatter quotes them, for log lines and the debug forms
/// of errors and decoded values: odd bytes in a name can then neither forge nor break a line.

#include <cstdio>
#include <string>
#include <string_view>

namespace json {

/// Appends `text` in double quotes, with quotes, backslashes and control characters escaped (a NUL
/// as \0, other controls as \u{…}); other bytes pass through. With `c1_controls`, the two-byte
/// UTF-8 forms of U+0080..U+009F are shown as \u{…} too.
inline void append_debug_quoted(std::string& out, std::string_view text, bool c1_controls = false) {
    const auto append_code = [&out](unsigned code) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
    };
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                append_code(c);
            } else if (c1_controls && c == 0xC2 && i + 1 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                append_code(static_cast<unsigned char>(text[i + 1]));
                ++i;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

}  // namespace json
