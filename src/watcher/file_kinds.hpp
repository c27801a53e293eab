#pragma once
/// The two kinds of game file the watcher reacts to, told apart by their extension, and the
/// file-system facts the watcher reads of them.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "scan/replay_files.hpp"

namespace tarvix_uploader_lib::watcher {

/// A finished match: the extension "StormReplay" in any ASCII letter case.
using scan::is_storm_replay;

/// A running match's save file: the file name's extension (after its last dot; a name that only
/// starts with a dot has none) is "StormSave" in any ASCII letter case.
[[nodiscard]] bool is_storm_save(const std::filesystem::path& path);

/// The file's last-write time (links followed), or the Unix epoch when it cannot be read.
[[nodiscard]] std::filesystem::file_time_type modified_or_epoch(const std::filesystem::path& path);

/// Length and last-write time of a regular file.
struct RegularFile {
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified{};
};

/// The state of the regular file at `path`; nothing when the path cannot be read or is something
/// else (a symbolic link, which is never followed, a folder, a device, a pipe). Blocking.
[[nodiscard]] std::optional<RegularFile> regular_file_state(const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::watcher
