#pragma once
/// `AppState`: the one value of runtime state that the commands, the folder watcher, the lobby
/// poller, the background loops, the scans, the updater and the window handler share, with the
/// small companions that live inside it or guard its parts (the scan's cancellation, the claims on
/// paths in flight, the activity guard, the watcher slot, the answer of the update-install test).
///
/// Each part sits behind its own mutex or is an atomic, and every lock is held only for one copy,
/// swap or test: a reader of one part never waits for a writer of another, and no lock is held
/// across a wait or together with another part's lock. Parts whose rules live here are private
/// with their operations; parts that other subsystems manage by their own rules (watcher slot,
/// lobby parts, save-file map, notice flag) are public `Guarded` values or atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/json.hpp"
#include "model/account.hpp"
#include "model/lobby.hpp"
#include "platform/change_notifier.hpp"
#include "replay_parser/lobby.hpp"
#include "runtime/runtime.hpp"
#include "state/activity.hpp"
#include "state/pipeline_link.hpp"
#include "state/used_save_files.hpp"
#include "util/guarded.hpp"

namespace tarvix_uploader_lib::auth {
class AuthState;
}

namespace tarvix_uploader_lib::state {

class AppState;

// ---------------------------------------------------------------------------------------------
// Watcher slot

/// What the folder watcher reports of itself: watching a folder, or in error (with the folder the
/// error is about, when there is one). Written only by the folder watcher.
/// The error of the watcher state before the folder watcher has first said how it watches: what
/// shows the state tells it as "starting", not as a fault.
inline constexpr std::string_view kWatcherNotStarted = "Watcher not started";

struct WatcherState {
    enum class Kind : std::uint8_t { Watching, Error };

    Kind kind = Kind::Error;
    /// The watched folder (Watching), or the folder of the error (Error, optional).
    std::optional<std::filesystem::path> dir;
    /// The error text; empty while watching.
    std::string message = std::string(kWatcherNotStarted);

    [[nodiscard]] static WatcherState watching(std::filesystem::path dir) {
        return WatcherState{Kind::Watching, std::move(dir), {}};
    }
    [[nodiscard]] static WatcherState error(std::string message, std::optional<std::filesystem::path> dir = {}) {
        return WatcherState{Kind::Error, std::move(dir), std::move(message)};
    }

    friend bool operator==(const WatcherState&, const WatcherState&) = default;
};

/// The folder watcher's place in the shared state.
struct WatcherSlot {
    /// The change notifier on the replay folder; destroying it stops the watch. Swap it out with
    /// `exchange` and destroy the old one outside the lock (its destructor joins its thread).
    util::Guarded<std::unique_ptr<platform::ChangeNotifier>> debouncer;
    util::Guarded<WatcherState> state;
    /// Raised by one on every (re)start; a task waiting for a missing folder stops once it moved on.
    std::atomic<std::uint64_t> generation{0};
};

// ---------------------------------------------------------------------------------------------
// Scans

/// The cancellation of one running scan, shared by the scan, its queued jobs and the state's slot.
/// Copies share one token, one quota flag and the scan's latest progress.
class ScanCancellation {
public:
    ScanCancellation() : shared_(std::make_shared<Shared>()) {}

    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }
    [[nodiscard]] bool cancelled() const { return source_.stop_requested(); }
    /// Cancels the token; true when this call did it.
    bool cancel() { return source_.request_stop(); }
    /// Marks the stop as caused by the exhausted daily quota, then cancels: the scan reports a
    /// quota stop instead of a cancellation by the user.
    void stop_for_quota() {
        shared_->quota_stop.store(true);
        source_.request_stop();
    }
    [[nodiscard]] bool quota_stop() const { return shared_->quota_stop.load(); }

    /// Keeps the payload of the scan's latest "scan-progress": a window that opens while the scan
    /// runs (or waits for the keyring or the service) missed the events before, and asks for it.
    void note_progress(json::Value progress) const { shared_->progress.set(std::move(progress)); }
    /// The progress last noted; nothing before the scan's first.
    [[nodiscard]] std::optional<json::Value> latest_progress() const { return shared_->progress.get(); }

