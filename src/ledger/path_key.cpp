#include "ledger/path_key.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace tarvix_uploader_lib::ledger {
namespace {

// Valid sequences are kept; every byte that starts no valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view text) {
    if (util::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (len != 0 && i + len <= text.size() && util::is_valid_utf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            util::append_utf8(out, U'\uFFFD');
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string path_key(std::string_view path) {
    // Plain ASCII, the usual path, skips the Unicode machinery: its full lower-case mapping is its
    // ASCII one.
    const bool ascii =
        std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string text = ascii ? std::string(path) : utf8_lossy(path);
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        } else if (ascii && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (!ascii) text = util::to_lower(text);
    constexpr std::string_view kLongPathPrefix = R"(\\?\)";
    if (text.starts_with(kLongPathPrefix)) text.erase(0, kLongPathPrefix.size());
    return text;
}

std::string path_key(const std::filesystem::path& path) { return path_key(std::string_view(path.native())); }

}  // namespace tarvix_uploader_lib::ledger
