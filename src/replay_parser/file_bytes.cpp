#include "replay_parser/file_bytes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) return Failure{error_text(errno != 0 ? errno : EIO)};
            break;
        }
    }
    return bytes;
}

}  // namespace tarvix_uploader_lib::replay_parser
