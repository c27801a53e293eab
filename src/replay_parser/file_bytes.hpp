#pragma once
/// Whole-file reading for the parser's path-taking entry points (lobby and save files).

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace tarvix_uploader_lib::replay_parser {

/// The file's bytes, or the system's text for why it could not be read.
[[nodiscard]] std::variant<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::replay_parser
