#pragma once
/// The tasks through which the program works on its own: the account-folder refresh at start, one
/// folder scan shortly after start, the settings watcher (restarts the watcher and rescans when the
/// replay root or the account-folder selection changes), the retry loop (every 300 s: expires the
/// daily quota, starts a delayed rescan when the expired quota asks for one, asks the service for
/// its cut-off policy while none was ever had, requeues due uploads)
/// and the maintenance loop (every 3600 s: rescans the replay root when a replay there is
/// unaccounted for) and the default-folder loop (while the replay folder setting is the default:
/// looks for the default again every 60 s and when the game starts, and moves the watch, the
/// account folders and a scan to where the game writes now).
///
/// Every task runs on the runtime with its own copy of the application handle, times itself on
/// the runtime's clock (so tests drive 300 s loops with a ManualClock), ends with the runtime's
/// shutdown, and ignores the results of what it starts: those report their own failures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "settings/default_replay_folder.hpp"
#include "state/app_handle.hpp"
#include "util/random.hpp"

namespace tarvix_uploader_lib::startup {

inline constexpr std::chrono::milliseconds kStartupScanDelay{2000};
inline constexpr std::chrono::milliseconds kRetryPeriod{300'000};
inline constexpr std::chrono::milliseconds kMaintenancePeriod{3'600'000};
/// How often the default-folder loop looks for the default replay folder again: the watcher's wait
/// interval.
inline constexpr std::chrono::milliseconds kDefaultFolderLookPeriod{60'000};
/// How often it tests whether the game has started (in a prefix of its own), which brings the
/// next look forward: the live-lobby poller's pause while the game does not run.
inline constexpr std::chrono::milliseconds kGameStartCheckPeriod{10'000};

/// What the loops call of the subsystems outside the core: the scan command, the folder
/// watcher, the updater and the game-process test.
struct LoopServices {
    /// Starts a background scan of the folder (none: the configured or default replay root) and
    /// returns once it is started; the loops ignore its answer.
    std::function<void(std::optional<std::string> folder)> start_folder_scan;
    /// (Re)starts the folder watcher on the root (none: no root).
    std::function<void(const std::optional<std::filesystem::path>& root)> start_watching;
    /// Moves the folder watcher to the default folder just looked for, unless the user has chosen
    /// a folder, the folder does not exist or the watcher is on it already; true when it moved.
    std::function<bool(const settings::DefaultReplayFolder& looked)> move_to_default;
    /// The folder the watcher is on now (none: none); unset, the settings watcher's own record.
    std::function<std::optional<std::filesystem::path>()> watched_root;
    /// True when a downloaded update is ready and neither postponed nor backed off.
    std::function<bool()> install_due;
    /// Whether the game runs; blocking, run on the blocking pool. False when it cannot tell.
    std::function<bool()> game_running;
    /// The delay before the rescan that follows an expired daily quota.
    std::function<std::chrono::milliseconds()> rescan_delay;
};

/// 5000 + (U mod 40001) ms, U the 128-bit big-endian value of the UUID: 5 to 45 s.
[[nodiscard]] std::chrono::milliseconds rescan_delay_for(const util::Uuid& uuid);
/// rescan_delay_for a fresh version-4 UUID.
[[nodiscard]] std::chrono::milliseconds random_rescan_delay();

/// Brings the account-folder state (the toon-limit breach the window and the tray show) up to date
/// for `root`; the walk runs on the blocking pool, so the setup does not wait for the disk.
runtime::TaskHandle spawn_account_folders_refresh(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                                  std::filesystem::path root);

/// Sleeps 2 s, then scans the root.
runtime::TaskHandle spawn_startup_scan(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                       LoopServices services, std::filesystem::path root);

/// Subscribes to the settings now (the current value counts as seen) and starts the watcher task.
runtime::TaskHandle spawn_settings_watch(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                         LoopServices services);

/// The retry loop; its first pass runs one period after this call.
runtime::TaskHandle spawn_retry_loop(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                     LoopServices services);

/// The maintenance loop; its first pass runs one period after this call.
runtime::TaskHandle spawn_maintenance_loop(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                           LoopServices services);

/// The default-folder loop. Every 10 s, while the setting is the default, it reads which prefix
/// the game runs in (blocking pool); every 60 s, and at once when the game has started in a
/// prefix it did not run in at the last test, it looks for the default again (blocking pool;
/// cheap over unchanged folders). When the watch moves to the folder found, the account folders
/// are refreshed, the lobby poller is brought in line and the folder is scanned. A folder the
/// user chose is never changed, and no look runs while one is set.
runtime::TaskHandle spawn_default_folder_loop(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                              LoopServices services);

/// The debug forms of the settings watcher's lines: None, or Some("…") with every backslash and
/// quote escaped; Some(["a", "b"]) for a selection.
[[nodiscard]] std::string debug_path(const std::optional<std::filesystem::path>& path);
[[nodiscard]] std::string debug_selection(const std::optional<std::vector<std::string>>& selection);

}  // namespace tarvix_uploader_lib::startup
