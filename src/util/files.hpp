#pragma once
/// Files on disk: whether a folder is there, and writing a file so that neither a reader nor a
/// crash ever sees half of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "util/result.hpp"

namespace tarvix_uploader_lib::util {

/// Whether `path` names a folder now (links followed); any error reading it counts as no.
[[nodiscard]] inline bool is_existing_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

/// Whether two paths are the same path as written, compared component by component with letter
/// case counting: repeated and trailing separators, and "." components after the first, make no
/// difference. Nothing is looked up on disk, so "a/.." is not "." and a link is not its target.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Renames an unreadable file (or a folder where a file belongs) out of the way, beside it, as
/// "{name}.broken-{8 hex digits}": a new one can take its place while the old stays for recovery
/// by hand. The new path, or the system's text for what failed.
[[nodiscard]] Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& path);

/// Makes `path` a folder that only this user can enter. A missing folder is created with mode
/// 0700 (its parents as usual); one that is there already, as a real folder of this user, is
/// tightened to 0700, and so, `levels` deep inside it, are the files and folders of this user
/// (group and other access taken away: the data of an installation from before this rule). A
/// link is never followed and never changed, nor is anything of another user. Returns nothing
/// when the folder is there, else the system's text for why it could not be created.
[[nodiscard]] std::optional<std::string> make_private_dir(const std::filesystem::path& path, int levels = 0);

/// Writes `content` to a fresh file beside `path` (created with `mode`, never through a link),
/// flushes it to disk and renames it over `path`. Returns nothing on success, else the system's
/// text for what failed; the temporary file is removed on failure.
[[nodiscard]] std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                               std::string_view content, mode_t mode);

}  // namespace tarvix_uploader_lib::util
