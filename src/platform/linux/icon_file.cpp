/*
 * Puts PNG bytes into an icons folder below the private temporary folder, limiting that folder to
 * its owner before the file is written.
 */
#include "platform/linux/icon_file.hpp"

#include <string>
#include <system_error>

#include "platform/known_folders.hpp"
#include "util/files.hpp"

namespace tarvix_uploader_lib::platform {

std::optional<std::filesystem::path> write_icon_file(std::string_view name, std::string_view png) {
    const auto folders = KnownFolders::create();
    const std::filesystem::path dir = private_temp_dir(*folders) / "icons";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    const std::filesystem::path file = dir / (std::string(name) + ".png");
    // A true result means the write failed, so no path is handed out.
    if (util::write_file_atomically(file, png, 0644)) return std::nullopt;
    return file;
}

}  // namespace tarvix_uploader_lib::platform
