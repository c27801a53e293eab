#include "watcher/handoff.hpp"

#include <utility>

#include "logging.hpp"
#include "pipeline/context.hpp"
#include "pipeline/worker.hpp"
#include "runtime/blocking.hpp"
#include "state/app_handle.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"
#include "lobby/scout.hpp"
#include "watcher/events.hpp"
#include "watcher/file_kinds.hpp"

namespace tarvix_uploader_lib::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::watcher";

/// The history entry of a replay that never settled; nothing is recorded for it.
model::UploadResult still_changing_result(const fs::path& path, util::SysTime now) {
    model::UploadResult result;
    result.id = util::uuid_v4_string();
    result.file_name = pipeline::file_name_of(path);
    result.tarvix_status = model::UploadStatus::error(still_changing_message());
    result.uploaded_at = now;
    result.batch_mode = false;
    return result;
}

}  // namespace

std::string still_changing_message() {
    return fmt::format("File was still being written after {}s; it will be retried on the next scan.",
                       kStabilityReadings * kStabilityPause.count());
}

std::optional<StabilityOutcome> StabilityWait::take(std::optional<std::uint64_t> length) {
    ++readings_;
    if (!length) return StabilityOutcome{StabilityKind::Gone, 0};
    if (*length > 0 && last_ == length) {
        if (++unchanged_ >= kStableRepeats) return StabilityOutcome{StabilityKind::Stable, *length};
    } else {
        unchanged_ = 0;
    }
    last_ = length;
    if (readings_ >= kStabilityReadings) return StabilityOutcome{StabilityKind::StillChanging, 0};
    return std::nullopt;
}

SubmitUpload submit_to_upload_worker(std::shared_ptr<pipeline::UploadWorkerHandle> worker) {
    return [worker = std::move(worker)](const fs::path& path) -> HandoffReply {
        if (!worker) return {};
        return pipeline::enqueue_upload(*worker, pipeline::UploadJob{path, std::nullopt, std::nullopt}, true);
    };
}

/// One claimed replay on its way through the hand-off.
struct ReplayHandoffs::Entry {
    enum class Step : std::uint8_t {
        /// Reading the length once a second until it settles.
        Settling,
        /// Waiting for the upload's reply.
        Uploading,
        /// Waiting 60 s before an unreadable replay is tried again.
        WaitingToRetry,
        /// Waiting for the reply of the one retry.
        Retrying,
        /// Holding the claim 3 s past the outcome.
        Holding,
        Ended,
    };

    state::InFlightGuard claim;
    fs::path path;
    Step step = Step::Settling;
    StabilityWait stability;
    /// When the next reading, the retry or the end of the hold is due.
    SteadyTime due;
    std::optional<HandoffReply> reply;
    /// The unreadable replay's hash, for the retry.
    std::string file_hash;

    [[nodiscard]] bool waits_for_time() const {
        return step == Step::Settling || step == Step::WaitingToRetry || step == Step::Holding;
    }
    [[nodiscard]] bool is_due(SteadyTime now, Step at) const { return step == at && due <= now; }
};

std::shared_ptr<ReplayHandoffs> ReplayHandoffs::create(HandoffServices services) {
    return std::shared_ptr<ReplayHandoffs>(new ReplayHandoffs(std::move(services)));
}

ReplayHandoffs::ReplayHandoffs(HandoffServices services) : services_(std::move(services)) {}

ReplayHandoffs::~ReplayHandoffs() = default;

std::size_t ReplayHandoffs::pending() const { return pending_.load(); }

