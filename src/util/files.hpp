#pragma once
/// Files on disk: whether a folder is there, and writing a file so that neither a reader nor a
/// crash ever sees half of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::util {

/// Whether `path` names a folder now (links followed); any error reading it counts as no.
[[nodiscard]] inline bool is_existing_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

/// Whether anything is at `path` now (links followed); any error reading it counts as no.
[[nodiscard]] inline bool is_existing(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

/// Renames an unreadable file (or a folder where a file belongs) out of the way, beside it, as
/// "{name}.broken-{8 hex digits}": a new one can take its place while the old stays for recovery
/// by hand. A link is moved itself, never its target. The new path, or the system's text for what
/// failed.
[[nodiscard]] Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& path);

/// What lies at the path of one of the program's own files.
enum class OwnFileKind {
    Regular,  ///< a regular file
    Missing,  ///< nothing (and, when creating, the folder for it is missing)
    Link,     ///< a symbolic link: never followed
    Folder,
    Other,  ///< a named pipe, socket or device: never read or written
};

/// The outcome of `open_own_file`.
struct OwnFile {
    UniqueFd fd;  ///< open when `kind` is Regular and the open worked
    OwnFileKind kind = OwnFileKind::Missing;
    /// The system's error number when nothing was opened (ELOOP for a link, and so on).
    int error = 0;

    /// Something other than a file or a folder holds the place: it can be set aside like a
    /// broken file without losing anything of the program's.
    [[nodiscard]] bool wrong_kind() const { return kind == OwnFileKind::Link || kind == OwnFileKind::Other; }
    /// A few words for a log line on what was found instead of a file.
    [[nodiscard]] std::string_view wrong_kind_text() const;
};

/// Opens one of the program's own files (settings, token, log) by its own path with `flags`
/// (O_RDONLY, or O_WRONLY | O_APPEND | O_CREAT ...; created with `mode`), and only when it is a
/// regular file: a link is never followed, and a named pipe or device is never opened for use
/// (it could block the open, or every read, for ever). The open itself is non-blocking; the
/// descriptor handed back blocks as usual.
[[nodiscard]] OwnFile open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

/// Reads `fd` to its end, or until more than `limit` bytes have come (the caller tells a file that
/// was too large by the size). The system's text for a failed read.
[[nodiscard]] Result<std::string> read_up_to(int fd, std::size_t limit);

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
