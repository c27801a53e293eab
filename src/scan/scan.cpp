/*
 * Runs one folder scan from start to finish on a ScanRun object that lives for a single run_scan
 * call. Two sets of numbers flow through it: tally_ gathers what is settled without an upload, and
 * progress_ is what listeners see, fed from the tally until uploads start and counted directly
 * after that. Disk and ledger work goes to blocking jobs, while run() itself waits, decides and
 * emits events in order. Cancellation comes from two places, the scan's own control and the task's
 * stop token, and is looked at between stages. The remaining functions turn payloads into JSON or
 * text and queue the upload jobs.
 */
#include "scan/scan.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "logging.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline/policy_cache.hpp"
#include "scan/parallel.hpp"

namespace tarvix_uploader_lib::scan {

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::scan";
// Shortest time between two progress events while uploads are counted; the scanning stage reports
// per chunk instead.
constexpr auto kProgressInterval = std::chrono::milliseconds{250};

using model::UploadStatusKind;

/// The pre-filter of one file in the pool; a failure of its own (memory) leaves the file to the
/// pipeline as unread, which reports it when its job runs, and never escapes into the pool.
PrefilterResult prefilter_or_unread(const ScanFile& file, const ledger::Ledger& ledger,
                                    const policy::CutoffPolicy& policy) {
    try {
        return prefilter_replay(file, ledger, policy);
    } catch (const std::exception& e) {
        logging::debug(kLogTarget, "Pre-filter of {} failed: {}", file.path.string(), e.what());
        return Candidate{file, {}, std::nullopt, nullptr};
    }
}

/// One scan's run: its counters, its tally and its events.
class ScanRun {
public:
    ScanRun(std::vector<ScanFile> files, const std::shared_ptr<pipeline::PipelineContext>& ctx,
            const pipeline::UploadWorkerHandle& worker, const ScanControl& control, std::stop_token task_stop,
            const ScanOptions& options)
        : files_(std::move(files)), ctx_(ctx), worker_(worker), control_(control), task_stop_(std::move(task_stop)),
          options_(options) {
        // Taken from the member, since the parameter is already moved from, and taken now, since
        // run() moves files_ into its first job.
        progress_.total = files_.size();
    }

    // Call once per object: it moves files_ away and adds to counters that are not reset.
    ScanOutcome run();

private:
    // True for a cancel of this scan as well as for a shutdown; places that must tell them apart
    // ask task_stop_ directly.
    [[nodiscard]] bool cancelled() const { return control_.cancelled() || task_stop_.stop_requested(); }
    // The outcome carries a default payload, so counts reached before the cancel are not returned.
    // During a shutdown no event is sent.
    ScanOutcome cancelled_outcome() {
        if (!task_stop_.stop_requested()) ctx_->emit("scan-cancelled", json::Value());
        ScanOutcome out;
        out.cancelled = true;
        return out;
    }
    void emit_progress(std::string_view stage) {
        progress_.stage = stage;
        json::Value payload = to_json(progress_);
        // The control gets the payload first, because the emit below moves it away.
        control_.note_progress(payload);
        ctx_->emit("scan-progress", std::move(payload));
    }
    // Overwrites three counters of progress_, so it must not run once upload replies are being
    // counted: their additions would be lost. The errors are left out because count_unsaved adds
    // them to progress_ directly.
    void take_tally_counts() {
        progress_.processed = tally_.processed;
        progress_.duplicates = tally_.duplicates;
        progress_.skipped = tally_.skipped;
    }
    std::vector<PrefilterResult> prefilter_chunk(std::vector<ScanFile> chunk, const policy::CutoffPolicy& policy);
    /// Moves the settled files whose rows could not be written from the counter they were
    /// counted in (a skip listed in the history counts as skipped, every other row as a
    /// duplicate) to the errors: nothing remembers them, and the next scan meets them again.
    void count_unsaved(const std::vector<ledger::BatchItem>& records) {
        for (const ledger::BatchItem& item : records) {
            const bool skipped = item.record.status.kind() == UploadStatusKind::Skipped && item.record.listed;
            std::uint64_t& counted = skipped ? tally_.skipped : tally_.duplicates;
            // The counters are unsigned, so a decrement at 0 would wrap to a huge number. The
            // processed count stays as it is, since the file only changes its group: 5 duplicates
            // and 0 errors become 4 and 1.
            if (counted > 0) --counted;
            ++progress_.errors;
        }
    }

