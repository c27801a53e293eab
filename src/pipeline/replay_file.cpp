#include "pipeline/replay_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include "util/digest.hpp"
#include "util/fd.hpp"
#include "util/file_time.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
// A first reservation beyond this is grown as bytes arrive, so a lying st_size costs nothing.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;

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

    ReadReplay out;
    const auto stated = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (limit != 0 && stated > limit) {
        out.size = stated;
        out.over_limit = true;
        return out;
    }
    const std::uint64_t cap = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    // One byte beyond the stated size, so the usual file is read in one go and its end seen.
    bytes->resize(static_cast<std::size_t>(std::min(stated, kMaxReserve)) + 1);
    std::size_t filled = 0;
    util::Sha256Hasher hasher;
    for (;;) {
        if (filled == bytes->size()) bytes->resize(filled + std::max(filled, kChunk));
        const ssize_t n = ::read(fd.get(), bytes->data() + filled, bytes->size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure{os_error_text(errno)};
        }
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(bytes->data() + filled, static_cast<std::size_t>(n)));
        filled += static_cast<std::size_t>(n);
        if (filled > cap) {
            // The file grew past the limit while being read: what came in is enough to know.
            out.size = filled;
            out.over_limit = true;
            return out;
        }
    }
    bytes->resize(filled);
    if (bytes->capacity() - filled > filled / 8 + 4096) bytes->shrink_to_fit();
    out.size = bytes->size();
    out.file_hash = hasher.finish_hex();
    out.data = std::move(bytes);
    return out;
}

}  // namespace tarvix_uploader_lib::pipeline
