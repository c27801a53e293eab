#pragma once
/// Reading one replay file for the pipeline and the scan's pre-filter: its size and last-write
/// time from the file system, and its bytes with their SHA-256 computed while they stream in.
///
/// A replay path comes from a watched or scanned folder, so anything may lie behind it: the
/// reader opens only regular files (never through a link, never waiting on a FIFO or reading a
/// device), and stops as soon as more bytes arrive than the caller's size limit, so a huge file
/// is never held whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tarvix_uploader_lib::pipeline {

/// A file's bytes, shared read-only between the parser, the scan's candidates and the upload.
using FileBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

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
    /// Lower-case hexadecimal SHA-256 of the bytes; empty when `over_limit`.
    std::string file_hash;
    /// The whole content; null when `over_limit`.
    FileBytes data;
    /// Bytes seen: the file's length, or (when `over_limit`) more than the limit.
    std::uint64_t size = 0;
    /// The file holds more bytes than the limit; it was not read to its end.
    bool over_limit = false;
};

/// The system's text for an errno value: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int err);

/// Reads and hashes a regular file, stopping once more than `limit` bytes have come in (0: no
/// limit). Fails with the system's text, or "Not a regular file" for a symbolic link (never
/// followed), device, FIFO or socket.
[[nodiscard]] Result<ReadReplay> read_replay_file(const std::filesystem::path& path, std::uint64_t limit = 0);

}  // namespace tarvix_uploader_lib::pipeline
