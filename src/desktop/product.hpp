#pragma once
/// The names and version the desktop integration shows and compares: the tray's title, the
/// notification title, the updater's running version and the names its folders and launchers use.

#include <string_view>

#include "auth.hpp"

namespace tarvix_uploader_lib::desktop {

/// The product's title: tray tooltip, notification title, updater folder names.
inline constexpr std::string_view kProductName = "Tarvix Replay Uploader";
/// The running version the updater compares offered releases against.
inline constexpr std::string_view kRunningVersion = auth::kClientVersion;
/// The executable's file name as the install step places it.
inline constexpr std::string_view kExecutableName = "tarvix-uploader";

}  // namespace tarvix_uploader_lib::desktop
