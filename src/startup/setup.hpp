#pragma once
/// The setup hook: run once on the shell's main thread when it is ready, it brings up everything
/// else in a fixed order (log file, banner, settings, start-at-login entry, shared state, tray,
/// main window, account folders, folder watcher, lobby poller, start-up scan, settings watcher,
/// the two periodic loops, launcher repair, updater tasks) and returns without waiting for the
/// tasks it starts. Later steps find the settings service and the shared state in the shell's
/// held values, so both are registered before anything that uses them runs.

#include <chrono>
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
#include "state/app_handle.hpp"

namespace tarvix_uploader_lib::shell {
class Shell;
}

namespace tarvix_uploader_lib::desktop {
class UpdateHost;
class UpdateManager;
}  // namespace tarvix_uploader_lib::desktop

namespace tarvix_uploader_lib::startup {

/// The program argument of a start at login.
inline constexpr std::string_view kAutostartArg = "--autostart";

/// What the setup hook works with; filled by `run`.
struct SetupContext {
    std::shared_ptr<ProgramHandle> app;
    /// The custom service origin's key; none for the production service.
    std::optional<std::string> origin_key;
    /// The program's arguments, its own path first.
    std::vector<std::string> args;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<desktop::UpdateManager> updates;
    std::shared_ptr<desktop::UpdateHost> update_host;
    /// The headless shell has no tray (nothing would serve its menu).
    bool headless = true;
    /// Filled by the setup with the tasks it started.
    std::vector<runtime::TaskHandle> tasks;
};

void setup_app(shell::Shell& shell, SetupContext& ctx);

/// Ends what the setup started that runs outside the runtime's tasks (the folder watcher's
/// notifier, the lobby poller), before the runtime shuts down. Main thread, after the loop.
void stop_background_work(shell::Shell& shell);

/// What the setup does with the main window. AwaitTray: keep it hidden for now and decide after
/// `kLoginTrayWait` (finish_login_tray_wait).
enum class WindowAction { KeepHidden, Show, ShowUnfocused, AwaitTray };

/// How long a start at login with run_in_background gives the desktop's tray to appear (the
/// panel often starts a moment after the program) before the window is shown instead.
inline constexpr std::chrono::milliseconds kLoginTrayWait{10'000};

/// The window rule: a login start with run_in_background stays in the tray when the desktop's
/// tray shows the icon, and waits for it when the icon is built but not shown yet; otherwise a
/// start while the game runs, with a tray, stays hidden (run_in_background) or shows without
/// focus; every other start shows and focuses the window. `tray_built`: the icon exists (there is
/// a display); `tray_shown`: the desktop's tray shows it now. `game_running` is asked only when the
/// answer depends on it.
[[nodiscard]] WindowAction decide_main_window(bool started_at_login, bool run_in_background, bool tray_built,
                                              bool tray_shown, const std::function<bool()>& game_running);

/// Waits `wait` on the runtime's clock, without holding the main thread, then calls `decide`;
/// nothing when the runtime shuts down first.
runtime::TaskHandle spawn_login_tray_wait(runtime::Runtime& rt, std::chrono::milliseconds wait,
                                          std::function<void()> decide);

/// The end of the wait of a login start (main thread): the window stays in the tray when the
/// desktop's tray now shows the icon; otherwise it is shown and focused, as without a tray.
void finish_login_tray_wait(state::AppHandle& app);

/// True when any argument (the program's path included) is exactly "--autostart".
[[nodiscard]] bool started_at_login(const std::vector<std::string>& args);

/// The start-up scan runs when the origin is the production one or TARVIX_STARTUP_SCAN asks for
/// it, and the root is an existing folder.
[[nodiscard]] bool startup_scan_allowed(const std::optional<std::string>& origin_key,
                                        const std::optional<std::filesystem::path>& root);

}  // namespace tarvix_uploader_lib::startup
