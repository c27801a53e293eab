/*
 * Drives an update from check to restart and publishes each step as a status event. A check asks
 * the updater for a release, downloads it and keeps the bytes as the pending update, which makes
 * the status Ready; an install takes them out, hands them to a new updater and asks the host to
 * restart. The status and the pending update each have their own mutex, while the postponement and
 * the back-off are atomics. Host calls and events happen with neither mutex held. A failed check
 * leaves an update that was already Ready in place.
 */
#include "desktop/update_manager.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";
constexpr std::uint64_t kHourMs = 3'600'000;

using Status = model::UpdateStatus;
using Reason = model::UpdateWaitReason;

// Compares before adding, as the sum itself would wrap: with b = 10 and a 5 below the maximum, a
// is greater than max - 10, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

/// Clears the single-flight flag on every way out of a run, exceptions included.
class InProgressReset {
public:
    // Takes a flag that the caller has already set; it only does the clearing. It must therefore
    // be created after the exchange that won the run, or it would clear another run's flag.
    explicit InProgressReset(std::atomic<bool>& flag) : flag_(flag) {}
    ~InProgressReset() { flag_.store(false); }
    InProgressReset(const InProgressReset&) = delete;
    InProgressReset& operator=(const InProgressReset&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

// Takes the name from the JSON form, so it cannot differ from the tag sent in status events. A
// form without the tag gives an empty string.
std::string wait_reason_name(const Reason& reason) {
    const json::Value v = model::to_json(reason);
    const json::Value* tag = v.find("reason");
    return tag != nullptr ? tag->string() : std::string();
}

UpdateManager::UpdateManager(std::shared_ptr<runtime::Clock> clock, UpdaterFactory make_updater,
                             std::string running_version)
    : clock_(std::move(clock)), make_updater_(std::move(make_updater)), running_version_(std::move(running_version)) {}

Status UpdateManager::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

// Stores under the lock but emits after releasing it, so a listener that asks for the status
// during the event does not meet a held mutex.
void UpdateManager::set_status(UpdateHost& host, Status status) {
    {
        std::lock_guard lock(status_mutex_);
        status_ = status;
    }
    host.emit(kUpdateStatusEvent, model::to_json(status));
}

// The first reason that applies wins: dry run, postponement, game, then the host's blocker. A
// postponed update with a game running thus reports the postponement. The game test's result is
// passed in because that test may block and callers run it beforehand.
Reason UpdateManager::wait_reason(const UpdateHost& host, bool game_running) const {
    const std::uint64_t postponed = postponed_until_ms_.load();
    const std::uint64_t now = clock_->now_ms();
    if (host.dry_run()) return Reason{Reason::DryRun{}};
    if (now < postponed) return Reason{Reason::Postponed{postponed}};
    if (game_running) return Reason{Reason::GameRunning{}};
    if (auto blocker = host.install_blocker(kInstallQuietPeriod, now)) {
        switch (blocker->kind) {
            case state::InstallBlocker::Kind::ScanActive: return Reason{Reason::ScanActive{}};
            case state::InstallBlocker::Kind::UploadsActive: return Reason{Reason::UploadsActive{}};
            case state::InstallBlocker::Kind::LiveMatchActive: return Reason{Reason::LiveMatchActive{}};
            case state::InstallBlocker::Kind::QuietPeriod: return Reason{Reason::QuietPeriod{blocker->remaining_secs}};
        }
    }
    return Reason{Reason::ReadyToInstall{}};
}

// Works on a copy: the stored status keeps its old reason and no event is sent. A status that is
// no longer Ready is returned unchanged.
Status UpdateManager::ready_with_reason(const UpdateHost& host, bool game_running) const {
    Status copy = status();
    auto* ready = std::get_if<Status::Ready>(&copy.value);
    if (ready == nullptr) return copy;
    return Status{Status::Ready{ready->version, wait_reason(host, game_running)}};
}

// Changes the reason only while the status is Ready, testing and writing under one lock so that a
// status set meanwhile is not overwritten. An equal reason sends no event, so this can be called
// repeatedly.
void UpdateManager::set_wait_reason(UpdateHost& host, const Reason& reason) {
    Status copy;
    {
        std::lock_guard lock(status_mutex_);
        auto* ready = std::get_if<Status::Ready>(&status_.value);
        if (ready == nullptr) return;
        // Equality covers the tag and, for the postponement and the quiet period, their value.
        if (ready->waiting_on && *ready->waiting_on == reason) return;
        ready->waiting_on = reason;
        copy = status_;
    }
    host.emit(kUpdateStatusEvent, model::to_json(copy));
}

// Tests only the status and the two times; dry run, game and blockers are left to wait_reason.
// Both limits are exclusive: at exactly the end of a postponement the install is due, which
// matches the comparison in wait_reason.
bool UpdateManager::install_due() const {
    if (!std::holds_alternative<Status::Ready>(status().value)) return false;
    if (clock_->now_ms() < postponed_until_ms_.load()) return false;
    return clock_->now_ms() >= install_retry_after_ms_.load();
}

bool UpdateManager::has_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

Status UpdateManager::get_update_status(UpdateHost& host) const {
    // The game test runs only for a Ready status, the one case that needs it.
    if (!std::holds_alternative<Status::Ready>(status().value)) return status();
    return ready_with_reason(host, host.game_running());
}

Status UpdateManager::ready_now(UpdateHost& host, std::string version) {
    const bool game = host.game_running();
    return Status{Status::Ready{std::move(version), wait_reason(host, game)}};
}

Result<Status> UpdateManager::run_body(UpdateHost& host, const std::optional<std::string>& ready_version,
                                       std::stop_token stop) {
    // With an update already Ready the status stays so during the check, and the user does not see
    // it vanish on each refresh.
    if (!ready_version) set_status(host, Status{Status::Checking{}});
    const std::string current = running_version_;

    auto built = make_updater_();
    if (!built) return Failure{built.error()};
    const std::shared_ptr<Updater> updater = built.value();

    auto checked = updater->check(stop);
    if (!checked) return Failure{checked.error()};
    std::optional<UpdateRelease> offered = std::move(checked).value();

    if (!offered) {
        // The pending update is tested again because an install may have taken it while the
        // endpoints were asked.
        if (ready_version && has_pending()) return ready_now(host, *ready_version);
        return Status{Status::UpToDate{current}};
    }
    // Copied, because `offered` is moved into the pending update below while the version is still
    // needed for the result.
    const std::string version = offered->version;
    if (ready_version && version == *ready_version && has_pending()) return ready_now(host, version);

    // A release that proved unable to run here stays refused; only another version is fetched.
    if (const auto refused = host.refused_release(); refused && *refused == version) {
        return Failure{fmt::format("Update v{} does not run on this system, so it is not downloaded again; waiting "
                                   "for a newer release.",
                                   version)};
    }
    // A release that could never be put in place is not worth downloading.
    if (auto blocked = updater->install_blocked()) return Failure{*blocked};

    // An older pending update stays in place until the new download has succeeded. If 1.2.0 is
    // pending and fetching 1.3.0 fails, check_and_download returns to Ready with 1.2.0.
    set_status(host, Status{Status::Downloading{version}});
    auto bytes = updater->download(*offered, stop);
    if (!bytes) return Failure{bytes.error()};
    logging::info(kTarget, "Downloaded update v{} ({} bytes); {}", version, bytes.value().size(),
                  host.dry_run() ? "not installed in a dry run" : "will install when idle");
    {
        std::lock_guard lock(pending_mutex_);
        pending_ = PendingUpdate{std::move(*offered), std::move(bytes).value()};
    }
    // The back-off belonged to earlier install tries; new bytes may be tried at once. A
    // postponement by the user still holds.
    install_retry_after_ms_.store(0);
    return ready_now(host, version);
}

// Only one run goes at a time: a second caller gets the current status at once and does not wait.
// The Ready version is read before the run, since the run itself may change the status to
// Downloading.
Result<Status> UpdateManager::check_and_download(UpdateHost& host, std::stop_token stop) {
    std::optional<std::string> ready_version;
    const Status at_start = status();
    if (const auto* ready = std::get_if<Status::Ready>(&at_start.value)) ready_version = ready->version;

    if (check_in_progress_.exchange(true)) return status();
    Result<Status> outcome = Failure{""};
    {
        InProgressReset reset(check_in_progress_);
        try {
            outcome = run_body(host, ready_version, stop);
        } catch (const std::exception& e) {
            // An exception is turned into a plain failure, so it also takes the path below that
            // keeps a ready update.
            outcome = Failure{e.what()};
        }
    }
    if (outcome) {
        set_status(host, outcome.value());
        return outcome;
    }
    if (ready_version && has_pending()) {
        logging::debug(kTarget, "Update refresh check failed while pending update is ready: {}", outcome.error());
        Status ready = ready_now(host, *ready_version);
        set_status(host, ready);
        return ready;
    }
    set_status(host, Status{Status::Error{outcome.error()}});
    return outcome;
}

Result<model::UpdateCheckResponse> UpdateManager::check_for_updates(UpdateHost& host, std::stop_token stop) {
    auto run = check_and_download(host, stop);
    if (!run) return Failure{run.error()};
    return model::UpdateCheckResponse{running_version_, std::move(run).value()};
}

// Takes the pending update, tries it and sorts the outcome. Success ends in the host's restart; a
// refused release is dropped and remembered; any other install failure puts the bytes back for a
// later try. The dry-run test comes first, so a dry run leaves the pending update and the
// postponement untouched.
Result<Done> UpdateManager::install_pending(UpdateHost& host) {
    // A dry run may check and download (the status says it waits on the dry run), but it must
    // never replace an installed executable.
    if (host.dry_run()) {
        logging::info(kTarget, "Not installing the downloaded update: this is a dry run");
        return Failure{std::string(kNoInstallInDryRun)};
    }
    // Any attempt, even with nothing pending, ends a postponement and a back-off.
    postponed_until_ms_.exchange(0);
    install_retry_after_ms_.exchange(0);
    std::optional<PendingUpdate> update;
    bool retry = false;
    {
        std::lock_guard lock(pending_mutex_);
        // Swapping it out under the lock gives the update to one caller; a second install at the
        // same time finds nothing pending.
        update.swap(pending_);
        if (update) {
            retry = tried_version_ == update->release.version;
            tried_version_ = update->release.version;
        }
    }
    if (!update) return Failure{std::string(kNothingPending)};
    const std::string version = update->release.version;
    set_status(host, Status{Status::Installing{version}});
    // The user hears of a version once: its first try said so, also when that try was made
    // before a restart and timed out (its count is kept).
    const bool announce = !retry && host.timed_out_tries(version) == 0;
    if (announce && host.notifications_enabled()) {
        (void)host.notify(kProductName, fmt::format("Updating to v{}. The uploader will restart automatically.", version));
    }
    logging::info(kTarget, "Installing update v{}", version);

    InstallResult installed = Failure{""};
    try {
        auto updater = make_updater_();
        installed = updater ? updater.value()->install(*update) : InstallResult(Failure{updater.error()});
    } catch (const std::exception& e) {
        installed = Failure{e.what()};
    }
    if (installed) {
        auto restarted = host.restart();
        if (restarted) return Done{};
        // The new release is in place; only the restart is missing, so nothing goes back.
        const std::string message =
            fmt::format("Update v{} was installed but the uploader could not restart: {}. Restart it to finish.",
                        version, restarted.error());
        set_status(host, Status{Status::Error{message}});
        if (first_told(version, ToldFailure::NotRestarted) && host.notifications_enabled()) {
            (void)host.notify(kProductName, message);
        }
        return Failure{message};
    }
    bool refused = installed.release_refused();
    std::string message = installed.error();
    // The user was told the uploader restarts; a try that did not must not leave that standing,
    // nor be told again each time it is retried. The first time-out of a version is told (later
    // ones only repeat it), a refusal is told, once per version as it is never tried again, and so
    // is the first of the other failures (a full disk; the idle installer tries again later).
    bool tell = refused;
    // first_told marks the failure as told, so it is asked only for this verdict; time-outs go by
    // the persisted count, which also holds across restarts.
    if (installed.verdict() == ReleaseVerdict::None) tell = first_told(version, ToldFailure::Other);
    if (installed.verdict() == ReleaseVerdict::TimedOut) {
        const unsigned tries = host.count_timed_out_try(version);
        tell = tries == 1;
        if (tries >= kTimedOutTriesBeforeRefusal) {
            refused = true;
            tell = true;
            message = fmt::format("Update v{} did not answer when tried before installing it, {} times. It was not "
                                  "installed and will not be downloaded again.",
                                  version, tries);
        }
    }
    if (refused) {
        // Trying it again could only fail again: it is dropped and its version remembered.
        logging::info(kTarget, "Update v{} will not be downloaded again", version);
        host.remember_refused_release(version);
    } else {
        std::lock_guard lock(pending_mutex_);
        pending_ = std::move(update);
    }
    set_status(host, Status{Status::Error{message}});
    if (tell && host.notifications_enabled()) (void)host.notify(kProductName, message);
    return Failure{message};
}

// Answers true once per version and kind of failure, keeping the kinds as bits in one mask. Only
// the latest version is remembered, so a new one starts with an empty mask. It locks
// pending_mutex_ itself and is called outside that lock.
bool UpdateManager::first_told(const std::string& version, ToldFailure failure) {
    const auto bit = static_cast<unsigned>(failure);
    std::lock_guard lock(pending_mutex_);
    if (told_version_ != version) {
        told_version_ = version;
        told_failures_ = 0;
    }
    if ((told_failures_ & bit) != 0) return false;
    told_failures_ |= bit;
    return true;
}

std::uint64_t UpdateManager::postpone(UpdateHost& host, std::optional<std::uint32_t> hours) {
    const std::uint64_t now = clock_->now_ms();
    const std::uint32_t h = hours.value_or(24);
    // No value means 24 hours, 0 means one hour, and anything above 168 is cut to a week: 200
    // gives 168 * 3,600,000 = 604,800,000 ms. The product is computed in 64 bits, as it can exceed
    // 32.
    const std::uint64_t length = h == 0 ? kHourMs : std::min<std::uint64_t>(h, 168) * kHourMs;
    const std::uint64_t end = saturating_add(now, length);
    postponed_until_ms_.exchange(end);
    host.emit(kUpdatePostponedEvent, json::Value(end));
    // Shows the new end at once when an update is Ready; in any other status only the postponed
    // event is sent. A later call replaces the end, even with an earlier one.
    set_wait_reason(host, Reason{Reason::Postponed{end}});
    return end;
}

}  // namespace tarvix_uploader_lib::desktop
