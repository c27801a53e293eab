#pragma once
/// Reading one replay file for the pipeline and the scan's pre-filter: its size and last-write
/// time from the file system, and its bytes with their SHA-256 computed while they stream in.
///
/// A replay path comes from a watched or scanned folder, so anything may lie behind it: the
/// reader opens only regular files (never through a link, never waiting on a FIFO or reading a
/// device), and keeps no more bytes than the caller's size limit and never more than
/// kMaxReplayBytes, whatever the policy allows: a larger file is still hashed, as a stream through
/// a small buffer, so it can be recorded and recognised again, but is never held.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "replay_parser/file_bytes.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::pipeline {

/// A file's bytes, shared read-only between the parser, the scan's candidates and the upload.
using FileBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// The most bytes of one replay file ever held in memory, whatever the policy allows: the
/// parser's own bound for the files it reads itself.
using replay_parser::kMaxReplayBytes;

/// Size in bytes and last-write time in milliseconds since the Unix epoch (0 before it).
struct FileMeta {
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
    friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

/// The metadata of the file behind `path` (links followed); nothing when it cannot be read.
[[nodiscard]] std::optional<FileMeta> file_meta(const std::filesystem::path& path);

/// What reading a replay file gave.
struct ReadReplay {
    /// Lower-case hexadecimal SHA-256 of the whole content (also when `over_limit`).
    std::string file_hash;
    /// The whole content; null when `over_limit`.
    FileBytes data;
    /// The file's length as read.
    std::uint64_t size = 0;
    /// The file holds more bytes than the limit: it was hashed but not kept.
    bool over_limit = false;
};

/// The system's text for an errno value: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int err);

/// Reads and hashes a regular file, keeping its bytes only when they are no more than `limit`
/// (0: no limit of the caller's) and kMaxReplayBytes. Fails with the system's text (running out of
/// memory included), or "Not a regular file" for a symbolic link (never followed), folder, device,
/// FIFO or socket.
[[nodiscard]] Result<ReadReplay> read_replay_file(const std::filesystem::path& path, std::uint64_t limit = 0);

}  // namespace tarvix_uploader_lib::pipeline
