#pragma once
/// The tray's icon image, compiled in from app/icons/32x32.png (a 32 × 32 RGBA PNG).

#include <string_view>

namespace tarvix_uploader_lib::desktop {

/// The PNG file's bytes.
[[nodiscard]] std::string_view tray_icon_png();

}  // namespace tarvix_uploader_lib::desktop