void ReplayHandoffs::hand_off(state::InFlightGuard claim, const fs::path& path) {
    runtime::Runtime& rt = *services_.runtime;
    auto entry = std::make_unique<Entry>(Entry{std::move(claim), path});
    entry->due = rt.clock().steady_now() + kStabilityPause;
    std::unique_lock lock(mutex_);
    if (ended_) return;  // the runtime has shut down: the claim goes with the entry
    incoming_.push_back(std::move(entry));
    ++pending_;
    if (running_) {
        lock.unlock();
        wake();
        return;
    }
    // The loop starts with the first hand-off and runs until the runtime shuts down.
    running_ = true;
    lock.unlock();
    try {
        const runtime::TaskHandle loop =
            rt.spawn("replay-handoffs", [self = shared_from_this()](runtime::CancellationToken stop) { self->run(stop); });
        if (loop.finished()) {
            // Not started: the runtime is shutting down, and nothing would release the claims.
            std::vector<std::unique_ptr<Entry>> dropped;
            lock.lock();
            ended_ = true;
            dropped.swap(incoming_);
            pending_ -= dropped.size();
            lock.unlock();
        }
    } catch (const std::exception& e) {
        // The hand-offs keep their claims and wait for the next one to start the loop; the
        // notifier's thread that called must not end over it.
        lock.lock();
        running_ = false;
        logging::error(kLogTarget, "Could not start the hand-off of new replays ({} waiting): {}", incoming_.size(),
                       e.what());
    }
}

void ReplayHandoffs::wake() {
    std::lock_guard lock(mutex_);
    wake_pending_ = true;
    if (sleep_) sleep_->request_stop();
    woken_.notify_all();
}

void ReplayHandoffs::run(const runtime::CancellationToken& stop) {
    runtime::Clock& clock = services_.runtime->clock();
    while (!stop.stop_requested()) {
        const std::optional<SteadyTime> due = pass(stop);
        std::unique_lock lock(mutex_);
        if (std::exchange(wake_pending_, false) || stop.stop_requested()) continue;
        if (!due) {
            // Nothing waits for a time: sleep until a hand-off comes or a reply arrives.
            woken_.wait(lock, stop, [this] { return wake_pending_; });
            wake_pending_ = false;
            continue;
        }
        std::stop_source sleep;
        sleep_ = sleep;
        lock.unlock();
        {
            const std::stop_callback forward(stop, [sleep]() mutable { sleep.request_stop(); });
            (void)clock.sleep_until(*due, sleep.get_token());
        }
        lock.lock();
        sleep_.reset();
        wake_pending_ = false;  // what woke it is seen by the next pass
    }
    // Shutdown: every claim still held is released with its hand-off.
    std::vector<std::unique_ptr<Entry>> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(incoming_);
    }
    pending_ -= dropped.size() + entries_.size();
    entries_.clear();
}

std::optional<ReplayHandoffs::SteadyTime> ReplayHandoffs::pass(const runtime::CancellationToken& stop) {
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : incoming_) entries_.push_back(std::move(entry));
        incoming_.clear();
    }
    runtime::Clock& clock = services_.runtime->clock();
    const SteadyTime now = clock.steady_now();
    take_readings(stop, now);
    for (auto& entry : entries_) {
        if (stop.stop_requested()) return std::nullopt;
        const bool waiting = entry->step == Entry::Step::Uploading || entry->step == Entry::Step::Retrying;
        if (waiting && entry->reply->ready()) answered(*entry, now);
        if (entry->is_due(now, Entry::Step::WaitingToRetry)) retry_unreadable(*entry, stop, now);
        if (entry->is_due(now, Entry::Step::Holding)) entry->step = Entry::Step::Ended;
    }
    const auto ended = std::erase_if(entries_, [](const auto& e) { return e->step == Entry::Step::Ended; });
    pending_ -= ended;

    std::optional<SteadyTime> next;
    for (const auto& entry : entries_) {
        if (entry->waits_for_time() && (!next || entry->due < *next)) next = entry->due;
    }
    return next;
}

