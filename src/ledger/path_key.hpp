#pragma once
/// The one normalised text under which every part of the program compares file paths: forward
/// slashes become backslashes, the text is lower-cased with the full Unicode mapping, and a leading
/// long-path prefix "\\?\" is removed, in that order. The ledger keeps it for known files and
/// compares stored retry paths through it; the watcher, the pipeline and the scan key files by it.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::ledger {

/// The key of a path given as text; bytes that are not valid UTF-8 become U+FFFD first.
[[nodiscard]] std::string path_key(std::string_view path);
[[nodiscard]] std::string path_key(const std::filesystem::path& path);
[[nodiscard]] inline std::string path_key(const std::string& path) { return path_key(std::string_view(path)); }
[[nodiscard]] inline std::string path_key(const char* path) { return path_key(std::string_view(path)); }

}  // namespace tarvix_uploader_lib::ledger
