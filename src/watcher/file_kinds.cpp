/*
 * Recognises save files by name and reads file times and sizes, turning file-system errors into
 * fallback values.
 */
#include "watcher/file_kinds.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <system_error>

#include "util/file_time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::watcher {

namespace fs = std::filesystem;

bool is_storm_save(const fs::path& path) {
    return util::has_extension_ignoring_case(path.filename().native(), "StormSave");
}

fs::file_time_type modified_or_epoch(const fs::path& path) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(path, ec);
    if (!ec) return t;
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{});
}

std::optional<RegularFile> regular_file_state(const fs::path& path) {
    struct stat st {};
    // lstat examines a link itself, so even a link to a regular file fails the S_ISREG test. Size
    // and time come from this one call and so describe the same moment.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return RegularFile{size, std::chrono::file_clock::from_sys(util::modified_time(st))};
}

}  // namespace tarvix_uploader_lib::watcher
