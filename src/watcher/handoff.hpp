#pragma once
/// The hand-off of a newly detected replay: the step between a `.StormReplay` file appearing in
/// the replay folder and the upload pipeline. The game may still be writing the file, so the task
/// first waits until its length stops changing; then it announces the replay, puts it on the upload
/// worker's priority queue, waits for the outcome, ends the live match (a replay means the match is
/// over), gives a replay the pipeline found unreadable one more try, and finally releases the
/// watcher's claim on the path. It does no hashing, parsing or uploading itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "model/upload.hpp"
#include "pipeline/reply.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace tarvix_uploader_lib::pipeline {
class UploadWorkerHandle;
}
namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::watcher {

/// Length readings of the stability wait, one after each pause.
inline constexpr int kStabilityReadings = 30;
inline constexpr std::chrono::seconds kStabilityPause{1};
/// Unchanged non-zero readings after the first that make a length stable (three equal in all).
inline constexpr int kStableRepeats = 2;
/// Wait before a replay the pipeline found unreadable is tried again.
inline constexpr std::chrono::seconds kUnreadableRetryDelay{60};
/// How long the claim on a path outlives the upload's outcome.
inline constexpr std::chrono::seconds kClaimHold{3};

/// How the stability wait ended.
enum class StabilityKind : std::uint8_t {
    /// Three readings in a row gave the same non-zero length.
    Stable,
    /// The metadata could not be read, or the path is no regular file (a link is never followed).
    Gone,
    /// No stable length within the 30 readings.
    StillChanging,
};

struct StabilityOutcome {
    StabilityKind kind = StabilityKind::Gone;
    /// The stable length in bytes (Stable only).
    std::uint64_t length = 0;

    friend bool operator==(const StabilityOutcome&, const StabilityOutcome&) = default;
};

/// The stability wait, one reading at a time: Stable once a non-zero length was read three times
/// in a row; Gone at the first failed reading; StillChanging after the 30th reading.
class StabilityWait {
public:
    /// Takes one reading (nothing: the file is gone or no regular file); the outcome once decided.
    [[nodiscard]] std::optional<StabilityOutcome> take(std::optional<std::uint64_t> length);

private:
    std::optional<std::uint64_t> last_;
    int unchanged_ = 0;
    int readings_ = 0;
};

/// The reply to one replay put on the upload worker's priority queue: the job's result, or none
/// when the worker has stopped or dropped the job.
using HandoffReply = pipeline::OneShotReceiver<model::UploadResult>;

/// Puts one replay on the upload worker's priority queue without waiting for it.
using SubmitUpload = std::function<HandoffReply(const std::filesystem::path& path)>;

/// The program's upload worker as the hand-off uses it: a job that carries only the path, on the
/// priority queue.
[[nodiscard]] SubmitUpload submit_to_upload_worker(std::shared_ptr<pipeline::UploadWorkerHandle> worker);

/// What the hand-off works with. The runtime outlives every task it runs.
struct HandoffServices {
    std::shared_ptr<state::AppHandle> app;
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<ledger::Ledger> ledger;
    SubmitUpload submit_upload;
};

/// The error text of a replay that never settled.
[[nodiscard]] std::string still_changing_message();

/// Every claimed replay's hand-off: the stability wait, then nothing (gone), a warning and an
/// "upload-error" (still changing), or "replay-detected", the upload on the priority queue, the end
/// of the live match, the one retry of an unreadable replay and the 3 s hold; the claim is
/// released as its hand-off ends, also when the runtime's shutdown ends it early.
///
/// Mostly the hand-offs wait (for a length to settle, for a reply, for a retry), so they share one
/// task, the "replay-handoffs" loop: it sleeps until the next hand-off is due or a reply arrives,
/// reads the length of every due file in one job of the blocking pool, and moves each hand-off on.
/// A burst of thousands of replays costs that one thread and a blocking one.
class ReplayHandoffs : public std::enable_shared_from_this<ReplayHandoffs> {
public:
    [[nodiscard]] static std::shared_ptr<ReplayHandoffs> create(HandoffServices services);
    ~ReplayHandoffs();
    ReplayHandoffs(const ReplayHandoffs&) = delete;
    ReplayHandoffs& operator=(const ReplayHandoffs&) = delete;

    /// Starts the hand-off of the replay `claim` holds; its first reading is 1 s from now. Never
    /// throws for want of a thread: when the loop cannot start, that is logged and the hand-off
    /// waits (claim held) until the next one starts it. After shutdown the claim is released.
    void hand_off(state::InFlightGuard claim, const std::filesystem::path& path);

    /// Hand-offs not ended yet.
    [[nodiscard]] std::size_t pending() const;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct Entry;
    explicit ReplayHandoffs(HandoffServices services);

    void run(const runtime::CancellationToken& stop);
    /// Moves every due hand-off on; the time the next one is due, if any waits for a time.
    std::optional<SteadyTime> pass(const runtime::CancellationToken& stop);
    /// Reads the length of every file due for a reading, in one job of the blocking pool.
    void take_readings(const runtime::CancellationToken& stop, SteadyTime now);
    void settled(Entry& entry, StabilityOutcome outcome);
    void answered(Entry& entry, SteadyTime now);
    void retry_unreadable(Entry& entry, const runtime::CancellationToken& stop, SteadyTime now);
    void await(Entry& entry, HandoffReply reply);
    /// Wakes the loop before its next due time.
    void wake();

    const HandoffServices services_;
    mutable std::mutex mutex_;
    std::condition_variable_any woken_;
    bool wake_pending_ = false;
    std::optional<std::stop_source> sleep_;  // cuts the loop's clock sleep short
    bool running_ = false;
    bool ended_ = false;
    std::vector<std::unique_ptr<Entry>> incoming_;
    std::atomic<std::size_t> pending_{0};
    /// Owned by the loop alone.
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace tarvix_uploader_lib::watcher
