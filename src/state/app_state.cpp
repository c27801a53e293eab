/*
 * Implements the shared state's scan slot, activity count, path claims and live-match mark, and
 * the test that combines them to decide whether an update may install. The begin and claim
 * functions hand out move-only holds; destroying a hold, or assigning over it, undoes its effect
 * through the state or path set it keeps alive. Scans hand over through one slot, where a newer
 * scan displaces and cancels the older. The install test takes no common lock, so its answer is a
 * series of separate readings, not one snapshot.
 */
#include "state/app_state.hpp"

#include <stdexcept>

namespace tarvix_uploader_lib::state {

// ---------------------------------------------------------------------------------------------
// Scans

RunningScan& RunningScan::operator=(RunningScan&& other) noexcept {
    if (this != &other) {
        // Ends the hold's present scan first; overwriting the cancellation before that would leave
        // finish_scan nothing to match the old slot entry with.
        finish();
        app_ = std::move(other.app_);
        cancellation_ = std::move(other.cancellation_);
    }
    return *this;
}

RunningScan::~RunningScan() { finish(); }

void RunningScan::finish() noexcept {
    // A moved-from or already finished hold has a null pointer, so the slot is cleared at most
    // once per scan.
    if (app_) app_->finish_scan(cancellation_);
    app_.reset();
}

// ---------------------------------------------------------------------------------------------
// Guards

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
    if (this != &other) {
        release();
        app_ = std::move(other.app_);
    }
    return *this;
}

ActivityGuard::~ActivityGuard() { release(); }

void ActivityGuard::release() noexcept {
    if (app_) app_->end_activity();
    app_.reset();
}

PathClaim& PathClaim::operator=(PathClaim&& other) noexcept {
    if (this != &other) {
        // Must run while key_ still names the old path, or that path would stay claimed.
        release();
        set_ = std::move(other.set_);
        key_ = std::move(other.key_);
    }
    return *this;
}

PathClaim::~PathClaim() { release(); }

void PathClaim::release() noexcept {
    if (set_) set_->release(key_);
    set_.reset();
}

std::optional<PathClaim> PathSet::try_claim(std::shared_ptr<PathSet> set, const std::filesystem::path& path) {
    std::string key = path.native();
    {
        std::lock_guard lock(set->mutex_);
        // The insert both tests and claims under one lock, so of two callers with the same path
        // just one gets the claim.
        if (!set->paths_.insert(key).second) return std::nullopt;
    }
    return PathClaim(std::move(set), std::move(key));
}

bool PathSet::contains(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(path.native()) != 0;
}

bool PathSet::empty() const {
    std::lock_guard lock(mutex_);
    return paths_.empty();
}

std::size_t PathSet::size() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
}

void PathSet::release(const std::string& key) noexcept {
    std::lock_guard lock(mutex_);
    paths_.erase(key);
}

// ---------------------------------------------------------------------------------------------
// The state

AppState::AppState(PipelineParts parts)
    : parts_(std::move(parts)),
      in_flight_(std::make_shared<PathSet>()),
      storm_save_claims_(std::make_shared<PathSet>()) {}

AppState::~AppState() = default;

std::shared_ptr<AppState> AppState::create(PipelineParts parts) {
    if (!parts.link || !parts.activity) throw std::invalid_argument("AppState needs the pipeline link and the activity clock");
    // Counts the start as activity, so the quiet period runs from here and not from 0, which would
    // look long over.
    parts.activity->stamp();
    return std::shared_ptr<AppState>(new AppState(std::move(parts)));
}

ActivityGuard AppState::begin_activity() {
    busy_.fetch_add(1);
    parts_.activity->stamp();
    return ActivityGuard(shared_from_this());
}

void AppState::end_activity() noexcept {
    busy_.fetch_sub(1);
    parts_.activity->stamp();
}

RunningScan AppState::begin_scan() {
    ScanCancellation fresh;
    std::optional<ScanCancellation> previous;
    {
        std::lock_guard lock(scan_mutex_);
        previous = std::exchange(scan_cancel_, fresh);
    }
    // Cancelled after the lock is released, because request_stop runs registered stop callbacks on
    // this thread, and one that asked for the current scan would deadlock.
    if (previous) previous->cancel();
    return RunningScan(shared_from_this(), std::move(fresh));
}

