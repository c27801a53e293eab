#pragma once
/// Names of the events the watcher sends to the user interface.

#include <string_view>

namespace tarvix_uploader_lib::watcher {

inline constexpr std::string_view kReplayDetected = "replay-detected";
inline constexpr std::string_view kUploadError = "upload-error";

}  // namespace tarvix_uploader_lib::watcher
