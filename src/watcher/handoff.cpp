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

std::optional<StabilityOutcome> wait_until_stable(runtime::Clock& clock, const LengthReading& read,
                                                  const runtime::CancellationToken& stop) {
    std::optional<std::uint64_t> last;
    int unchanged = 0;
    for (int reading = 0; reading < kStabilityReadings; ++reading) {
        if (!clock.sleep_for(kStabilityPause, stop)) return std::nullopt;
        const std::optional<std::uint64_t> length = read();
        if (stop.stop_requested()) return std::nullopt;
        if (!length) return StabilityOutcome{StabilityKind::Gone, 0};
        if (*length > 0 && last == length) {
            if (++unchanged >= kStableRepeats) return StabilityOutcome{StabilityKind::Stable, *length};
        } else {
            unchanged = 0;
        }
        last = length;
    }
    return StabilityOutcome{StabilityKind::StillChanging, 0};
}

SubmitUpload submit_to_upload_worker(std::shared_ptr<pipeline::UploadWorkerHandle> worker) {
    return [worker = std::move(worker)](const fs::path& path,
                                        runtime::CancellationToken stop) -> std::optional<model::UploadResult> {
        if (!worker) return std::nullopt;
        pipeline::UploadReply reply =
            pipeline::enqueue_upload(*worker, pipeline::UploadJob{path, std::nullopt, std::nullopt}, true);
        return reply.wait(std::move(stop));
    };
}

void process_detected_replay(state::InFlightGuard claim, const HandoffServices& services, const fs::path& path,
                             runtime::CancellationToken stop) {
    (void)claim;  // held for the whole task, released as it returns
    runtime::Runtime& rt = *services.runtime;
    runtime::Clock& clock = rt.clock();
    state::AppHandle& app = *services.app;

    const LengthReading read_length = [&]() -> std::optional<std::uint64_t> {
        const auto file = runtime::run_blocking(rt, [path] { return regular_file_state(path); }, stop);
        if (!file || !*file) return std::nullopt;
        return (*file)->size;
    };
    const std::optional<StabilityOutcome> outcome = wait_until_stable(clock, read_length, stop);
    if (!outcome) return;

    switch (outcome->kind) {
        case StabilityKind::Gone:
            return;
        case StabilityKind::StillChanging:
            logging::warn(kLogTarget, "Replay {} still changing after {}s; leaving it for the next scan", path.string(),
                          kStabilityReadings * kStabilityPause.count());
            app.emit(kUploadError, model::to_json(still_changing_result(path, clock.now())));
            return;
        case StabilityKind::Stable:
            break;
    }

    const model::ReplayDetectedPayload detected{util::uuid_v4_string(), util::utf8_lossy(path.native()),
                                                pipeline::file_name_of(path), outcome->length, clock.now()};
    app.emit(kReplayDetected, model::to_json(detected));

    const std::optional<model::UploadResult> result = services.submit_upload(path, stop);
    if (stop.stop_requested()) return;

    // The replay's arrival means the match is over, whether or not the upload answered.
    if (const std::optional<model::ActiveLobby> ended = app.app_state().end_live_match(true)) {
        app.emit(lobby::kLobbyUpdated, model::to_json(*ended));
    }

    if (result && result->tarvix_status.kind() == model::UploadStatusKind::Unreadable) {
        if (!clock.sleep_for(kUnreadableRetryDelay, stop)) return;
        const auto forgotten = services.ledger->forget_unreadable(result->file_hash);
        if (forgotten.ok() && forgotten.value()) {
            logging::info(kLogTarget, "Retrying unreadable replay {}", path.string());
            (void)services.submit_upload(path, stop);  // its answer, whatever it is, ends the matter
        }
    }
    (void)clock.sleep_for(kClaimHold, stop);
}

}  // namespace tarvix_uploader_lib::watcher
