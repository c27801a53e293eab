#pragma once
/// Questions to the desktop's session bus that the tray and the notifications share: a desktop
/// service (a tray host, a notification service) may start after the program, or go away, so
/// they ask when they need it rather than once at start.

#include <string_view>

namespace tarvix_uploader_lib::platform {

/// True when a process owns the well-known `name` on the session bus now; false when it does not,
/// or when there is no session bus or it does not answer within 2 s.
[[nodiscard]] bool session_bus_name_has_owner(std::string_view name);

}  // namespace tarvix_uploader_lib::platform
