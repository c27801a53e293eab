#pragma once
/// The updater's shared state and its operations: the status and its event, why a downloaded
/// update still waits, one check-and-download run, the install of the pending update and the
/// postponement. One instance lives for the whole program; the commands get_update_status,
/// check_for_updates, install_update_now and postpone_update, the tray, the background tasks and
/// the "upgrade-required" handler all use it.
///
/// Operations are blocking and run on the caller's task; the rest of the program is reached only
/// through the `UpdateHost` passed in, and the platform's updater through the factory given at
/// construction, so each rule is testable with fakes and a ManualClock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/installer.hpp"
#include "desktop/product.hpp"
#include "desktop/update_feed.hpp"
#include "json/json.hpp"
#include "model/update.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::desktop {

/// A verified download waiting to be installed.
struct PendingUpdate {
    UpdateRelease release;
    /// The release's bytes, whose signature verified.
    std::string bytes;
};

/// The platform's updater: check, download with verification, install.
class Updater {
public:
    virtual ~Updater() = default;
    /// No update (nullopt), the offered release, or the failure's text.
    [[nodiscard]] virtual Result<std::optional<UpdateRelease>> check(std::stop_token stop) = 0;
    /// The release's verified bytes, or the failure's text.
    [[nodiscard]] virtual Result<std::string> download(const UpdateRelease& release, std::stop_token stop) = 0;
    /// Why no release can be installed here at all (e.g. a system-wide installation); nullopt
    /// when one can.
    [[nodiscard]] virtual std::optional<std::string> install_blocked() const = 0;
    /// Puts the pending release in place of the running program; the restart is the caller's. A
    /// release that proved unable to run here is refused (InstallResult::release_refused); one that
    /// did not answer in time says so (ReleaseVerdict::TimedOut).
    [[nodiscard]] virtual InstallResult install(const PendingUpdate& update) = 0;
};

/// Builds the updater from the application's configuration (once per run and per install).
using UpdaterFactory = std::function<Result<std::shared_ptr<Updater>>()>;

/// What the updater needs of the rest of the program.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    /// Sends an event to the user interface; failures are ignored.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    /// Dry-run mode: nothing ever installs.
    [[nodiscard]] virtual bool dry_run() const = 0;
    /// The shared state's idle test (busy counter, uploads, live match, quiet period).
    [[nodiscard]] virtual std::optional<state::InstallBlocker> install_blocker(std::chrono::nanoseconds quiet_period,
                                                                               std::uint64_t now_ms) const = 0;
    /// Whether the game runs, tested on the blocking pool; false when the test fails.
    [[nodiscard]] virtual bool game_running() = 0;
    /// The desktop_notifications setting now.
    [[nodiscard]] virtual bool notifications_enabled() const = 0;
    /// Shows one desktop notification; false when it could not be shown.
    virtual bool notify(std::string_view title, std::string_view body) = 0;
    /// Restarts the program with the installed release. Does not return when it works; the
    /// failure's text otherwise (fakes in tests answer Done).
    [[nodiscard]] virtual Result<Done> restart() = 0;
    /// The version of the last release refused on this system, kept across runs; nullopt when
    /// none is remembered (or it cannot be read).
    [[nodiscard]] virtual std::optional<std::string> refused_release() const = 0;
    /// Remembers `version` as refused, in place of any earlier one; a failure is logged.
    virtual void remember_refused_release(std::string_view version) = 0;
    /// How many tries of `version` timed out so far, kept across runs; 0 when the count kept is of
    /// another version (or none is kept, or it cannot be read).
    [[nodiscard]] virtual unsigned timed_out_tries(std::string_view version) const = 0;
    /// Counts one more timed-out try of `version`, in place of the count of any other version, and
    /// returns the new count; a failure to keep it is logged.
    virtual unsigned count_timed_out_try(std::string_view version) = 0;
};

/// The key of the settings file under which the refused release's version is kept.
inline constexpr std::string_view kRefusedUpdateVersionKey = "refused_update_version";
/// The key of the settings file under which the timed-out tries of one release are counted:
/// {"version": "1.2.3", "tries": 2}.
inline constexpr std::string_view kTimedOutUpdateKey = "timed_out_update";
/// A release that has not answered "--version" in time this many times is refused like one that
/// answered wrongly: a file that hangs on every start would otherwise be tried forever.
inline constexpr unsigned kTimedOutTriesBeforeRefusal = 3;

inline constexpr std::string_view kUpdateStatusEvent = "update-status";
inline constexpr std::string_view kUpdatePostponedEvent = "update-postponed";
inline constexpr std::string_view kNothingPending = "No downloaded update is waiting to be installed";
/// The answer of an install in dry-run mode: nothing is replaced, the download stays pending.
inline constexpr std::string_view kNoInstallInDryRun = "Updates are not installed in a dry run";
/// Quiet time after the last activity before an update may install.
inline constexpr std::chrono::seconds kInstallQuietPeriod{300};

/// The kebab-case name of a reason's tag ("quiet-period", "ready-to-install", ...).
[[nodiscard]] std::string wait_reason_name(const model::UpdateWaitReason& reason);

