#pragma once
/// The replay folder watcher: one recursive, debounced change notification on the replay root that
/// turns file-system changes into work. A new `.StormReplay` file that the ledger does not know and
/// that lies in a selected account folder is claimed and handed off (handoff.hpp) to wait until the
/// game has finished writing it and go to the upload worker; a changed `.StormSave` file of a live
/// match, while the lobby scout is on, enriches the shown lobby (save_enrichment.hpp). The watcher
/// publishes what it is doing (watching a folder, or why not) as the watcher status, waits for a
/// missing replay root to appear (noticed as it is made, with a periodic look besides), and starts
/// again when the watched folder, or a folder above it, is removed, moved away or unmounted.
///
/// Start-up builds one `ReplayWatcher` and calls `start_watching` with the replay root of the
/// current settings; the settings watcher calls it again after every settings change; `stop` ends
/// the watch at exit. The status is read with `state::build_watcher_status`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ledger/ledger.hpp"
#include "platform/change_notifier.hpp"
#include "platform/folder_appearance.hpp"
#include "runtime/runtime.hpp"
#include "scan/replay_files.hpp"
#include "settings/default_replay_folder.hpp"
#include "watcher/handoff.hpp"
#include "watcher/save_enrichment.hpp"

namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::watcher {

/// A path is handed over once it has had no change for this long.
inline constexpr std::chrono::seconds kDebounce{2};
/// How often a missing replay root is looked for, besides the look when it is made.
inline constexpr std::chrono::seconds kFolderWaitInterval{60};

/// Starts a folder scan of `folder` and waits for it to end; its outcome is not needed.
using StartFolderScan = std::function<void(const std::string& folder, runtime::CancellationToken stop)>;

/// Creates the change notifier; the platform's own by default.
using NotifierFactory = std::function<std::unique_ptr<platform::ChangeNotifier>(
    const std::filesystem::path& root, std::chrono::milliseconds debounce, platform::ChangeHandler handler,
    std::shared_ptr<runtime::Clock> clock, platform::WatchStartError& error, platform::WatchLimits limits)>;

/// Creates the watch for a missing replay root being made; the platform's own by default.
using FolderAppearanceFactory = std::function<std::unique_ptr<platform::FolderAppearance>(
    const std::filesystem::path& folder, platform::FolderAppearedHandler appeared, std::string& error)>;

/// The parts of the program the watcher works with, built once at start-up. The runtime outlives
/// the watcher and every task it starts.
struct WatcherServices {
    std::shared_ptr<state::AppHandle> app;
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<ledger::Ledger> ledger;
    /// The upload worker's priority queue.
    SubmitUpload submit_upload;
    /// The folder scan started when a missing replay root appears; none starts when empty.
    StartFolderScan start_folder_scan;
    /// Empty: the lobby scout's matching of a save file to the shown lobby.
    MatchLobbyPlayers match_lobby_players;
    /// Empty: the platform's notifier.
    NotifierFactory create_notifier;
    /// Empty: the platform's watch for a missing folder.
    FolderAppearanceFactory watch_for_folder;
    /// How far the watch reaches into the replay root: as far as the scans' walk.
    platform::WatchLimits watch_limits{scan::kWalkMaxDepth, scan::kWalkEntryLimit};

    /// The running program's services: the runtime and ledger of the application state's
    /// pipeline, its upload worker and the lobby scout's matching.
    [[nodiscard]] static WatcherServices for_app(std::shared_ptr<state::AppHandle> app,
                                                 StartFolderScan start_folder_scan);

    [[nodiscard]] HandoffServices handoff() const { return {app, runtime, ledger, submit_upload}; }
    [[nodiscard]] LobbyEnrichment lobby() const { return {app, runtime, match_lobby_players}; }
};

/// The one watcher of the program. Its notifier lives in the application state's watcher slot;
/// the notifier's callback reaches the watcher weakly, so dropping the watcher quiets it.
class ReplayWatcher : public std::enable_shared_from_this<ReplayWatcher> {
public:
    [[nodiscard]] static std::shared_ptr<ReplayWatcher> create(WatcherServices services);

    ReplayWatcher(const ReplayWatcher&) = delete;
    ReplayWatcher& operator=(const ReplayWatcher&) = delete;

    /// (Re)starts the watch on `root` (none: no replay folder configured). Stops the previous
    /// notifier first, so at most one ever runs; makes every earlier wait for a missing root
    /// obsolete. Sets the watcher state: Watching, Error "No replay folder configured", Error
    /// "Replay folder not found: {}" or, for a file in its place, "Not a folder: {}" (and waits
    /// for the folder: looks when the folder, or a folder on the way to it, is made or moved
    /// there, and every 60 s; while the replay folder setting is the default, each look resolves
    /// the default afresh and takes the first folder found) or Error "Could not
    /// watch {}: {}" (a file-system root, a folder whose replays all lie deeper than the watch
    /// reaches or whose replay folder is reached only through a link, a tree beyond the watch
    /// limits, or a notifier that cannot start). A wait is logged once for each change of the
    /// folder waited for or of the places looked in. Then emits "watcher-status-changed" and
    /// refreshes the tray. Calls are serialised; callable from any thread except the notifier's.
    void start_watching(std::optional<std::filesystem::path> root);

    /// While the replay folder setting is the default: moves the watch to `looked.folder`, the
    /// default just looked for, when that folder exists and the watch is on another root; logs
    /// "Default replay folder changed: {old} -> {new} ({why and the other replay folders found})"
    /// and starts the watch as start_watching does. A folder the user chose is never left. True
    /// when the watch moved. Calls are serialised with start_watching.
    bool move_to_default(const settings::DefaultReplayFolder& looked);

    /// Ends the watch and every wait for a missing root (at exit). The state is left as it is.
    void stop();

    /// The root of the last start or move (none: none yet, or no root).
    [[nodiscard]] std::optional<std::filesystem::path> root();

    /// The notifier's callback, on its own thread: a notifier error is logged; every changed
    /// path is examined from its extension and the file system. A path whose work cannot start
    /// (no thread or memory left) is logged and left for the next scan; it never throws. `root`
    /// is the folder the delivering watch was started on.
    void handle_debounced_events(const platform::ChangeDelivery& result, const std::filesystem::path& root);

    [[nodiscard]] const WatcherServices& services() const { return services_; }

private:
    explicit ReplayWatcher(WatcherServices services);

    void start_locked(std::optional<std::filesystem::path> root);
    /// Ends the running watch, the watch for a missing root and its periodic look. Under
    /// start_mutex_.
    void end_watch_locked();
    /// Starts watching `root` again unless a newer start has taken over since `generation`;
    /// `before` runs first when it goes ahead. False when it did not.
    bool restart_if_current(const std::filesystem::path& root, std::uint64_t generation,
                            const std::function<void()>& before);
    void wait_for_replay_folder(const std::filesystem::path& root, std::uint64_t generation,
                                const runtime::CancellationToken& stop);
    /// Watches for the missing `root` being made; each time it is, a look runs on the runtime.
    /// Called under start_mutex_.
    void watch_for_missing_root(const std::filesystem::path& root, std::uint64_t generation);
    /// One look for the missing `root` (or, for the default, the folder the game writes to now):
    /// starts the watch and a scan there when found. True when the wait is over: the folder
    /// was taken, or a newer start has taken over.
    bool look_for_replay_folder(const std::filesystem::path& root, std::uint64_t generation,
                                const runtime::CancellationToken& stop);
    /// The default replay folder looked for afresh while the setting is the default; none while
    /// the user has chosen a folder. Blocking: lists the prefixes.
    [[nodiscard]] std::optional<settings::DefaultReplayFolder> looked_for_default() const;
    /// The log line of a wait: why, and for the default the places looked in.
    [[nodiscard]] static std::string waiting_line(const std::string& why,
                                                  const std::optional<settings::DefaultReplayFolder>& looked);
    /// Logs `line` unless it was the last one logged; an empty line logs nothing and makes the
    /// next wait's line new again.
    void log_wait_once(std::string line);
    void restart_after_root_lost(const std::filesystem::path& root, std::uint64_t generation);
    /// Scans the watched folder once its way has been left alone for kDebounce: while the way to
    /// it changes (a folder above renamed away and back), files may seem gone or come while no
    /// watch stands. Each call moves the scan later; one task at a time waits for it.
    void scan_when_quiet();
    void scan_once_quiet(const runtime::CancellationToken& stop);
    void on_replay_change(const std::filesystem::path& path, const std::filesystem::path& root);
    void on_save_change(const std::filesystem::path& path);

    WatcherServices services_;
    /// Every claimed replay's hand-off, on one shared loop.
    std::shared_ptr<ReplayHandoffs> handoffs_;
    std::mutex start_mutex_;
    /// The root of the last start (under start_mutex_).
    std::optional<std::filesystem::path> root_;
    /// While the root of the last start is missing: the watch for it being made (under
    /// start_mutex_). Its handler only starts a task, so it never waits for this lock.
    std::unique_ptr<platform::FolderAppearance> appearance_;
    /// While the root of the last start is missing: its periodic look (under start_mutex_).
    runtime::TaskHandle wait_task_;
    /// Starts in a row that found the folder gone while its watch was being set; a watch that
    /// stands, or a start from outside, ends the streak.
    std::atomic<int> missing_streak_{0};
    std::mutex quiet_mutex_;
    /// When the planned scan is due, and whether a task waits for it (under quiet_mutex_).
    std::chrono::steady_clock::time_point quiet_due_;
    std::chrono::steady_clock::time_point quiet_first_;
    bool quiet_waiting_ = false;
    std::mutex wait_log_mutex_;
    std::string wait_logged_;
};

}  // namespace tarvix_uploader_lib::watcher
