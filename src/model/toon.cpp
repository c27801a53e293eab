#include "model/toon.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarvix_uploader_lib::model {

namespace {

constexpr std::size_t kMaxToonFolderName = 32;

bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_toon_folder_name(std::string_view name) {
    if (name.size() > kMaxToonFolderName) return false;
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = name.find('-', start);
        if (count == parts.size()) return false;  // a fourth separator
        parts[count++] = name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (count != parts.size()) return false;
    return parts[0].size() == 1 && parts[0][0] >= '1' && parts[0][0] <= '5' && parts[1] == "Hero" &&
           all_ascii_digits(parts[2]) && all_ascii_digits(parts[3]);
}

std::optional<std::string> toon_from_path(const std::filesystem::path& path) {
    // A toon folder name is plain ASCII, so bytes that are not valid UTF-8 can never be part of
    // a match and need no replacing before the search.
    const std::string& text = path.native();
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
        const std::string_view component = std::string_view(text).substr(start, end - start);
        if (!component.empty() && is_toon_folder_name(component)) return std::string(component);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace tarvix_uploader_lib::model
