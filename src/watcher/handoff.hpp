#pragma once
/// The hand-off of a newly detected replay: the step between a `.StormReplay` file appearing in
/// the replay folder and the upload pipeline. The game may still be writing the file, so the task
/// first waits until its length stops changing; then it announces the replay, puts it on the upload
/// worker's priority queue, waits for the outcome, ends the live match (a replay means the match is
/// over), gives a replay the pipeline found unreadable one more try, and finally releases the
/// watcher's claim on the path. It does no hashing, parsing or uploading itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ledger/ledger.hpp"
#include "model/upload.hpp"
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

/// One length reading: the file's length now, or nothing when it is gone.
using LengthReading = std::function<std::optional<std::uint64_t>()>;

/// Up to 30 times: pause 1 s on `clock`, then read. Stable once a non-zero length was read three
/// times in a row; Gone at the first failed reading; StillChanging after the 30th reading.
/// Nothing when `stop` cut a pause or a reading short.
[[nodiscard]] std::optional<StabilityOutcome> wait_until_stable(runtime::Clock& clock, const LengthReading& read,
                                                                const runtime::CancellationToken& stop);

/// Puts one replay on the upload worker's priority queue and waits for its result; nothing when
/// the worker has stopped or dropped the job's reply, or when `stop` came first.
using SubmitUpload =
    std::function<std::optional<model::UploadResult>(const std::filesystem::path& path, runtime::CancellationToken stop)>;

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

/// The task for one claimed replay: the stability wait, then nothing (gone), a warning and an
/// "upload-error" (still changing), or "replay-detected", the upload on the priority queue, the end
/// of the live match, the one retry of an unreadable replay and the 3 s hold. The claim is
/// released when the task returns, also when `stop` (the runtime's shutdown) ends it early.
void process_detected_replay(state::InFlightGuard claim, const HandoffServices& services,
                             const std::filesystem::path& path, runtime::CancellationToken stop = {});

}  // namespace tarvix_uploader_lib::watcher
