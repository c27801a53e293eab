#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "ledger/path_key.hpp"
#include "logging.hpp"
#include "model/toon.hpp"
#include "util/random.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {

using model::UploadStatus;
using model::UploadStatusKind;
using std::chrono::milliseconds;

/// A token stopped as soon as the job's task is stopped or (for a scan job) its scan cancelled.
class JobStop {
public:
    JobStop(const std::stop_token& task, const std::optional<ScanLink>& scan) {
        task_cb_.emplace(task, Request{source_});
        if (scan) scan_cb_.emplace(scan->cancellation.token(), Request{source_});
    }
    JobStop(const JobStop&) = delete;
    JobStop& operator=(const JobStop&) = delete;
    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

private:
    struct Request {
        std::stop_source source;
        void operator()() const noexcept { source.request_stop(); }
    };
    std::stop_source source_;
    std::optional<std::stop_callback<Request>> task_cb_;
    std::optional<std::stop_callback<Request>> scan_cb_;
};

/// The result of a blocking step: its value, its failure text, or nothing when the task stopped.
template <class T>
struct Blocking {
    std::optional<T> value;
    std::optional<std::string> failure;
};

template <class T, class F>
Blocking<T> run_blocking(runtime::Runtime& rt, const std::stop_token& stop, F&& job) {
    Blocking<T> out;
    try {
        auto pending = rt.spawn_blocking(std::forward<F>(job));
        auto value = pending.wait(stop);
        if (value) out.value.emplace(std::move(*value));
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    return out;
}

/// The whole road of one job; the public entry wraps it.
class ReplayRun {
public:
    ReplayRun(UploadJob job, const std::shared_ptr<PipelineContext>& ctx, std::stop_token task)
        : job_(std::move(job)), ctx_(*ctx), task_(std::move(task)), stop_(task_, job_.scan), claim_(ctx_) {
        facts_.id = util::uuid_v4_string();
        facts_.file_name = file_name_of(job_.path);
    }

    std::optional<model::UploadResult> run();

private:
    [[nodiscard]] bool scan_job() const { return job_.is_scan_job(); }
    [[nodiscard]] bool dropped() const { return task_.stop_requested(); }

    model::UploadResult record(UploadStatus status, std::optional<std::string> skip_code = std::nullopt,
                               std::optional<std::chrono::sys_seconds> retry_at = std::nullopt,
                               bool attempted = false) {
        return record_outcome(ctx_, job_, facts_, std::move(status), std::move(skip_code), retry_at, attempted);
    }
    model::UploadResult answer(UploadStatus status) {
        return build_upload_result(ctx_, facts_, std::move(status), scan_job());
    }
    /// The ending of a scan job whose scan was cancelled while it waited.
    std::optional<model::UploadResult> cancelled_ending() {
        claim_.release();
        if (dropped()) return std::nullopt;
        return answer(cancelled_status(job_));
    }
    /// The daily quota stopped a scan job: the whole scan stops with it.
    void stop_scan_for_quota() { job_.scan->cancellation.stop_for_quota(); }
    std::vector<std::string> owner_toons_if_no_toon() {
        if (toon_) return {};
        try {
            return ctx_.api->owner_toons();
        } catch (const std::exception&) {
            return {};
        }
    }
    std::optional<model::UploadResult> after_upload(tarvix_api::UploadOutcome outcome);
    std::optional<model::UploadResult> twin_in_flight(const std::string& key, bool by_fingerprint,
                                                      const std::optional<replay_parser::ReplaySummary>& summary);

    UploadJob job_;
    PipelineContext& ctx_;
    std::stop_token task_;
    JobStop stop_;
    InFlightClaim claim_;
    ReplayFacts facts_;
    std::optional<std::string> toon_;
};

std::optional<model::UploadResult> ReplayRun::run() {
    emit_upload_progress(scan_job(), ctx_, facts_, kStageHashing, 10);
    if (job_.scan_cancelled()) return answer(UploadStatus::error(std::string(kScanCancelled)));

    // Hash. A file beyond the size the current policy takes, or beyond what is ever held, is
    // hashed as a stream and judged by its size alone.
    std::optional<FileMeta> known;
    std::optional<std::string> precomputed_hash;
    FileBytes precomputed_data;
    std::optional<replay_parser::ReplaySummary> carried_summary;
    if (job_.candidate) {
        const Candidate& c = *job_.candidate;
        if (c.file.size != 0 && c.file.modified_ms != 0) known = FileMeta{c.file.size, c.file.modified_ms};
        if (!c.file_hash.empty()) precomputed_hash = c.file_hash;
        precomputed_data = c.data;
        carried_summary = c.summary;
    }
    auto hash_step = [&](std::uint64_t limit) -> std::optional<Result<HashedFile>> {
        auto step = run_blocking<Result<HashedFile>>(ctx_.runtime, task_, [=, path = job_.path] {
            return hash_file_blocking(path, known, precomputed_hash, precomputed_data, limit);
        });
        if (dropped()) return std::nullopt;
        if (step.failure) return Result<HashedFile>(Failure{*step.failure});
        return std::move(step.value);
    };
    auto hashed_step = hash_step(ctx_.policy_cache->current_policy().maxFileSizeBytes);
    if (!hashed_step) return std::nullopt;
    if (!hashed_step->ok()) return report_outcome(ctx_, job_, facts_, hashed_step->error());
    HashedFile hashed = std::move(*hashed_step).value();
    if (hashed.meta) {
        facts_.known_file = ledger::KnownFileEntry{ledger::path_key(job_.path), hashed.meta->size, hashed.meta->modified_ms};
    }
    toon_ = model::toon_from_path(job_.path);
    facts_.file_hash = hashed.file_hash;

    // The cheapest dedupe first: a replay settled by its content is never parsed.
    if (ctx_.ledger->lookup(facts_.file_hash, std::nullopt) == ledger::LedgerLookup::Settled) {
        if (carried_summary) fill_facts_from_summary(facts_, *carried_summary, toon_, owner_toons_if_no_toon());
        return record(UploadStatus::duplicate());
    }
    if (!claim_.claim(facts_.file_hash)) return twin_in_flight(facts_.file_hash, false, carried_summary);

    if (hashed.over_limit) {
        const policy::CutoffPolicy policy = refresh_cutoff_policy(ctx_, task_);
        if (dropped()) return std::nullopt;
        facts_.policy_version = policy::policy_version(policy);
        if (hashed.size > kMaxReplayBytes) return record(UploadStatus::skipped(model::SkipReason::TooLarge));
        if (auto reason = policy::evaluate_policy(std::nullopt, facts_.file_name, hashed.size, policy)) {
            return record(UploadStatus::skipped(*reason));
        }
        // The policy changed meanwhile and takes the file after all: read it whole.
        auto again = hash_step(policy.maxFileSizeBytes);
        if (!again) return std::nullopt;
        if (!again->ok()) return report_outcome(ctx_, job_, facts_, again->error());
        hashed = std::move(*again).value();
        if (hashed.over_limit) return record(UploadStatus::skipped(model::SkipReason::TooLarge));
    }

    // Parse.
    std::optional<replay_parser::ReplaySummary> summary = std::move(carried_summary);
    std::optional<std::string> parse_error;
    if (!summary) {
        auto parsed = run_blocking<Result<replay_parser::ReplaySummary>>(
            ctx_.runtime, task_,
            [bytes = hashed.data, path = job_.path] { return parse_replay_blocking(bytes, path); });
        if (dropped()) return std::nullopt;
        if (parsed.failure) {
            parse_error = "parser crashed: " + *parsed.failure;
        } else if (!parsed.value) {
            return std::nullopt;
        } else if (!parsed.value->ok()) {
            parse_error = parsed.value->error();
        } else {
            summary = std::move(*parsed.value).value();
        }
    }
    if (summary) fill_facts_from_summary(facts_, *summary, toon_, owner_toons_if_no_toon());

    // Policy: also for a replay that could not be parsed (its name or size may still skip it).
    const policy::CutoffPolicy policy = refresh_cutoff_policy(ctx_, task_);
    if (dropped()) return std::nullopt;
    facts_.policy_version = policy::policy_version(policy);
    if (auto reason = policy::evaluate_policy(summary, facts_.file_name, hashed.data->size(), policy)) {
        return record(UploadStatus::skipped(*reason));
    }

    if (parse_error) return record(UploadStatus::unreadable(*parse_error));
    if (!summary->game_date) return record(UploadStatus::unreadable("Replay has no game date"));
    if (summary->fingerprint.empty()) return record(UploadStatus::unreadable("Replay has no player Battle.net ids"));

    if (ctx_.ledger->lookup(std::nullopt, *facts_.fingerprint) == ledger::LedgerLookup::Settled) {
        return record(UploadStatus::duplicate());
    }
    if (!claim_.claim(*facts_.fingerprint)) return twin_in_flight(*facts_.fingerprint, true, std::nullopt);

    // Daily quota: while it lasts nothing is uploaded.
    if (auto quota = daily_quota_now(ctx_)) {
        daily_quota_set(ctx_, quota->message, true, quota->reset_at_ms);
        claim_.release();
        if (scan_job()) {
            stop_scan_for_quota();
            return answer(UploadStatus::rate_limited(quota->message));
        }
        const auto retry_at = std::chrono::sys_seconds{std::chrono::seconds{quota->reset_at_ms / 1000}};
        return record(UploadStatus::rate_limited(quota->message), std::nullopt, retry_at);
    }

    // Pause gate, rate limit, pause gate again: another job may have raised the gate meanwhile.
    if (!pause_gate_wait(ctx_.pause_gate, ctx_.clock, stop_.token())) return cancelled_ending();
    if (!ctx_.current_limiter()->acquire(stop_.token())) return cancelled_ending();
    if (!pause_gate_wait(ctx_.pause_gate, ctx_.clock, stop_.token())) return cancelled_ending();
    if (job_.scan_cancelled()) return cancelled_ending();

    stamp_activity(ctx_);
    emit_upload_progress(scan_job(), ctx_, facts_, kStageUploading, 50);
    tarvix_api::UploadRequest request;
    request.file_name = facts_.file_name;
    request.file_hash = facts_.file_hash;
    request.fingerprint = facts_.fingerprint;
    request.owner_toon = toon_;
    request.data = std::move(hashed.data);
    // Once sent, a scan's cancellation no longer stops the upload; only the program's shutdown does.
    tarvix_api::UploadOutcome outcome = ctx_.api->upload_replay(std::move(request), task_);
    // A send cut short by the shutdown comes back as an error: it is no answer of the service and
    // must not be recorded as a failure to retry.
    if (dropped()) return cancelled_ending();
    return after_upload(std::move(outcome));
}

std::optional<model::UploadResult> ReplayRun::twin_in_flight(const std::string& key, bool by_fingerprint,
                                                             const std::optional<replay_parser::ReplaySummary>& summary) {
    // Another job has this content or this game in hand. Once it is done the copy is a duplicate
    // of what it settled and gets its row (its path then counts as handled); when the other job
    // did not settle it, that job's own row carries the retry and the copy writes nothing.
    if (!wait_in_flight_released(ctx_, key, stop_.token())) return cancelled_ending();
    const auto found = by_fingerprint ? ctx_.ledger->lookup(std::nullopt, key) : ctx_.ledger->lookup(key, std::nullopt);
    if (found != ledger::LedgerLookup::Settled) return record(UploadStatus::in_flight());
    if (summary) fill_facts_from_summary(facts_, *summary, toon_, owner_toons_if_no_toon());
    return record(UploadStatus::duplicate());
}

std::optional<model::UploadResult> ReplayRun::after_upload(tarvix_api::UploadOutcome outcome) {
    if (!facts_.fingerprint && outcome.fingerprint) facts_.fingerprint = outcome.fingerprint;
    if (outcome.daily_quota) {
        std::string message = outcome.status.kind() == UploadStatusKind::RateLimited && !outcome.status.message().empty()
                                  ? outcome.status.message()
                                  : std::string(kDailyQuotaMessage);
        const DailyQuota quota = daily_quota_set_until_reset(ctx_, std::move(message), true);
        claim_.release();
        if (scan_job()) {
            stop_scan_for_quota();
            return answer(std::move(outcome.status));
        }
        const auto retry_at = std::chrono::sys_seconds{std::chrono::seconds{quota.reset_at_ms / 1000}};
        return record(std::move(outcome.status), std::move(outcome.skip_code), retry_at, true);
    }
    const auto kind = outcome.status.kind();
    if (kind == UploadStatusKind::Success || kind == UploadStatusKind::Queued) daily_quota_clear(ctx_);
    if (outcome.pause_secs) raise_pause_gate(ctx_.pause_gate, ctx_.clock.now_ms(), *outcome.pause_secs);
    if (outcome.upgrade_required) ctx_.emit("upgrade-required", json::Value());
    if (kind == UploadStatusKind::Forbidden) {
        json::Value payload;
        try {
            payload = model::to_json(outcome.status);
        } catch (const std::exception&) {
        }
        ctx_.emit("auth-forbidden", std::move(payload));
    }
    if (outcome.cutoff_policy) {
        facts_.policy_version = policy::policy_version(*outcome.cutoff_policy);
        adopt_answer_policy(ctx_, *outcome.cutoff_policy);
    }
    // Recorded before the claim goes: a copy waiting on it then finds the outcome in the ledger.
    auto result = record(std::move(outcome.status), std::move(outcome.skip_code), std::nullopt, true);
    claim_.release();
    return result;
}

}  // namespace

