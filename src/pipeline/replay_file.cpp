#include "pipeline/replay_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "util/digest.hpp"
#include "util/fd.hpp"
#include "util/file_time.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

/// One read() of up to `size` bytes, retried on EINTR: the count, 0 at the end, -1 with errno.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

/// Hashes the rest of the file through one small buffer, keeping nothing.
Result<ReadReplay> hash_rest(int fd, util::Sha256Hasher& hasher, std::uint64_t seen) {
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
        const ssize_t n = read_some(fd, buffer.data(), buffer.size());
        if (n < 0) return Failure{os_error_text(errno)};
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        seen += static_cast<std::uint64_t>(n);
    }
    ReadReplay out;
    out.file_hash = hasher.finish_hex();
    out.size = seen;
    out.over_limit = true;
    return out;
}

/// read_replay_file's reading: the bytes kept while they stay within `cap`, hashed as they come.
Result<ReadReplay> read_open_file(int fd, std::uint64_t stated, std::uint64_t cap) {
    util::Sha256Hasher hasher;
    if (stated > cap) return hash_rest(fd, hasher, 0);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    // One byte beyond the stated size, so the usual file is read in one go and its end seen; one
    // beyond the cap at most, which is enough to see that a growing file went past it.
    bytes->resize(static_cast<std::size_t>(stated) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes->size()) {
            bytes->resize(static_cast<std::size_t>(std::min<std::uint64_t>(filled + std::max(filled, kChunk), cap + 1)));
        }
        const ssize_t n = read_some(fd, bytes->data() + filled, bytes->size() - filled);
        if (n < 0) return Failure{os_error_text(errno)};
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(bytes->data() + filled, static_cast<std::size_t>(n)));
        filled += static_cast<std::size_t>(n);
        if (filled > cap) {
            // The file grew past the cap while being read: let go of what is held, hash the rest.
            bytes.reset();
            return hash_rest(fd, hasher, filled);
        }
    }
    bytes->resize(filled);
    if (bytes->capacity() - filled > filled / 8 + 4096) bytes->shrink_to_fit();
    ReadReplay out;
    out.size = bytes->size();
    out.file_hash = hasher.finish_hex();
    out.data = std::move(bytes);
    return out;
}

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<FileMeta> file_meta(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileMeta{static_cast<std::uint64_t>(st.st_size), util::modified_ms(st)};
}

Result<ReadReplay> read_replay_file(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. O_NOFOLLOW: a link in
    // a replay folder may point anywhere (another user's file, /etc/shadow); it is not a replay.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int err = errno;
        struct stat link {};
        if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return Failure{"Not a regular file"};
        return Failure{os_error_text(err)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Failure{os_error_text(errno)};
    if (S_ISDIR(st.st_mode)) return Failure{os_error_text(EISDIR)};
    if (!S_ISREG(st.st_mode)) return Failure{"Not a regular file"};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    const auto stated = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t cap = limit == 0 ? kMaxReplayBytes : std::min(limit, kMaxReplayBytes);
    try {
        return read_open_file(fd.get(), stated, cap);
    } catch (const std::bad_alloc&) {
        return Failure{os_error_text(ENOMEM)};
    }
}

}  // namespace tarvix_uploader_lib::pipeline
