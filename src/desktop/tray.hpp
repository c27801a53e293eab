#pragma once
/// The tray: its menu, the one-line status shown as its tooltip, what its menu items and clicks
/// do, and the "Check for Updates" task with its notice. The shell builds it once at start-up and
/// calls `TrayIcon::refresh` from its refresh_tray_status; everything the tray asks of the shell
/// goes through `TrayActions`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "model/update.hpp"
#include "platform/tray.hpp"
#include "state/watcher_status.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::platform {
class Window;
}

namespace tarvix_uploader_lib::desktop {

class UpdateHost;
class UpdateManager;

/// Emitted (payload null) when a tray of the desktop has taken up the icon or gone away, so that a
/// page telling whether closing the window quits asks again ("plugin:tray|get_by_id").
inline constexpr std::string_view kTrayChangedEvent = "tarvix://tray-changed";

/// The tooltip before the first refresh, and while the watcher has not started: nothing is known
/// of the folder yet.
inline constexpr std::string_view kInitialTrayStatus = "Starting\u2026";

/// The status text, the first rule that applies: "Uploader blocked"; "Starting…" while the
/// watcher has not started (state::kWatcherNotStarted); "Watcher error" (any other status than
/// "watching"); the error of a watching status (a fault beside the watcher, such as outcomes that
/// cannot be saved, or the keyring's wait); the daily-quota text while a reset time is known;
/// "Watching • {n} uploaded today" when the count is above zero; "Watching for replays".
[[nodiscard]] std::string tray_status_text(const state::WatcherStatus& status, std::uint64_t uploaded_today);

/// "Tarvix Replay Uploader — {status text}".
[[nodiscard]] std::string tray_tooltip(std::string_view status_text);

/// The menu, top to bottom: open, lobby, manual_upload, a separator, check_updates, settings, exit.
[[nodiscard]] std::vector<platform::TrayMenuItem> tray_menu();

/// What the tray asks of the shell. Called on the shell's main thread; none may block.
class TrayActions {
public:
    virtual ~TrayActions() = default;
    /// Unminimizes, shows and focuses the window "main" (see show_main_window).
    virtual void show_main_window() = 0;
    /// Sends an event to the user interface; failures are ignored.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    /// Starts tray_check_for_updates as a task nobody waits for.
    virtual void start_update_check() = 0;
    /// Ends the program with `code`.
    virtual void exit_app(int code) = 0;
};

/// The menu handler: open shows the window; lobby and settings show it and emit "navigate" with
/// "lobby" / "settings"; manual_upload shows it and emits "open-manual-upload" (null);
/// check_updates starts the update check without showing the window; exit ends with code 0;
/// any other id does nothing.
void on_tray_menu_event(TrayActions& actions, std::string_view id);

/// The icon handler: only a left click reported as the button went up shows the window.
void on_tray_icon_event(TrayActions& actions, const platform::TrayIconEvent& event);

/// Brings the window up: unminimize, show, focus, each step tried whatever the one before did.
/// Nothing without a window.
void show_main_window(platform::Window* window);
/// Shows the window without unminimizing or focusing it (start at login while the game runs).
void show_main_window_unfocused(platform::Window* window);

/// What the tray's status is made of, read from the shared state at each refresh.
struct TrayReading {
    state::WatcherStatus status;
    /// Today's upload count; none when it could not be read (counts as zero).
    std::optional<std::uint64_t> uploaded_today;
};

/// The live tray. Built once; the menu and icon never change, only the tooltip.
class TrayIcon {
public:
    using Creator = std::function<std::unique_ptr<platform::Tray>(const platform::TrayLayout&, platform::TrayMenuHandler,
                                                                  platform::TrayIconHandler, platform::TrayHostHandler,
                                                                  std::string& error)>;

    /// Builds the icon with the menu, the embedded image and the tooltip "Tarvix Replay Uploader —
    /// Starting…", its handlers calling `actions`; each coming or going of the desktop's
    /// tray emits kTrayChangedEvent. Fails with the platform's text (no
    /// display); the program then runs without a tray. The icon is built although the desktop's
    /// tray may not be there yet: it shows once one comes. The caller refreshes the status right
    /// after, once the icon is registered.
    [[nodiscard]] static Result<std::unique_ptr<TrayIcon>> build(std::shared_ptr<TrayActions> actions,
                                                                 const Creator& create = &platform::Tray::create);

    /// Reads the status with `read` and sets the tooltip from it. Callable from any thread, also
    /// from several at once: a refresh whose reading is older than one already set sets nothing,
    /// so the text of an older state never replaces that of a newer one (the keyring's first
    /// answer, told on its own thread before the watcher has started, against the main thread's
    /// refresh once it has).
    void refresh(const std::function<TrayReading()>& read);

    /// True while the desktop's tray shows the icon (there is a tray to hide the window into).
    /// Main thread.
    [[nodiscard]] bool shown() const { return tray_->shown(); }

private:
    explicit TrayIcon(std::unique_ptr<platform::Tray> tray) : tray_(std::move(tray)) {}
    std::unique_ptr<platform::Tray> tray_;
    /// Refreshes numbered in the order they began to read the state.
    std::atomic<std::uint64_t> refreshes_{0};
    std::mutex set_mutex_;
    /// The number of the refresh whose text was set last; guarded by set_mutex_.
    std::uint64_t set_refresh_ = 0;
};

/// The notice for the outcome of a check started from the tray: "Could not check for updates:
/// {}" for a failure (also logged as a warning), the downloaded or latest-version text for
/// `ready` and `up-to-date` (a download that waits on the dry run says it is not installed), none
/// for any other status (another run was under way).
[[nodiscard]] std::optional<std::string> update_check_notice(const Result<model::UpdateStatus>& outcome);

/// The task behind "Check for Updates": one update run, then its notice as a desktop
/// notification when the user has them on.
void tray_check_for_updates(UpdateManager& updates, UpdateHost& host, std::stop_token stop = {});

}  // namespace tarvix_uploader_lib::desktop