Result<HashedFile> hash_file_blocking(const std::filesystem::path& path, std::optional<FileMeta> known,
                                      std::optional<std::string> precomputed_hash, FileBytes precomputed_data,
                                      std::uint64_t size_limit) {
    HashedFile out;
    out.meta = known ? known : file_meta(path);
    if (precomputed_data) {
        out.data = std::move(precomputed_data);
        out.size = out.data->size();
        out.file_hash = precomputed_hash ? std::move(*precomputed_hash) : util::sha256_hex(*out.data);
        return out;
    }
    auto read = read_replay_file(path, size_limit);
    if (!read.ok()) return Failure{read.error()};
    ReadReplay file = std::move(read).value();
    out.size = file.size;
    out.over_limit = file.over_limit;
    out.data = std::move(file.data);
    out.file_hash = precomputed_hash ? std::move(*precomputed_hash) : std::move(file.file_hash);
    return out;
}

Result<replay_parser::ReplaySummary> parse_replay_blocking(FileBytes bytes, const std::filesystem::path& path) {
    try {
        return replay_parser::parse_replay_summary(std::move(bytes), path.string());
    } catch (const replay_parser::ParseError& e) {
        return Failure{e.display()};
    }
}

bool pause_gate_wait(const std::atomic<std::uint64_t>& gate, runtime::Clock& clock, std::stop_token stop) {
    bool waited = false;
    for (;;) {
        if (stop.stop_requested()) return false;
        const std::uint64_t until = gate.load();
        const std::uint64_t now = clock.now_ms();
        if (until <= now) break;
        waited = true;
        const std::uint64_t step = std::min<std::uint64_t>(until - now, 1000);
        if (!clock.sleep_for(milliseconds{step}, stop)) return false;
    }
    if (waited) {
        // Spread the jobs the gate held so that they do not all hit the service at once.
        const auto jitter = static_cast<std::uint64_t>(util::uuid_v4().value() % 751);
        if (jitter > 0 && !clock.sleep_for(milliseconds{jitter}, stop)) return false;
    }
    return !stop.stop_requested();
}

void raise_pause_gate(std::atomic<std::uint64_t>& gate, std::uint64_t now_ms, std::chrono::seconds pause) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(pause.count(), 0));
    const std::uint64_t delta = secs > kMax / 1000 ? kMax : secs * 1000;
    const std::uint64_t until = delta > kMax - now_ms ? kMax : now_ms + delta;
    std::uint64_t current = gate.load();
    while (current < until && !gate.compare_exchange_weak(current, until)) {
    }
}

std::optional<model::UploadResult> process_replay(UploadJob job, const std::shared_ptr<PipelineContext>& ctx,
                                                  std::stop_token stop) {
    ReplayRun run(std::move(job), ctx, std::move(stop));
    return run.run();
}

}  // namespace tarvix_uploader_lib::pipeline
