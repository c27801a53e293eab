/*
 * Moves, opens, reads, replaces and locks down files through POSIX calls. set_aside_broken frees a
 * path by renaming what is there, open_own_file yields a checked descriptor of the kind read_up_to
 * drains, and write_file_atomically puts new content in place with a final rename.
 * make_private_dir creates a folder, or hands one already present to restrict_to_owner, which
 * walks down into it. Failures travel as strerror text, or as an error number inside OwnFile.
 */
#include "util/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.hpp"
#include "util/random.hpp"

namespace tarvix_uploader_lib::util {

namespace {

/// Takes group and other access from the open file or folder `fd` when it belongs to this user,
/// and from what lies `levels` deep inside such a folder. Each change goes through a descriptor
/// opened without following a link, so a name swapped in meanwhile cannot redirect it.
void restrict_to_owner(int fd, int levels) {
    // The checks read the open descriptor, not the name, so they describe the very object that
    // fchmod changes.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    // The mask keeps the owner's bits and adds none: 0755 becomes 0700 and 0644 becomes 0600. A
    // mode without group or other bits is left untouched.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    if (!S_ISDIR(st.st_mode) || levels <= 0) return;
    // closedir() also closes the descriptor its stream was built on. The stream therefore gets a
    // duplicate, and `fd` stays open for fstatat, openat and the caller.
    const int stream_fd = ::dup(fd);
    if (stream_fd < 0) return;
    DIR* dir = ::fdopendir(stream_fd);
    if (dir == nullptr) {
        ::close(stream_fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Following "." would walk this folder again, and ".." would lead out of the tree.
        if (name == "." || name == "..") continue;
        // Only files and folders are opened: a pipe or device is never touched.
        struct stat found {};
        if (::fstatat(fd, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(found.st_mode) && !S_ISDIR(found.st_mode)) continue;
        // The entry can change after fstatat. O_NOFOLLOW refuses a link, O_NONBLOCK keeps a pipe
        // from stalling the open, and the recursive call checks type and owner again on the
        // descriptor.
        const UniqueFd child(
            ::openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // With `levels` 1 the direct entries are tightened at level 0, where the recursion stops
        // before listing a subfolder.
        if (child.valid()) restrict_to_owner(child.get(), levels - 1);
    }
    ::closedir(dir);
}

}  // namespace

Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& path) {
    // The first eight characters of a UUID text come before its first hyphen, so they are all hex
    // digits: "a.db" may become "a.db.broken-1b9d6bcd". Staying in the same folder lets a plain
    // rename do the move.
    const std::filesystem::path aside =
        path.parent_path() / (path.filename().string() + ".broken-" + uuid_v4_string().substr(0, 8));
    if (::rename(path.c_str(), aside.c_str()) != 0) return Failure{std::strerror(errno)};
    return aside;
}

// Returns views of string literals, which stay valid after the OwnFile is gone. Regular and
// Missing give an empty view.
std::string_view OwnFile::wrong_kind_text() const {
    switch (kind) {
        case OwnFileKind::Link:
            return "a link, not a regular file";
        case OwnFileKind::Folder:
            return "a folder, not a regular file";
        case OwnFileKind::Other:
            return "not a regular file";
        case OwnFileKind::Regular:
        case OwnFileKind::Missing:
            break;
    }
    return {};
}

namespace {

OwnFileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return OwnFileKind::Regular;
    if (S_ISLNK(mode)) return OwnFileKind::Link;
    if (S_ISDIR(mode)) return OwnFileKind::Folder;
    return OwnFileKind::Other;
}

OwnFile not_opened(OwnFileKind kind, int error) {
    OwnFile result;
    result.kind = kind;
    result.error = error;
    return result;
}

// Supplies an error number where the type check refused the object and no system call failed, so
// errno holds nothing useful.
int error_of(OwnFileKind kind) {
    switch (kind) {
        case OwnFileKind::Link:
            return ELOOP;
        case OwnFileKind::Folder:
            return EISDIR;
        default:
            return EINVAL;
    }
}

}  // namespace

OwnFile open_own_file(const std::filesystem::path& path, int flags, mode_t mode) {
    // What is there is looked at first, so a pipe or device is not even opened; the descriptor's
    // own check below covers a swap in between.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const OwnFileKind kind = kind_of(st.st_mode);
        return not_opened(kind, error_of(kind));
    }
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        // Saved at once, because the lstat below can overwrite errno.
        const int err = errno;
        if (err == ENOENT) return not_opened(OwnFileKind::Missing, err);
        // A link or pipe put in place meanwhile fails the open (ELOOP, ENXIO, EISDIR ...).
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_opened(kind_of(st.st_mode), err);
        // Regular here comes with an invalid `fd`, for instance when permission is denied. Callers
        // must test the descriptor or `error`, not `kind` alone.
        return not_opened(OwnFileKind::Regular, err);
    }
    if (::fstat(fd.get(), &st) != 0) return not_opened(OwnFileKind::Regular, errno);
    if (!S_ISREG(st.st_mode)) {
        const OwnFileKind kind = kind_of(st.st_mode);
        return not_opened(kind, error_of(kind));
    }
    // The current flags are read first so that only O_NONBLOCK is cleared; writing a bare value
    // would also drop O_APPEND.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return not_opened(OwnFileKind::Regular, errno);
    OwnFile result;
    result.fd = std::move(fd);
    result.kind = OwnFileKind::Regular;
    return result;
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string content;
    char buffer[16384];
    // The test is <=, so a file of exactly `limit` bytes gets one more read, which tells its end
    // from further data. Whole buffers are appended, so the result can exceed `limit` by up to
    // 16384 bytes.
    while (content.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure{std::strerror(errno)};
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::optional<std::string> make_private_dir(const std::filesystem::path& path, int levels) {
    std::error_code ec;
    // An error here is not reported separately: if the parent is still missing, the mkdir below
    // fails and supplies the text.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
    if (errno != EEXIST) return std::string(std::strerror(errno));
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) restrict_to_owner(fd.get(), levels);
    return std::nullopt;
}

std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                 mode_t mode) {
    // The temporary file must share the target's folder, since rename() cannot cross file systems.
    // The UUID keeps concurrent writers apart, and O_EXCL refuses a name already in use.
    const std::filesystem::path temp = path.parent_path() / (path.filename().string() + ".tmp-" + uuid_v4_string());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::string(std::strerror(errno));
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return std::optional<std::string>(std::strerror(err));
    };
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that takes no bytes counts as EIO, otherwise the loop could spin for ever. A
        // short write just drops the written prefix and goes on.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(err);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushing comes before the rename, so the final name is not given to content that failed to
    // reach the disk. The close runs even after a failed sync, whose error is the one reported.
    const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (sync_error != 0 || close_error != 0) return fail(sync_error != 0 ? sync_error : close_error);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return std::nullopt;
}

}  // namespace tarvix_uploader_lib::util
