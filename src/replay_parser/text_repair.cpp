/*
 * Narrows each decoded character back to the byte it came from and re-reads the bytes as UTF-8; a
 * text that does not fit falls back to its trimmed form.
 */
#include "replay_parser/text_repair.hpp"

#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

std::string normalize_replay_text(std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    bool ascii = true;
    for (char ch : trimmed) {
        if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
    }
    if (trimmed.empty() || ascii) return std::string(trimmed);

    const auto chars = util::decode_utf8(trimmed);
    if (!chars) return std::string(trimmed);
    std::string bytes;
    bytes.reserve(chars->size());
    for (char32_t c : *chars) {
        if (c > 0xFF) return std::string(trimmed);
        bytes.push_back(static_cast<char>(c));
    }
    if (!util::is_valid_utf8(bytes)) return std::string(trimmed);
    // White space of several bytes shows itself only after decoding, hence the second trim.
    return std::string(util::trim_white_space(bytes));
}

}  // namespace tarvix_uploader_lib::replay_parser