bool AppState::cancel_scan() {
    std::optional<ScanCancellation> taken;
    {
        std::lock_guard lock(scan_mutex_);
        taken = std::exchange(scan_cancel_, std::nullopt);
    }
    return taken && taken->cancel();
}

std::optional<ScanCancellation> AppState::current_scan() const {
    std::lock_guard lock(scan_mutex_);
    return scan_cancel_;
}

void AppState::finish_scan(const ScanCancellation& scan) noexcept {
    // Declared before the lock so that it is destroyed after the unlock, keeping the release of
    // the scan's shared data outside the mutex.
    std::optional<ScanCancellation> taken;
    std::lock_guard lock(scan_mutex_);
    // The comparison keeps a late-ending older scan from emptying a slot that a newer one has
    // taken.
    if (scan_cancel_ && *scan_cancel_ == scan) taken = std::exchange(scan_cancel_, std::nullopt);
}

void AppState::mark_live_match() {
    const std::uint64_t now = now_ms();
    live_match_ms_.store(now);
    parts_.activity->store(now);
}

std::optional<model::ActiveLobby> AppState::end_live_match(bool stamp_activity) {
    // The exchange lets one caller alone see the non-zero mark, so a match's end is stamped once
    // even if two calls race.
    const std::uint64_t previous = live_match_ms_.exchange(0);
    if (stamp_activity && previous != 0) parts_.activity->stamp();
    return active_lobby.with([](std::optional<model::ActiveLobby>& lobby) -> std::optional<model::ActiveLobby> {
        if (!lobby || lobby->source != "live") return std::nullopt;
        lobby->source = "replay";
        return lobby;
    });
}

std::optional<InstallBlocker> AppState::update_install_blocker(std::chrono::nanoseconds quiet_period,
                                                               std::uint64_t now_ms) const {
    using Kind = InstallBlocker::Kind;
    if (busy_.load() != 0) return InstallBlocker{Kind::ScanActive};
    if (parts_.link->queued_jobs() != 0) return InstallBlocker{Kind::UploadsActive};
    if (!parts_.link->uploads_idle()) return InstallBlocker{Kind::UploadsActive};
    if (!in_flight_->empty()) return InstallBlocker{Kind::UploadsActive};
    if (state::live_match_active(live_match_ms_.load(), now_ms)) return InstallBlocker{Kind::LiveMatchActive};
    const std::uint64_t last = parts_.activity->last_activity_ms();
    // A stamp later than now_ms counts as 0 elapsed instead of wrapping round to a huge value.
    const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
    const auto quiet_ns = quiet_period.count() > 0 ? static_cast<std::uint64_t>(quiet_period.count()) : 0;
    const std::uint64_t quiet = quiet_ns / 1'000'000;
    if (quiet <= elapsed) return std::nullopt;
    // Rounds up to whole seconds: a 60,000 ms period with 58,500 ms elapsed leaves 1,500, and
    // 2,499 / 1000 gives 2. The test above guarantees at least 1 ms left, so the result is never
    // 0.
    return InstallBlocker{Kind::QuietPeriod, (quiet - elapsed + 999) / 1000};
}

bool AppState::set_toon_limit_exceeded(std::optional<model::ToonLimitExceeded> breach) {
    return toon_limit_.with([&](std::optional<model::ToonLimitExceeded>& stored) {
        // Compared and written under the same lock, so callers storing the same new value at once
        // get true just once.
        if (stored == breach) return false;
        stored = std::move(breach);
        return true;
    });
}

bool AppState::set_unselected_folders(std::optional<std::uint64_t> count) {
    return unselected_folders_.with([&](std::optional<std::uint64_t>& stored) {
        if (stored == count) return false;
        stored = count;
        return true;
    });
}

std::optional<InFlightGuard> AppState::claim_in_flight(const std::filesystem::path& path) {
    return PathSet::try_claim(in_flight_, path);
}

std::optional<PathClaimGuard> AppState::claim_storm_save(const std::filesystem::path& path) {
    return PathSet::try_claim(storm_save_claims_, path);
}

}  // namespace tarvix_uploader_lib::state
