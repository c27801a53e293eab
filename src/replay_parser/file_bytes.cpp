#include "replay_parser/file_bytes.hpp"

#include <sys/stat.h>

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
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "rb")};
    if (!file) return Failure{error_text(errno)};
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) == 0 && st.st_size > static_cast<off_t>(kMaxReplayBytes)) {
        return Failure{error_text(EFBIG)};
    }
    try {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        for (;;) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
            bytes.insert(bytes.end(), buffer, buffer + n);
            // A file that grows while it is read is held no further than the bound either.
            if (bytes.size() > kMaxReplayBytes) return Failure{error_text(EFBIG)};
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
