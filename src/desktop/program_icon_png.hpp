#pragma once
/// The program's largest icon image, compiled in from app/icons/128x128.png (a 128 × 128 RGBA
/// PNG): what its notifications show, where the tray's small one would be scaled up.

#include <string_view>

namespace tarvix_uploader_lib::desktop {

/// The PNG file's bytes.
[[nodiscard]] std::string_view program_icon_png();

}  // namespace tarvix_uploader_lib::desktop
