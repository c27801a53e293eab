#pragma once
/// Whole-file reading for the parser's path-taking entry points (lobby and save files).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// The most bytes of one replay or save file ever held in memory, whatever the policy allows.
/// Real replays are a few MB (the longest custom game at hand is 2.7 MB, and replay data grows
/// only with a game's length), so 64 MiB is over twenty times any real one; it is also a scan's
/// whole byte budget for candidates and the largest save file accepted. The worst case stays
/// bounded: four uploads, or one file per scan-pool thread, each holding at most this much.
inline constexpr std::uint64_t kMaxReplayBytes = std::uint64_t{64} << 20;

/// The file's bytes, or the system's text for why it could not be read; a file of more than
/// kMaxReplayBytes is not read ("File too large (os error 27)").
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::replay_parser
