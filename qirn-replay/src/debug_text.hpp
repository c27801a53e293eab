#pragma once
/// Texts written the way a derived debug formatter quotes them, for the debug forms of the errors
/// and of decoded values.

#include <cstdio>
#include <string>
#include <string_view>

namespace qirn_replay::detail {

/// Appends `text` in double quotes, with quotes, backslashes and control characters escaped.
inline void append_quoted(std::string& out, std::string_view text) {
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

}  // namespace qirn_replay::detail