    /// True when both are copies of the same cancellation.
    friend bool operator==(const ScanCancellation& a, const ScanCancellation& b) { return a.source_ == b.source_; }

private:
    struct Shared {
        std::atomic<bool> quota_stop{false};
        util::Guarded<std::optional<json::Value>> progress;
    };

    std::stop_source source_;
    std::shared_ptr<Shared> shared_;
};

/// A scan's hold on the state's cancellation slot while it runs. When it ends (the scan finished,
/// failed or was cancelled), the slot is emptied if it still holds this scan's cancellation, so
/// that cancel_scan answers false while no scan runs; a newer scan's cancellation stays.
class RunningScan {
public:
    RunningScan(RunningScan&& other) noexcept = default;
    RunningScan& operator=(RunningScan&& other) noexcept;
    RunningScan(const RunningScan&) = delete;
    RunningScan& operator=(const RunningScan&) = delete;
    ~RunningScan();

    /// The cancellation to hand to the scan's stages and jobs.
    [[nodiscard]] const ScanCancellation& cancellation() const { return cancellation_; }

private:
    friend class AppState;
    RunningScan(std::shared_ptr<AppState> app, ScanCancellation cancellation)
        : app_(std::move(app)), cancellation_(std::move(cancellation)) {}
    void finish() noexcept;

    std::shared_ptr<AppState> app_;
    ScanCancellation cancellation_;
};

// ---------------------------------------------------------------------------------------------
// Guards

/// Held by a scan or an upload command while it runs: the busy counter is raised while it lives,
/// and the activity clock is stamped when it is taken and when it is released (also when the task
/// holding it is cancelled or throws).
class [[nodiscard]] ActivityGuard {
public:
    ActivityGuard(ActivityGuard&& other) noexcept = default;
    ActivityGuard& operator=(ActivityGuard&& other) noexcept;
    ActivityGuard(const ActivityGuard&) = delete;
    ActivityGuard& operator=(const ActivityGuard&) = delete;
    ~ActivityGuard();

private:
    friend class AppState;
    explicit ActivityGuard(std::shared_ptr<AppState> app) : app_(std::move(app)) {}
    void release() noexcept;

    std::shared_ptr<AppState> app_;
};

class PathSet;

/// A claim on one path of a `PathSet`; the path is released when the claim goes away, whatever
/// way its holder ends (return, exception, cancellation). Keeps the set alive.
class [[nodiscard]] PathClaim {
public:
    PathClaim(PathClaim&& other) noexcept = default;
    PathClaim& operator=(PathClaim&& other) noexcept;
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;
    ~PathClaim();

    [[nodiscard]] const std::string& key() const { return key_; }

private:
    friend class PathSet;
    PathClaim(std::shared_ptr<PathSet> set, std::string key) : set_(std::move(set)), key_(std::move(key)) {}
    void release() noexcept;

    std::shared_ptr<PathSet> set_;
    std::string key_;
};

/// Replay files the watcher has claimed and not yet finished (settling, queued or uploading).
using InFlightGuard = PathClaim;
/// Save files whose processing by the lobby code is under way.
using PathClaimGuard = PathClaim;

/// A set of claimed paths, compared by their exact text (callers pass the same form, plain path or
/// path key, to claim and test).
class PathSet {
public:
    PathSet() = default;
    PathSet(const PathSet&) = delete;
    PathSet& operator=(const PathSet&) = delete;

    /// Claims `path` in `set` for the holder of the returned claim; nullopt when it is claimed
    /// already.
    [[nodiscard]] static std::optional<PathClaim> try_claim(std::shared_ptr<PathSet> set,
                                                            const std::filesystem::path& path);

    [[nodiscard]] bool contains(const std::filesystem::path& path) const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] std::size_t size() const;

private:
    friend class PathClaim;
    void release(const std::string& key) noexcept;

    mutable std::mutex mutex_;
    std::unordered_set<std::string> paths_;
};

// ---------------------------------------------------------------------------------------------
// Update-install test

/// Why a downloaded update may not install now.
struct InstallBlocker {
    enum class Kind : std::uint8_t { ScanActive, UploadsActive, LiveMatchActive, QuietPeriod };

    Kind kind = Kind::ScanActive;
    /// Seconds left of the quiet period (QuietPeriod only), 1 or more.
    std::uint64_t remaining_secs = 0;

