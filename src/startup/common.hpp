#pragma once
/// Small pieces the start-up files share; not part of the module's interface.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tarvix_uploader_lib::startup {

/// Start-up logs under the program's own name rather than the module path.
inline constexpr std::string_view kTarget = "tarvix_uploader_lib";

/// Whether `path` names a directory now; any error reading it counts as no.
inline bool is_existing_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace tarvix_uploader_lib::startup