void ReplayHandoffs::take_readings(const runtime::CancellationToken& stop, SteadyTime now) {
    std::vector<Entry*> due;
    std::vector<fs::path> paths;
    for (auto& entry : entries_) {
        if (!entry->is_due(now, Entry::Step::Settling)) continue;
        due.push_back(entry.get());
        paths.push_back(entry->path);
    }
    if (due.empty()) return;
    // Every due file's length in one job: a stat each, so thousands take a few milliseconds.
    auto lengths = runtime::run_blocking(
        *services_.runtime,
        [paths = std::move(paths)] {
            std::vector<std::optional<std::uint64_t>> out;
            out.reserve(paths.size());
            for (const fs::path& path : paths) {
                const std::optional<RegularFile> file = regular_file_state(path);
                out.push_back(file ? std::optional(file->size) : std::nullopt);
            }
            return out;
        },
        stop);
    if (stop.stop_requested()) return;
    if (!lengths) {
        // No blocking thread could be had: these readings are taken a second later.
        logging::error(kLogTarget, "Could not read the length of {} new replays; trying again in {} s", due.size(),
                       kStabilityPause.count());
        for (Entry* entry : due) entry->due = now + kStabilityPause;
        return;
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
        Entry& entry = *due[i];
        if (const std::optional<StabilityOutcome> outcome = entry.stability.take((*lengths)[i])) {
            settled(entry, *outcome);
        } else {
            entry.due = now + kStabilityPause;
        }
    }
}

void ReplayHandoffs::settled(Entry& entry, StabilityOutcome outcome) {
    state::AppHandle& app = *services_.app;
    runtime::Clock& clock = services_.runtime->clock();
    switch (outcome.kind) {
        case StabilityKind::Gone:
            entry.step = Entry::Step::Ended;
            return;
        case StabilityKind::StillChanging:
            logging::warn(kLogTarget, "Replay {} still changing after {}s; leaving it for the next scan",
                          entry.path.string(), kStabilityReadings * kStabilityPause.count());
            app.emit(kUploadError, model::to_json(still_changing_result(entry.path, clock.now())));
            entry.step = Entry::Step::Ended;
            return;
        case StabilityKind::Stable:
            break;
    }
    const model::ReplayDetectedPayload detected{util::uuid_v4_string(), util::utf8_lossy(entry.path.native()),
                                                pipeline::file_name_of(entry.path), outcome.length, clock.now()};
    app.emit(kReplayDetected, model::to_json(detected));
    entry.step = Entry::Step::Uploading;
    await(entry, services_.submit_upload(entry.path));
}

void ReplayHandoffs::await(Entry& entry, HandoffReply reply) {
    entry.reply = std::move(reply);
    entry.reply->when_ready([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->wake();
    });
}

void ReplayHandoffs::answered(Entry& entry, SteadyTime now) {
    const std::optional<model::UploadResult> result = entry.reply->wait();
    entry.reply.reset();
    entry.due = now + kClaimHold;
    if (entry.step == Entry::Step::Retrying) {
        // Whatever the retry answered ends the matter.
        entry.step = Entry::Step::Holding;
        return;
    }
    // The replay's arrival means the match is over, whether or not the upload answered.
    state::AppHandle& app = *services_.app;
    if (const std::optional<model::ActiveLobby> ended = app.app_state().end_live_match(true)) {
        app.emit(lobby::kLobbyUpdated, model::to_json(*ended));
    }
    if (result && result->tarvix_status.kind() == model::UploadStatusKind::Unreadable) {
        entry.step = Entry::Step::WaitingToRetry;
        entry.file_hash = result->file_hash;
        entry.due = now + kUnreadableRetryDelay;
        return;
    }
    entry.step = Entry::Step::Holding;
}

void ReplayHandoffs::retry_unreadable(Entry& entry, const runtime::CancellationToken& stop, SteadyTime now) {
    const auto forgotten = runtime::run_blocking(
        *services_.runtime, [ledger = services_.ledger, hash = entry.file_hash] { return ledger->forget_unreadable(hash); },
        stop);
    if (forgotten && forgotten->ok() && forgotten->value()) {
        logging::info(kLogTarget, "Retrying unreadable replay {}", entry.path.string());
        entry.step = Entry::Step::Retrying;
        await(entry, services_.submit_upload(entry.path));
        return;
    }
    entry.step = Entry::Step::Holding;
    entry.due = now + kClaimHold;
}

}  // namespace tarvix_uploader_lib::watcher