    friend bool operator==(const InstallBlocker&, const InstallBlocker&) = default;
};

/// A live match stands for this long after it was last seen: it keeps updates from installing
/// and lets save files enrich the shown lobby; the lobby poller ends an older one.
inline constexpr std::uint64_t kLiveMatchHoldMs = 2'100'000;

/// Whether the live-match mark `mark_ms` (0: none) still stands at `now_ms`: it is less than
/// kLiveMatchHoldMs old (a mark ahead of `now_ms` counts as new).
[[nodiscard]] constexpr bool live_match_active(std::uint64_t mark_ms, std::uint64_t now_ms) {
    return mark_ms != 0 && (now_ms > mark_ms ? now_ms - mark_ms : 0) < kLiveMatchHoldMs;
}

// ---------------------------------------------------------------------------------------------
// The state

/// The pipeline's parts the state is built over (see pipeline_link.hpp).
struct PipelineParts {
    /// Opaque here; the pipeline and the commands use it through the pipeline's headers.
    std::shared_ptr<pipeline::PipelineContext> context;
    /// Opaque here; the watcher, the commands, the retry loop and the scans submit jobs through it.
    std::shared_ptr<pipeline::UploadWorkerHandle> upload_worker;
    std::shared_ptr<const PipelineLink> link;
    /// The clock the pipeline stamps too (the same object).
    std::shared_ptr<ActivityClock> activity;
};

class AppState : public std::enable_shared_from_this<AppState> {
public:
    /// Stamps the activity clock with the current time and builds every part empty: the watcher
    /// state "Watcher not started", no scan, no live match, no lobby, no account status.
    [[nodiscard]] static std::shared_ptr<AppState> create(PipelineParts parts);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // --- the pipeline -------------------------------------------------------------------------
    [[nodiscard]] const std::shared_ptr<pipeline::PipelineContext>& pipeline() const { return parts_.context; }
    [[nodiscard]] const std::shared_ptr<pipeline::UploadWorkerHandle>& upload_worker() const {
        return parts_.upload_worker;
    }
    [[nodiscard]] const PipelineLink& pipeline_link() const { return *parts_.link; }
    [[nodiscard]] ActivityClock& activity() const { return *parts_.activity; }
    /// The current time in milliseconds since the Unix epoch, from the injected clock.
    [[nodiscard]] std::uint64_t now_ms() const { return parts_.activity->now_ms(); }

    // --- activity -----------------------------------------------------------------------------
    /// Raises the busy counter and stamps the activity clock; the guard undoes the first and
    /// stamps again when it goes away. Used by the folder scan task and the upload commands.
    [[nodiscard]] ActivityGuard begin_activity();
    /// Number of live activity guards.
    [[nodiscard]] std::uint64_t busy() const { return busy_.load(); }

    // --- scans --------------------------------------------------------------------------------
    /// Puts a fresh cancellation into the scan slot and cancels the one that was there (an older
    /// scan still running then stops between stages). The returned hold empties the slot again
    /// when the scan ends, unless a newer scan replaced it.
    [[nodiscard]] RunningScan begin_scan();
    /// Takes the cancellation out of the slot; true when there was one not yet cancelled, which
    /// this call then cancelled. A second call answers false.
    bool cancel_scan();
    /// A copy of the running scan's cancellation, if any.
    [[nodiscard]] std::optional<ScanCancellation> current_scan() const;

    // --- live match ---------------------------------------------------------------------------
    /// Stores now as the live-match time and in the activity clock (the lobby poller saw the live
    /// lobby).
    void mark_live_match();
    /// Clears the live-match time (stamping the activity clock when asked and a match was marked)
    /// and turns a lobby whose source is "live" into a "replay" lobby, returning a copy of it for
    /// the "lobby-updated" event; none when no such lobby was shown.
    [[nodiscard]] std::optional<model::ActiveLobby> end_live_match(bool stamp_activity);
    [[nodiscard]] std::uint64_t live_match_ms() const { return live_match_ms_.load(); }
    /// Whether the live-match mark stands now (see state::live_match_active).
    [[nodiscard]] bool live_match_active() const {
        const std::uint64_t mark = live_match_ms();
        return state::live_match_active(mark, now_ms());
    }

