/*
 * Reads a whole regular file into memory under a fixed size bound and returns either the bytes or
 * an error text. The path is opened once, and the type and size checks then use that descriptor,
 * so they describe the very file that is read. Ownership of the descriptor passes to a FILE, which
 * closes it on every later return.
 */
#include "replay_parser/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace tarvix_uploader_lib::replay_parser {

namespace {
/// Closes the FILE it owns.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::string error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
}  // namespace

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
    // Only a regular file is read: never through a link, never waiting on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        struct stat link {};
        // ELOOP also arises from a loop of links among the parent folders, so lstat checks that
        // the path itself is a link.
        if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return Failure{"Not a regular file"};
        return Failure{error_text(err)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return Failure{error_text(err)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure{S_ISDIR(st.st_mode) ? error_text(EISDIR) : std::string("Not a regular file")};
    }
    // Cleared so that a read error which sets no errno is reported as EIO, not as some older
    // error.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file{::fdopen(fd, "rb")};
    if (!file) {
        // A failed fdopen leaves the descriptor open and still ours to close.
        const int err = errno;
        ::close(fd);
        return Failure{error_text(err)};
    }
    if (st.st_size > static_cast<off_t>(kMaxReplayBytes)) return Failure{error_text(EFBIG)};
    try {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        for (;;) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
            bytes.insert(bytes.end(), buffer, buffer + n);
            // A file that grows while it is read is held no further than the bound either.
            if (bytes.size() > kMaxReplayBytes) return Failure{error_text(EFBIG)};
            // A short read means the end of the file or an error; only ferror tells them apart.
            if (n < sizeof buffer) {
                if (std::ferror(file.get())) return Failure{error_text(errno != 0 ? errno : EIO)};
                break;
            }
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        return Failure{error_text(ENOMEM)};
    }
}

}  // namespace tarvix_uploader_lib::replay_parser