class UpdateManager {
public:
    UpdateManager(std::shared_ptr<runtime::Clock> clock, UpdaterFactory make_updater,
                  std::string running_version = std::string(kRunningVersion));
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    [[nodiscard]] const std::string& running_version() const { return running_version_; }
    [[nodiscard]] runtime::Clock& clock() const { return *clock_; }

    // --- status and wait reasons ----------------------------------------------------------------
    [[nodiscard]] model::UpdateStatus status() const;
    /// Replaces the status and emits "update-status" with it (also when it did not change).
    void set_status(UpdateHost& host, model::UpdateStatus status);
    /// The first of: dry-run, postponed, game running, the idle test's answer, ready-to-install.
    [[nodiscard]] model::UpdateWaitReason wait_reason(const UpdateHost& host, bool game_running) const;
    /// The status, a `ready` one with a reason computed now. Stores and emits nothing.
    [[nodiscard]] model::UpdateStatus ready_with_reason(const UpdateHost& host, bool game_running) const;
    /// Stores the reason in a `ready` status and emits "update-status" when it changed (its tag,
    /// or the value of a postponement or quiet period).
    void set_wait_reason(UpdateHost& host, const model::UpdateWaitReason& reason);
    /// True when the status is `ready`, no postponement holds and the install back-off is over.
    [[nodiscard]] bool install_due() const;

    // --- commands -------------------------------------------------------------------------------
    /// get_update_status: the status; a `ready` one with a fresh reason (game test included).
    [[nodiscard]] model::UpdateStatus get_update_status(UpdateHost& host) const;
    /// One run: check, download and verify a newer release, keep it pending. Returns the status
    /// reached; while another run is under way, the status of that moment at once. A release whose
    /// version was refused on this system (the host remembers it) is not downloaded again: the run
    /// fails with a text that says so, until the feed offers another version.
    [[nodiscard]] Result<model::UpdateStatus> check_and_download(UpdateHost& host, std::stop_token stop = {});
    /// check_for_updates: the run's result with the running version.
    [[nodiscard]] Result<model::UpdateCheckResponse> check_for_updates(UpdateHost& host, std::stop_token stop = {});
    /// install_update_now and the idle installer: installs the pending update and restarts, so
    /// in the program any return is a failure ("No downloaded update is waiting to be installed",
    /// the updater's text); Done only when the host's restart returned Done (a test's fake). A
    /// refused release, and one whose kTimedOutTriesBeforeRefusal-th try timed out, is not put
    /// back: its version is remembered through the host instead. The notice "Updating to v…" is
    /// shown for the first try of a version only, not for its retries; its first try that timed out
    /// (counted across runs), its refusal, its first other failure and a restart that failed after
    /// it was put in place are told by a notice with the status's text, each once per version in a
    /// run. In dry-run mode nothing is installed and nothing changes (kNoInstallInDryRun).
    [[nodiscard]] Result<Done> install_pending(UpdateHost& host);
    /// postpone_update: holds unattended installs back for `hours` (24 when none, 1 for 0, at most
    /// 168); returns the end in milliseconds since the Unix epoch.
    std::uint64_t postpone(UpdateHost& host, std::optional<std::uint32_t> hours);

    // --- fields the background tasks read and write ---------------------------------------------
    [[nodiscard]] bool has_pending() const;
    [[nodiscard]] std::uint64_t postponed_until_ms() const { return postponed_until_ms_.load(); }
    [[nodiscard]] std::uint64_t install_retry_after_ms() const { return install_retry_after_ms_.load(); }
    void set_install_retry_after_ms(std::uint64_t ms) { install_retry_after_ms_.store(ms); }
    [[nodiscard]] bool check_in_progress() const { return check_in_progress_.load(); }

private:
    [[nodiscard]] Result<model::UpdateStatus> run_body(UpdateHost& host, const std::optional<std::string>& ready_version,
                                                       std::stop_token stop);
    [[nodiscard]] model::UpdateStatus ready_now(UpdateHost& host, std::string version);

    /// The failures of a try that install_pending tells once per version and run, besides the
    /// time-out and the refusal, which are counted and remembered across runs.
    enum class ToldFailure : unsigned {
        /// A try that failed for a reason outside the release (a full disk); it is tried again.
        Other = 1,
        /// The release was put in place but the restart failed.
        NotRestarted = 2,
    };
    /// True the first time `failure` is asked for `version` in this run.
    [[nodiscard]] bool first_told(const std::string& version, ToldFailure failure);

    std::shared_ptr<runtime::Clock> clock_;
    UpdaterFactory make_updater_;
    std::string running_version_;

    mutable std::mutex pending_mutex_;
    std::optional<PendingUpdate> pending_;
    /// The version whose install was last tried in this run (under pending_mutex_): its retries
    /// are not announced again.
    std::optional<std::string> tried_version_;
    /// The version whose failures told_failures_ holds (ToldFailure bits), under pending_mutex_.
    std::string told_version_;
    unsigned told_failures_ = 0;
    mutable std::mutex status_mutex_;
    model::UpdateStatus status_{model::UpdateStatus::Idle{}};
    std::atomic<std::uint64_t> postponed_until_ms_{0};
    std::atomic<std::uint64_t> install_retry_after_ms_{0};
    std::atomic<bool> check_in_progress_{false};
};

}  // namespace tarvix_uploader_lib::desktop
