#pragma once
/// Whole-file reading for the parser's path-taking entry points (lobby and save files).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// The file's bytes, or the system's text for why it could not be read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::replay_parser
