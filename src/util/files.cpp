#include "util/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "util/random.hpp"

namespace tarvix_uploader_lib::util {

namespace {

/// The components that make a path what it is: the empty element of a trailing separator and
/// every "." but a leading one left out.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    bool leading = true;
    for (const std::filesystem::path& part : path) {
        const bool first = std::exchange(leading, false);
        if (part.empty() || (!first && part == ".")) continue;
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return significant_components(a) == significant_components(b);
}

Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& path) {
    const std::filesystem::path aside =
        path.parent_path() / (path.filename().string() + ".broken-" + uuid_v4_string().substr(0, 8));
    if (::rename(path.c_str(), aside.c_str()) != 0) return Failure{std::strerror(errno)};
    return aside;
}

std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                 mode_t mode) {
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
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(err);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (sync_error != 0 || close_error != 0) return fail(sync_error != 0 ? sync_error : close_error);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return std::nullopt;
}

}  // namespace tarvix_uploader_lib::util