    std::vector<ScanFile> files_;
    std::shared_ptr<pipeline::PipelineContext> ctx_;
    // This reference and the next are borrowed from the caller and must outlive the run; run_scan
    // ensures it by finishing the run before it returns.
    const pipeline::UploadWorkerHandle& worker_;
    const ScanControl& control_;
    std::stop_token task_stop_;
    ScanOptions options_;
    ScanProgressPayload progress_;
    ScanTally tally_;
};

// Pre-filters one chunk on the blocking pool and waits for it. Once bytes_held reaches the budget
// the allowance is 0, and any candidate with content gives its data up. The min keeps the unsigned
// subtraction from wrapping when more than the budget is held.
std::vector<PrefilterResult> ScanRun::prefilter_chunk(std::vector<ScanFile> chunk, const policy::CutoffPolicy& policy) {
    const std::size_t threads = options_.prefilter_threads;
    // What the chunk's results may hold before they are absorbed: no more than the budget still
    // free, so a folder of large files never holds a chunk's worth of them at once.
    const std::uint64_t allowance = kScanBytesBudget - std::min(tally_.bytes_held, kScanBytesBudget);
    auto ledger = ctx_->ledger;
    try {
        // Captures by value only, so the job uses nothing of this ScanRun while it runs.
        auto job = ctx_->runtime.spawn_blocking([chunk = std::move(chunk), ledger, policy, threads, allowance] {
            // Bytes kept by this chunk's results so far, shared by the threads of the parallel
            // map.
            std::atomic<std::uint64_t> held{0};
            return parallel_map(
                chunk,
                [&](const ScanFile& f) -> PrefilterResult {
                    PrefilterResult result = prefilter_or_unread(f, *ledger, policy);
                    auto* candidate = std::get_if<Candidate>(&result);
                    if (candidate && candidate->data) {
                        const std::uint64_t size = candidate->data->size();
                        // Reserves first and checks after, so threads cannot both claim the same
                        // free bytes. With an allowance of 100 and 80 held, a file of 30 gets 80
                        // back from fetch_add, sees 110 and returns its 30. A reservation about to
                        // be returned can make another thread drop data that would have fitted,
                        // which costs a second read but never exceeds the allowance.
                        if (held.fetch_add(size) + size > allowance) {
                            held.fetch_sub(size);
                            candidate->data.reset();  // the job reads the file again when it runs
                        }
                    }
                    return result;
                },
                threads);
        });
        auto results = job.wait(task_stop_);
        if (results) return std::move(*results);
    } catch (const std::exception& e) {
        logging::debug(kLogTarget, "Pre-filter of a chunk failed: {}", e.what());
    }
    // After a stop the empty list is harmless: run() meets the stop at its next cancelled() check.
    return {};
}

ScanOutcome ScanRun::run() {
    emit_progress("scanning");
    const policy::CutoffPolicy policy = pipeline::refresh_cutoff_policy(*ctx_, task_stop_);
    if (cancelled()) return cancelled_outcome();

    // Files known unchanged are settled by one indexed query each, before anything is read.
    KnownSplit split;
    try {
        auto ledger = ctx_->ledger;
        auto job = ctx_->runtime.spawn_blocking(
            [ledger, files = std::move(files_)]() mutable { return count_known_files_on_disk(*ledger, std::move(files)); });
        if (auto done = job.wait(task_stop_)) split = std::move(*done);
    } catch (const std::exception& e) {
        logging::debug(kLogTarget, "Known-file split failed: {}", e.what());
    }
    // Looks at the shutdown alone. A cancel of the scan is met at the top of the chunk loop or
    // just after it, so the counts of known files are still reported first.
    if (task_stop_.stop_requested()) return cancelled_outcome();

    // A failure here does not end the scan; owner_toons then keeps its initial value.
    try {
        tally_.owner_toons = ctx_->api->owner_toons();
    } catch (const std::exception&) {
    }
    tally_.clock = &ctx_->clock;
    tally_.policy_version = policy::policy_version(policy);
    // The split's files start the count: of 100 files with 70 settled and 5 skipped, processed and
    // scanned begin at 75 and 25 remain for the chunks.
    tally_.processed = split.settled + split.skipped;
    tally_.duplicates = split.settled;
    tally_.skipped = split.skipped;
    take_tally_counts();
    progress_.scanned = tally_.processed;
    emit_progress("scanning");

    // A chunk size of 0 would never advance the loop below, so it is raised to 1.
    const std::size_t chunk_size = std::max<std::size_t>(options_.chunk_size, 1);
    // With 150 files left and chunks of 64 the ranges are 0 to 64, 64 to 128 and 128 to 150, the
    // end excluded. Chunks go one after another because each allowance depends on the bytes_held
    // left by those before.
    for (std::size_t start = 0; start < split.remaining.size(); start += chunk_size) {
        if (cancelled()) return cancelled_outcome();
        const std::size_t end = std::min(split.remaining.size(), start + chunk_size);
        // Moves the files out of the split; each index is visited once, so no moved-from entry is
        // read again.
        std::vector<ScanFile> chunk(std::make_move_iterator(split.remaining.begin() + static_cast<std::ptrdiff_t>(start)),
                                    std::make_move_iterator(split.remaining.begin() + static_cast<std::ptrdiff_t>(end)));
        absorb_prefilter_results(tally_, prefilter_chunk(std::move(chunk), policy));
        progress_.scanned += end - start;
        take_tally_counts();
        emit_progress("scanning");
    }
    // Catches a cancel that came during the last chunk, before the service is asked.
    if (cancelled()) return cancelled_outcome();

    // One preflight for the whole scan.
    tarvix_api::CheckHashesResponse answer;
    const auto [hashes, fingerprints] = collect_preflight_ids(tally_.candidates);
    // With no ids to ask about the request is spared and the answer stays empty, just as after a
    // failed request.
    if (!hashes.empty() || !fingerprints.empty()) {
        try {
            answer = ctx_->api->check_hashes(hashes, fingerprints, task_stop_);
        } catch (const std::exception&) {
            answer = {};
        }
    }
    // The newer version goes into the tally before apply_preflight_answer receives it.
    if (answer.cutoffPolicy) {
        tally_.policy_version = policy::policy_version(*answer.cutoffPolicy);
        pipeline::adopt_answer_policy(*ctx_, *answer.cutoffPolicy);
    }
    // Last exit before the ledger batch: a scan cancelled up to here drops its gathered records
    // unwritten.
    if (cancelled()) return cancelled_outcome();

    std::vector<Candidate> upload = apply_preflight_answer(tally_, answer);
    if (!tally_.records.empty()) {
        const bool any_listed = std::any_of(tally_.records.begin(), tally_.records.end(),
                                            [](const ledger::BatchItem& i) { return i.record.listed; });
        auto written = ctx_->ledger->record_batch(tally_.records);
        if (!written.ok()) {
            logging::error(kLogTarget, "Failed to record pre-filter results: {}", written.error());
            count_unsaved(tally_.records);
        }
        pipeline::note_ledger_write(*ctx_, written.ok() ? std::nullopt : std::optional<std::string>(written.error()));
        if (any_listed) ctx_->emit("history-changed", json::Value());
        tally_.records.clear();
    }

    progress_.scanned = progress_.total;
    // Must follow count_unsaved, whose corrections to the tally reach progress_ here, and come
    // before the first upload is counted.
    take_tally_counts();
    emit_progress("uploading");
    // Starts the interval at the event just sent: results at 100, 200 and 260 ms give one event,
    // at 260.
    auto last_progress = ctx_->clock.steady_now();

    // Queues the whole list before the first wait. Replies are then taken in queue order, so one
    // slow upload delays the counting of those behind it but not their place in the queue.
    std::vector<pipeline::UploadReply> replies = spawn_scan_uploads(std::move(upload), worker_, control_);
    std::uint64_t deferred = 0;
    std::optional<model::UploadResult> last;
    for (pipeline::UploadReply& reply : replies) {
        auto result = reply.wait(task_stop_);
        // An upload cut short by the program's shutdown can answer before the wait sees the stop:
        // the scan is still cancelled, not complete with an error.
        if (task_stop_.stop_requested()) return cancelled_outcome();
        if (!result) continue;  // the job was dropped: nothing to count
        const bool quota_stop = control_.quota_stop();
        // A quota stop cancels the control as well, so a cancel with the quota flag set does not
        // end the loop: the remaining replies are still read, to count what was uploaded and what
        // was put off.
        if (control_.cancelled() && !quota_stop) return cancelled_outcome();
        const model::UploadStatus& status = result->tarvix_status;
        // Errors are the default, so a status kind without a case of its own is counted there.
        std::uint64_t* counter = &progress_.errors;
        switch (status.kind()) {
            case UploadStatusKind::Queued:
            case UploadStatusKind::Success: counter = &progress_.uploaded; break;
            case UploadStatusKind::Duplicate:
            case UploadStatusKind::InFlight: counter = &progress_.duplicates; break;
            case UploadStatusKind::Skipped: counter = &progress_.skipped; break;
            // Under a quota stop these files were put off, not failed. An Error is treated so only
            // when its message is the one for a cancelled scan; other errors still count.
            case UploadStatusKind::RateLimited:
                if (quota_stop) counter = nullptr;
                break;
            case UploadStatusKind::Error:
                if (quota_stop && status.message() == pipeline::kScanCancelled) counter = nullptr;
                break;
            default: break;
        }
        // Deferred files stay out of processed: 10 files with 3 deferred can end as 7 processed of
        // 10.
        if (counter == nullptr) {
            ++deferred;
            continue;
        }
        ++*counter;
        ++progress_.processed;
        // The status above refers into this result, so the move has to come after the switch. What
        // remains at the end is the last counted result in queue order, not the last to finish.
        last = std::move(*result);
        const auto now = ctx_->clock.steady_now();
        if (now - last_progress >= kProgressInterval) {
            emit_progress("uploading");
            last_progress = now;
        }
    }

    // Copies of files the scan settled or uploaded share their outcome now.
    if (!tally_.copies.empty()) {
        // Has to wait for the upload loop, because a copy may take its outcome from a file
        // uploaded there. A scan cancelled earlier returns without recording its copies.
        auto copies = settled_copy_records(tally_, *ctx_->ledger);
        auto written = ctx_->ledger->record_batch(copies);
        if (!written.ok()) logging::error(kLogTarget, "Failed to record pre-filter results: {}", written.error());
        tally_.copies.clear();
    }

    ScanOutcome out;
    ScanCompletePayload& p = out.payload;
    p.processed = progress_.processed;
    p.total = progress_.total;
    p.duplicates = progress_.duplicates;
    p.skipped = progress_.skipped;
    p.uploaded = progress_.uploaded;
    p.errors = progress_.errors;
    p.quota_deferred = deferred;
    const bool quota_stop = control_.quota_stop();
    p.quota_reached = quota_stop || deferred > 0;
    if (quota_stop) {
        // Without quota details both fields stay absent, even though quota_reached is true.
        if (auto quota = pipeline::daily_quota_now(*ctx_)) {
            p.quota_reset_at_ms = quota->reset_at_ms;
            p.quota_message = quota->message;
        }
    }
    // Sent for a completed scan only, a quota stop included; the cancelled paths return before
    // this.
    ctx_->emit("scan-complete", to_json(p));
    out.last_result = std::move(last);
    return out;
}

}  // namespace

