#pragma once
/// The start-up task that asks the desktop's keyring for the install token until it tells it, so
/// that a keyring that is locked, comes up late or does not answer never holds up the start, and
/// the replays that wait for the token go on once it answers.

#include <chrono>
#include <functional>
#include <memory>

#include "runtime/runtime.hpp"

namespace tarvix_uploader_lib::auth {
class AuthState;
}

namespace tarvix_uploader_lib::startup {

/// How often a keyring that cannot tell the token is asked again: soon enough that a keyring
/// unlocked or started after the program is noticed within seconds, and each ask is one short
/// question on the session bus that never prompts.
inline constexpr std::chrono::seconds kKeyringAskAgain{5};

/// Asks at once, then every kKeyringAskAgain while the keyring cannot tell the token; calls
/// `on_change` whenever what it says changes (the window and the tray show it). Ends once the
/// keyring has answered, or when the runtime stops (a question still open is given up then).
runtime::TaskHandle spawn_keyring_watch(runtime::Runtime& rt, std::shared_ptr<auth::AuthState> auth,
                                        std::function<void()> on_change);

}  // namespace tarvix_uploader_lib::startup