    // --- updates ------------------------------------------------------------------------------
    /// What keeps a downloaded update from installing at `now_ms`, first match wins: a running
    /// scan or upload command, queued jobs, uploads in progress, watcher files in flight, a live
    /// match seen within 35 minutes, a quiet period not yet over. None when it may install.
    [[nodiscard]] std::optional<InstallBlocker> update_install_blocker(std::chrono::nanoseconds quiet_period,
                                                                       std::uint64_t now_ms) const;

    // --- account ------------------------------------------------------------------------------
    [[nodiscard]] std::optional<model::AccountStatus> cached_account_status() const { return account_status_.get(); }
    void set_cached_account_status(model::AccountStatus status) { account_status_.set(std::move(status)); }
    /// Stores the account-folder limit breach; false (nothing written) when it equals the stored
    /// one, true when it changed.
    bool set_toon_limit_exceeded(std::optional<model::ToonLimitExceeded> breach);
    [[nodiscard]] std::optional<model::ToonLimitExceeded> toon_limit_exceeded() const { return toon_limit_.get(); }
    /// Stores the number of local account folders the allowlist selects none of (none: some
    /// folder is selected, or no allowlist); true when it changed.
    bool set_unselected_folders(std::optional<std::uint64_t> count);
    [[nodiscard]] std::optional<std::uint64_t> unselected_folders() const { return unselected_folders_.get(); }

    /// Set once by the start-up, before the state is shared.
    void set_auth(std::shared_ptr<auth::AuthState> auth) { auth_ = std::move(auth); }
    [[nodiscard]] const std::shared_ptr<auth::AuthState>& auth() const { return auth_; }

    // --- claimed paths ------------------------------------------------------------------------
    /// Claims a replay file for the watcher; nullopt when it is in flight already.
    [[nodiscard]] std::optional<InFlightGuard> claim_in_flight(const std::filesystem::path& path);
    /// Claims a save file for the lobby code; nullopt when its processing is under way already.
    [[nodiscard]] std::optional<PathClaimGuard> claim_storm_save(const std::filesystem::path& path);
    [[nodiscard]] const PathSet& in_flight() const { return *in_flight_; }
    [[nodiscard]] const PathSet& storm_save_claims() const { return *storm_save_claims_; }

    // --- parts managed by their users' own rules -------------------------------------------------
    WatcherSlot watcher;
    /// The lobby shown on the Live Scout screen.
    util::Guarded<std::optional<model::ActiveLobby>> active_lobby;
    /// The players of the last scouted lobby, kept so that the scout can be retried.
    util::Guarded<std::optional<replay_parser::BattlelobbySnapshot>> lobby_snapshot;
    /// The hash of the last lobby file the poller acted on.
    util::Guarded<std::optional<std::string>> last_lobby_hash;
    /// The running lobby poller, started, restarted and stopped by the lobby code.
    util::Guarded<std::optional<runtime::TaskHandle>> lobby_poller;
    /// The folder the running lobby poller watches.
    util::Guarded<std::optional<std::filesystem::path>> lobby_poller_dir;
    /// Save files already used to enrich the lobby: path → (size, modification time).
    UsedSaveFiles storm_saves_seen;
    /// Set by the first close of the window that hides it to the tray in this run.
    std::atomic<bool> background_notice_shown{false};

private:
    friend class ActivityGuard;
    friend class RunningScan;
    explicit AppState(PipelineParts parts);
    void end_activity() noexcept;
    void finish_scan(const ScanCancellation& scan) noexcept;

    PipelineParts parts_;
    std::shared_ptr<auth::AuthState> auth_;
    std::atomic<std::uint64_t> busy_{0};
    std::atomic<std::uint64_t> live_match_ms_{0};
    mutable std::mutex scan_mutex_;
    std::optional<ScanCancellation> scan_cancel_;
    std::shared_ptr<PathSet> in_flight_;
    std::shared_ptr<PathSet> storm_save_claims_;
    util::Guarded<std::optional<model::AccountStatus>> account_status_;
    util::Guarded<std::optional<model::ToonLimitExceeded>> toon_limit_;
    util::Guarded<std::optional<std::uint64_t>> unselected_folders_;
};

}  // namespace tarvix_uploader_lib::state
