#pragma once
/// `WatcherStatus`: what the status line, the top bar and the tray show of the folder watcher:
/// watching, in error or blocked, which folder, dry-run mode, an exhausted daily quota and a breach
/// of the account-folder limit. Built on demand from the shared state; carried by the event
/// "watcher-status-changed" and the get_watcher_status command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "model/account.hpp"

namespace tarvix_uploader_lib::state {

class AppHandle;
class AppState;

inline constexpr std::string_view kWatcherStatusChanged = "watcher-status-changed";

/// Members are named by their JSON keys, in the order of the JSON form.
struct WatcherStatus {
    /// "watching", "error" or "blocked".
    std::string status;
    /// The watched folder, or the folder the error is about.
    std::optional<std::string> directory;
    /// The watcher's error text, or the service's blocking message.
    std::optional<std::string> error;
    bool dry_run = false;
    std::optional<std::uint64_t> daily_quota_reset_at_ms;
    std::optional<std::string> daily_quota_message;
    std::optional<model::ToonLimitExceeded> toon_limit_exceeded;
    /// The number of account folders in the replay folder when the user's allowlist selects none
    /// of them, so that nothing uploads (AccountFolderSelection::unselected_folders).
    std::optional<std::uint64_t> unselected_folders;
    /// While the keyring cannot tell the install token (asked at start, locked, not there yet, not
    /// answering or answering with an error): its wait's text. Nothing that needs the token can be known then, such as
    /// the account's status; the window waits for it to go before it asks.
    std::optional<std::string> keyring_wait;

    friend bool operator==(const WatcherStatus&, const WatcherStatus&) = default;
};

/// directory and error written as null when absent; the last five members left out when absent.
[[nodiscard]] json::Value to_json(const WatcherStatus& status);

/// The status now: the watcher's state; "blocked" with the service's message (and no quota or
/// account-folder fields) while the installation is blocked; else the failing ledger writes, or
/// else a keyring wait other than the first ask, as the error of a watching status, the active
/// daily quota, the stored account-folder breach and unselected folders, and any keyring wait.
/// Takes the parts' locks one after the other, never two at once.
[[nodiscard]] WatcherStatus build_watcher_status(const AppState& app);

/// Builds the status, emits "watcher-status-changed" with it and refreshes the tray.
void publish_watcher_status(AppHandle& app);

}  // namespace tarvix_uploader_lib::state
