#pragma once
/// What the tray and the notifications share about the desktop's session bus: a desktop service
/// (a tray host, a notification service) may start after the program, or go away, so neither
/// asks about it once at start.

#include <chrono>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// How long any call to the session bus or a desktop service on it may take. A service that was
/// stopped (SIGSTOP, a hung panel) never answers; GDBus' own default would wait 25 s.
inline constexpr std::chrono::milliseconds kSessionBusTimeout{2000};

/// True when a process owns the well-known `name` on the session bus now; false when it does not,
/// or when there is no session bus or it does not answer within kSessionBusTimeout.
[[nodiscard]] bool session_bus_name_has_owner(std::string_view name);

}  // namespace tarvix_uploader_lib::platform