json::Value to_json(const ScanProgressPayload& p) {
    return json::Object{
        {"processed", p.processed}, {"total", p.total},     {"duplicates", p.duplicates}, {"skipped", p.skipped},
        {"uploaded", p.uploaded},   {"errors", p.errors},   {"scanned", p.scanned},       {"stage", p.stage},
    };
}

json::Value to_json(const ScanCompletePayload& p) {
    json::Object o{
        {"processed", p.processed}, {"total", p.total},   {"duplicates", p.duplicates},       {"skipped", p.skipped},
        {"uploaded", p.uploaded},   {"errors", p.errors}, {"quota_reached", p.quota_reached}, {"quota_deferred", p.quota_deferred},
    };
    if (p.quota_reset_at_ms) o.push("quota_reset_at_ms", json::Value(*p.quota_reset_at_ms));
    if (p.quota_message) o.push("quota_message", json::Value(*p.quota_message));
    return json::Value(std::move(o));
}

std::string to_string(const ScanCompletePayload& p) {
    // Writing the text as a JSON string escapes quotes and line breaks, which keeps the log form
    // on one line.
    auto quoted = [](const std::string& text) { return json::write(json::Value(text)); };
    std::string out = "ScanCompletePayload { processed: " + std::to_string(p.processed) +
                      ", total: " + std::to_string(p.total) + ", duplicates: " + std::to_string(p.duplicates) +
                      ", skipped: " + std::to_string(p.skipped) + ", uploaded: " + std::to_string(p.uploaded) +
                      ", errors: " + std::to_string(p.errors) + ", quota_reached: " + (p.quota_reached ? "true" : "false") +
                      ", quota_deferred: " + std::to_string(p.quota_deferred) + ", quota_reset_at_ms: ";
    // Tests presence, not value: a reset time of 0 prints as Some(0).
    out += p.quota_reset_at_ms ? "Some(" + std::to_string(*p.quota_reset_at_ms) + ")" : "None";
    out += ", quota_message: ";
    out += p.quota_message ? "Some(" + quoted(*p.quota_message) + ")" : "None";
    out += " }";
    return out;
}

