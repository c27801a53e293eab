#pragma once
/// `SettingsService`: the current `Settings` for the whole program. Loaded once at start-up from
/// "settings.json" (never failing: defaults stand in), read everywhere as copies, changed only by
/// `update`, which saves the record, brings the start-at-login entry in line, wakes the
/// subscribers (the settings watcher), brings the lobby poller in line and announces
/// "config-changed".

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "json/json.hpp"
#include "runtime/sync.hpp"
#include "settings/key_value_store.hpp"
#include "settings/settings.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::platform {
class Autostart;
}

namespace tarvix_uploader_lib::settings {

inline constexpr std::string_view kConfigChanged = "config-changed";

/// A subscriber's view of the settings: the value it has seen and a wait for the next change.
/// Changes made while the subscriber is busy are merged into one wake-up.
class SettingsSubscription {
public:
    explicit SettingsSubscription(std::shared_ptr<const runtime::Watch<Settings>> watch);

    /// The current settings, which count as seen from now on.
    [[nodiscard]] Settings borrow_and_update();
    /// Waits until the settings change after the last seen value; false when `stop` came first.
    [[nodiscard]] bool changed(std::stop_token stop);

private:
    std::shared_ptr<const runtime::Watch<Settings>> watch_;
    std::uint64_t seen_ = 0;
};

/// What an update did besides saving and announcing the settings.
struct SettingsUpdated {
    /// "Failed to update launch-on-startup: {}" when the start-at-login entry could not follow
    /// launch_on_startup; the settings stand all the same (the next start tries again).
    std::optional<std::string> launch_on_startup_error;
};

class SettingsService {
public:
    /// What an update brings in line besides the file and the start-at-login entry.
    struct UpdateHooks {
        /// Starts or stops the lobby poller with lobby_scout_enabled.
        std::function<void()> sync_lobby_poller;
        /// Sends "config-changed" with the new value's JSON form to the user interface.
        std::function<void(const json::Value&)> config_changed;
    };

    /// Reads "settings.json" through `open_store` with the lenient rules (settings_from_store) and
    /// migrates a file older than the lobby scout. A store that cannot be opened gives the default
    /// settings and a warning. `autostart` is the start-at-login entry kept in line with
    /// launch_on_startup.
    [[nodiscard]] static std::shared_ptr<SettingsService> load(StoreOpener open_store,
                                                              std::shared_ptr<platform::Autostart> autostart);

    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    /// A copy of the current settings.
    [[nodiscard]] Settings get() const { return watch_->get(); }

    /// Normalises the replay folder and the selection, writes the nine keys and saves the file (a
    /// failure returns the store's text and changes nothing else), updates the start-at-login
    /// entry, replaces the value and wakes the subscribers, then runs the hooks. launch_on_startup
    /// left on while the user has turned the login entry off in the desktop's settings is stored
    /// as off. A failed start-at-login change undoes nothing and fails nothing: the settings are
    /// saved, and the change's own text comes back in the result. Updates run one at a time.
    [[nodiscard]] Result<SettingsUpdated> update(Settings next, const UpdateHooks& hooks);

    /// A subscription for which the current value counts as seen.
    [[nodiscard]] SettingsSubscription subscribe() const;

    /// Start-up: registers (or refreshes) the start-at-login entry when the settings want it,
    /// removes it when they do not. An entry the user turned off in the desktop's own settings
    /// is left so, and launch_on_startup is saved as off to match it.
    Result<Done> apply_launch_on_startup();

private:
    SettingsService(StoreOpener open_store, std::shared_ptr<platform::Autostart> autostart, Settings initial);

    StoreOpener open_store_;
    std::shared_ptr<platform::Autostart> autostart_;
    std::shared_ptr<runtime::Watch<Settings>> watch_;
    std::mutex update_mutex_;
};

/// Brings the start-at-login entry in line with `wanted`: acts when the entry's state differs, or
/// when both `wanted` and `force` are set (re-registering refreshes the entry). Logs "Launch on
/// startup enabled/disabled" or the warning "Failed to update launch-on-startup: {}"; a change the
/// entry does not show afterwards counts as failed.
Result<Done> sync_launch_on_startup(platform::Autostart& autostart, bool wanted, bool force);

}  // namespace tarvix_uploader_lib::settings
