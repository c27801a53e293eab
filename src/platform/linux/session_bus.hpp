#pragma once
/// Questions to the desktop's session bus that the tray and the notifications share: a desktop
/// service (a tray host, a notification service) may start after the program, or go away, so
/// they ask when they need it rather than once at start.

#include <chrono>
#include <optional>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// How long any call to the session bus or a desktop service on it may take. A service that was
/// stopped (SIGSTOP, a hung panel) never answers; GDBus' own default would wait 25 s.
inline constexpr std::chrono::milliseconds kSessionBusTimeout{2000};

/// True when a process owns the well-known `name` on the session bus now; false when it does not,
/// or when there is no session bus or it does not answer within kSessionBusTimeout.
[[nodiscard]] bool session_bus_name_has_owner(std::string_view name);

/// The boolean property `property` of `interface` on the object `path` of the service `name`;
/// none when there is no session bus or no such service (never started for the question), when
/// the service has no such boolean property, or when it does not answer within kSessionBusTimeout.
[[nodiscard]] std::optional<bool> session_bus_bool_property(std::string_view name, std::string_view path,
                                                            std::string_view interface, std::string_view property);

}  // namespace tarvix_uploader_lib::platform
