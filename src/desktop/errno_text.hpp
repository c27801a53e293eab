#pragma once
/// The system's text for an errno value, as the updater and launcher repair put it in their
/// messages and logs.

#include <string>
#include <system_error>

namespace tarvix_uploader_lib::desktop {

[[nodiscard]] inline std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace tarvix_uploader_lib::desktop
