#pragma once
/// The setup hook: run once on the shell's main thread when it is ready, it brings up everything
/// else in a fixed order (log file, banner, settings, start-at-login entry, shared state, tray,
/// main window, account folders, folder watcher, lobby poller, start-up scan, settings watcher,
/// the two periodic loops, shortcut repair, updater tasks) and returns without waiting for the
/// tasks it starts. Later steps find the settings service and the shared state in the shell's
/// held values, so both are registered before anything that uses them runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "runtime/runtime.hpp"
#include "startup/loops.hpp"
#include "startup/program_handle.hpp"

namespace tarvix_uploader_lib::shell {
class Shell;
}

namespace tarvix_uploader_lib::startup {

/// The program argument of a start at login.
inline constexpr std::string_view kAutostartArg = "--autostart";

/// Where the start-up operations of the subsystems outside the core are plugged in. Each may be
/// empty while its subsystem is not part of the build; the step is then skipped.
struct SetupServices {
    /// The loops' operations (scan command, watcher, updater, game test).
    LoopServices loops;
    /// Creates the tray; empty text on success, else the error. Registers the tray's refresh with
    /// the handle (`ProgramHandle::set_tray`) only on success.
    std::function<std::string(ProgramHandle& app)> build_tray;
    /// Starts the repair of launchers of older installations in the background.
    std::function<void()> start_shortcut_repair;
    /// Starts the updater's background tasks (never in dry-run mode).
    std::function<void(ProgramHandle& app)> spawn_update_tasks;
};

/// What the setup hook works with.
struct SetupContext {
    std::shared_ptr<ProgramHandle> app;
    /// The custom service origin's key; none for the production service.
    std::optional<std::string> origin_key;
    /// The program's arguments, its own path first.
    std::vector<std::string> args;
    std::shared_ptr<platform::Autostart> autostart;
    SetupServices services;
    /// Filled by the setup with the tasks it started.
    std::vector<runtime::TaskHandle> tasks;
};

void setup_app(shell::Shell& shell, SetupContext& ctx);

/// What the setup does with the main window.
enum class WindowAction { KeepHidden, Show, ShowUnfocused };

/// The window rule: a login start with run_in_background stays in the tray when there is one;
/// otherwise a start while the game runs, with a tray, stays hidden (run_in_background) or shows
/// without focus; every other start shows and focuses the window. `game_running` is asked only
/// when the answer depends on it.
[[nodiscard]] WindowAction decide_main_window(bool started_at_login, bool run_in_background, bool tray_available,
                                              const std::function<bool()>& game_running);

/// True when any argument (the program's path included) is exactly "--autostart".
[[nodiscard]] bool started_at_login(const std::vector<std::string>& args);

/// The start-up scan runs when the origin is the production one or TARVIX_STARTUP_SCAN asks for
/// it, and the root is an existing folder.
[[nodiscard]] bool startup_scan_allowed(const std::optional<std::string>& origin_key,
                                        const std::optional<std::filesystem::path>& root);

/// Unminimises, shows and focuses the window "main"; nothing when there is none.
void show_main_window(state::AppHandle& app);
/// Shows the window "main" without unminimising or focusing it.
void show_main_window_unfocused(state::AppHandle& app);

}  // namespace tarvix_uploader_lib::startup