json::Value to_json(const ScanStarted& s) { return json::Object{{"total_files", s.total_files}}; }

ScanOutcome run_scan(std::vector<ScanFile> files, const std::shared_ptr<pipeline::PipelineContext>& ctx,
                     const pipeline::UploadWorkerHandle& worker, const ScanControl& control, std::stop_token task_stop,
                     const ScanOptions& options) {
    ScanRun run(std::move(files), ctx, worker, control, std::move(task_stop), options);
    return run.run();
}

pipeline::UploadReply enqueue_scan_upload(Candidate candidate, const pipeline::UploadWorkerHandle& worker,
                                          const ScanControl& control) {
    pipeline::UploadJob job;
    // Copied before the next line moves the candidate, which would leave this path moved from.
    job.path = candidate.file.path;
    job.candidate = std::move(candidate);
    // Ties the job to the scan's control, through which a cancel or a quota stop is shared.
    job.scan = pipeline::ScanLink{control};
    // The false keeps the job on the normal queue.
    return pipeline::enqueue_upload(worker, std::move(job), false);
}

std::vector<pipeline::UploadReply> spawn_scan_uploads(std::vector<Candidate> candidates,
                                                      const pipeline::UploadWorkerHandle& worker,
                                                      const ScanControl& control) {
    std::vector<pipeline::UploadReply> replies;
    replies.reserve(candidates.size());
    // An empty list gives no replies, and run() then goes straight on to its completion.
    for (Candidate& c : candidates) replies.push_back(enqueue_scan_upload(std::move(c), worker, control));
    return replies;
}

}  // namespace tarvix_uploader_lib::scan
