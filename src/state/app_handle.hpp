#pragma once
/// The application handle: the desktop shell as the application core sees it. The shell (window
/// or headless) implements it; the guards, tasks and handlers reach the shared values and the
/// shell's services through it; tests use a fake. Later subsystems plug in here (tray, lobby
/// poller, updater) without the core depending on them.
///
/// One instance lives for the whole run and is shared as std::shared_ptr<AppHandle>; holders that
/// the shared state itself owns (the event sink) keep a std::weak_ptr, so nothing forms a cycle.
/// Every member may be called from any thread unless stated.

#include <memory>
#include <string_view>

#include "json/json.hpp"
#include "settings/key_value_store.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::platform {
class GameFolders;
class KnownFolders;
class Window;
}  // namespace tarvix_uploader_lib::platform

namespace tarvix_uploader_lib::settings {
class DefaultReplayFolderTracker;
class SettingsService;
}  // namespace tarvix_uploader_lib::settings

namespace tarvix_uploader_lib::state {

class AppState;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // --- values the shell holds for the program -------------------------------------------------
    /// The registered shared state. Registered before any code that asks can run; a missing one is
    /// a programming error that ends the program.
    [[nodiscard]] virtual AppState& app_state() = 0;
    /// The registered settings service (same rule).
    [[nodiscard]] virtual settings::SettingsService& settings() = 0;
    /// True while the tray icon exists and the desktop's tray shows it, so that a closed window
    /// can be brought back from it. Asked at the moment it matters: the tray may come after the
    /// program or go away. Main thread.
    [[nodiscard]] virtual bool tray_available() const = 0;

    // --- the shell's services -------------------------------------------------------------------
    /// Sends an event to the user interface; best effort, failures are ignored.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    /// Sets the tray tooltip from the watcher status and today's upload count; nothing without a
    /// tray. Never fails.
    virtual void refresh_tray_status() = 0;
    /// Starts one update check and download as a background task nobody waits for; its outcome
    /// is the updater's own to report.
    virtual void spawn_update_check() = 0;
    /// Starts, restarts or stops the live-lobby poller so that it runs exactly while the current
    /// settings enable the lobby scout. Never fails.
    virtual void sync_lobby_poller() = 0;
    /// Shows one desktop notification; false when it could not be shown.
    virtual bool notify(std::string_view title, std::string_view body) = 0;
    /// The window "main", or nullptr when it does not exist. Main thread only.
    [[nodiscard]] virtual platform::Window* main_window() = 0;
    /// The key-value store of "settings.json" (shared with the settings service).
    [[nodiscard]] virtual Result<std::shared_ptr<settings::KeyValueStore>> open_settings_store() = 0;
    /// The user's standard folders (Documents for the default replay root).
    [[nodiscard]] virtual const platform::KnownFolders& known_folders() const = 0;
    /// The Wine and Proton prefixes the game may run in (its lobby file and default replay folder).
    [[nodiscard]] virtual const platform::GameFolders& game_folders() const = 0;
    /// The default replay folder in use while the setting is the default, over those two.
    [[nodiscard]] virtual settings::DefaultReplayFolderTracker& default_replay_folder() = 0;
};

}  // namespace tarvix_uploader_lib::state
