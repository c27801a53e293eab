/*
 * Turns the watcher's state into the tray's tooltip, and the tray's events into calls on
 * TrayActions. A refresh reads the state, picks the text by the first matching rule and sets it
 * under a lock, unless a later refresh has already set its own. The update task runs a check,
 * words its outcome and hands the text to the host as a notification.
 */
#include "desktop/tray.hpp"

#include <fmt/format.h>

#include <variant>

#include "desktop/product.hpp"
#include "desktop/tray_icon_png.hpp"
#include "desktop/update_manager.hpp"
#include "logging.hpp"
#include "platform/window.hpp"
#include "state/app_state.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::tray";

}  // namespace

std::string tray_status_text(const state::WatcherStatus& status, std::uint64_t uploaded_today) {
    if (status.status == "blocked") return "Uploader blocked";
    // Must stand before the general test below, which would turn a watcher that has not started
    // into "Watcher error".
    if (status.status == "error" && status.error == state::kWatcherNotStarted) return std::string(kInitialTrayStatus);
    if (status.status != "watching") return "Watcher error";
    // A fault beside a running watcher (outcomes that cannot be saved) is told as the window tells
    // it, never hidden behind "Watching".
    if (status.error && !status.error->empty()) return *status.error;
    // Stands above the count, so while a reset time is known the tooltip does not show how many
    // files were uploaded.
    if (status.daily_quota_reset_at_ms) return "Daily upload quota reached (resumes after UTC midnight)";
    if (uploaded_today > 0) return fmt::format("Watching \u2022 {} uploaded today", uploaded_today);
    return "Watching for replays";
}

std::string tray_tooltip(std::string_view status_text) {
    return fmt::format("{} \u2014 {}", kProductName, status_text);
}

// The first text of each pair is the id that on_tray_menu_event compares; an id changed only here
// would make its item do nothing. The pair of empty texts is the separator.
std::vector<platform::TrayMenuItem> tray_menu() {
    return {
        {"open", "Open Dashboard"}, {"lobby", "Live Lobby Scout"}, {"manual_upload", "Manual Upload"}, {"", ""},
        {"check_updates", "Check for Updates"}, {"settings", "Settings"}, {"exit", "Exit"},
    };
}

void on_tray_menu_event(TrayActions& actions, std::string_view id) {
    if (id == "open") {
        actions.show_main_window();
    } else if (id == "lobby" || id == "settings") {
        actions.show_main_window();
        // The id itself is the payload, so renaming a menu id also changes what the page receives.
        // The window is asked for first, then the page is told where to go.
        actions.emit("navigate", json::Value(id));
    } else if (id == "manual_upload") {
        actions.show_main_window();
        actions.emit("open-manual-upload", json::Value());
    } else if (id == "check_updates") {
        actions.start_update_check();
    } else if (id == "exit") {
        actions.exit_app(0);
    }
}

void on_tray_icon_event(TrayActions& actions, const platform::TrayIconEvent& event) {
    using E = platform::TrayIconEvent;
    // Without the test of `button_up`, a report for the press would show the window as well as the
    // one for the release.
    if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.button_up) {
        actions.show_main_window();
    }
}

void show_main_window(platform::Window* window) {
    if (window == nullptr) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void show_main_window_unfocused(platform::Window* window) {
    if (window != nullptr) (void)window->show();
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::build(std::shared_ptr<TrayActions> actions, const Creator& create) {
    platform::TrayLayout layout{std::string(kExecutableName), tray_icon_png(), tray_tooltip(kInitialTrayStatus), tray_menu()};
    std::string error;
    // Each handler captures its own share of `actions`, which keeps the object alive for as long
    // as the tray holds a handler.
    auto tray = create(
        layout, [actions](const std::string& id) { on_tray_menu_event(*actions, id); },
        [actions](const platform::TrayIconEvent& event) { on_tray_icon_event(*actions, event); },
        [actions] { actions->emit(kTrayChangedEvent, json::Value()); }, error);
    // The creator may return nothing and leave `error` empty; the caller still gets a text to
    // show.
    if (!tray) return Failure{error.empty() ? std::string("no system tray is available") : error};
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(tray)));
}

void TrayIcon::refresh(const std::function<TrayReading()>& read) {
    // Numbered before the state is read. Every change of the state is followed by a refresh, which
    // is numbered after the change; so the highest number read the latest state, and a lower one
    // that comes to set its text after it (a thread that read before the change) is dropped.
    const std::uint64_t number = refreshes_.fetch_add(1) + 1;
    // Read before the lock is taken, so a slow read does not hold up other threads that are ready
    // to set their text.
    const TrayReading reading = read();
    std::string text = tray_tooltip(tray_status_text(reading.status, reading.uploaded_today.value_or(0)));
    // The lock covers both the comparison and the setting. Otherwise two threads could pass the
    // test and then set their texts in the wrong order.
    std::lock_guard lock(set_mutex_);
    // If refresh 4 and refresh 5 overlap and 5 sets its text first, set_refresh_ is 5 and refresh
    // 4 returns here. Numbers start at 1, so the first refresh passes the initial 0.
    if (number < set_refresh_) return;
    set_refresh_ = number;
    tray_->set_tooltip(text);
}

std::optional<std::string> update_check_notice(const Result<model::UpdateStatus>& outcome) {
    if (!outcome) {
        logging::warn(kTarget, "Manual update check failed: {}", outcome.error());
        return fmt::format("Could not check for updates: {}", outcome.error());
    }
    using S = model::UpdateStatus;
    if (const auto* ready = std::get_if<S::Ready>(&outcome.value().value)) {
        // A dry run never installs: its status waits on the dry run for good.
        if (ready->waiting_on && std::holds_alternative<model::UpdateWaitReason::DryRun>(ready->waiting_on->value)) {
            return fmt::format("Update v{} is downloaded. It is not installed in a dry run.", ready->version);
        }
        return fmt::format("Update v{} is downloaded and will install automatically when the uploader is idle.",
                           ready->version);
    }
    if (const auto* current = std::get_if<S::UpToDate>(&outcome.value().value)) {
        return fmt::format("You are running the latest version (v{}).", current->current);
    }
    // The caller takes the empty result as nothing to tell.
    return std::nullopt;
}

void tray_check_for_updates(UpdateManager& updates, UpdateHost& host, std::stop_token stop) {
    // The notice is made before the user's setting is asked, so a failed check is logged even with
    // notifications off. The check runs on the calling thread and returns only when it is done.
    const auto notice = update_check_notice(updates.check_and_download(host, stop));
    if (!notice || !host.notifications_enabled()) return;
    (void)host.notify(kProductName, *notice);
}

}  // namespace tarvix_uploader_lib::desktop
