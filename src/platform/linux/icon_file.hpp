#pragma once
/// The program's icon as a file that the desktop's own processes (a tray host, a notification
/// service) can read, wherever the program runs from: an installation's icon theme is not needed.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// Writes `png` as "{name}.png" into the folder "icons" of this user's private temporary folder
/// (readable by the user's own processes only) and answers the file's path; none when it could
/// not be written.
[[nodiscard]] std::optional<std::filesystem::path> write_icon_file(std::string_view name, std::string_view png);

}  // namespace tarvix_uploader_lib::platform
