#pragma once
/// What every stage of the upload pipeline shares: the `PipelineContext` (ledger, service, policy
/// cache, events, activity clock, rate limiter, daily quota, replays in flight, pause gate and
/// version bookkeeping), the `UploadJob` that asks for one replay to be processed with the
/// `UploadReply` that answers it, the `ReplayFacts` gathered on the way, and the small helpers
/// around them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.hpp"
#include "ledger/ledger.hpp"
#include "model/upload.hpp"
#include "pipeline/daily_quota.hpp"
#include "pipeline/rate_limiter.hpp"
#include "pipeline/replay_file.hpp"
#include "pipeline/reply.hpp"
#include "replay_parser/replay_parser.hpp"
#include "runtime/runtime.hpp"
#include "scan/replay_files.hpp"
#include "state/activity.hpp"
#include "state/app_state.hpp"
#include "state/event_sink.hpp"
#include "tarvix_api/tarvix_api.hpp"

namespace tarvix_uploader_lib::pipeline {

class PolicyCache;

/// Versions the replay parser's decisions (skips brawl, unknown_mode, no_winner and unreadable
/// outcomes); stored in the ledger under "last_parser_version" and on each such row.
inline constexpr std::uint32_t PARSER_VERSION = 2;


/// What a scan's pre-filter learnt of a file it hands to the pipeline: the file, its hash (empty
/// when it could not be read), its summary when it parsed, and its bytes while the scan's memory
/// budget lasts.
struct Candidate {
    scan::ScanFile file;
    std::string file_hash;
    std::optional<replay_parser::ReplaySummary> summary;
    FileBytes data;
};

/// The tie between a scan and its jobs: a copy of the scan's own cancellation (cancelling it
/// through any job stops the whole scan) with its quota flag, set when the daily quota stops one
/// of its jobs.
struct ScanLink {
    state::ScanCancellation cancellation;

    [[nodiscard]] bool cancelled() const { return cancellation.cancelled(); }
    [[nodiscard]] bool quota_reached() const { return cancellation.quota_stop(); }
};

/// One request to process a replay file. Jobs from the watcher, single-file uploads and the
/// retry loop carry only the path; a scan's jobs carry its pre-filter data and its link.
struct UploadJob {
    std::filesystem::path path;
    std::optional<Candidate> candidate;
    std::optional<ScanLink> scan;

    [[nodiscard]] bool is_scan_job() const { return scan.has_value(); }
    [[nodiscard]] bool scan_cancelled() const { return scan && scan->cancelled(); }
};

/// The one-shot answer of a job.
using UploadReplySender = OneShotSender<model::UploadResult>;
using UploadReply = OneShotReceiver<model::UploadResult>;

/// What the pipeline knows of one replay while it processes it.
struct ReplayFacts {
    std::string id;
    std::string file_name;
    std::string file_hash;
    std::optional<std::string> fingerprint;
    std::optional<ledger::KnownFileEntry> known_file;
    std::optional<std::string> map_name;
    std::optional<std::string> game_type;
    std::optional<std::string> major_patch;
    std::optional<std::string> policy_version;
    std::optional<std::string> player_hero;
    std::optional<std::uint32_t> game_length_secs;
    std::optional<bool> player_winner;
};

/// The pipeline's long-lived shared bundle, built once at start-up and shared by the application
/// state, the upload worker, every job and every scan.
class PipelineContext {
public:
    /// Everything the start-up code hands in.
    struct Parts {
        runtime::Runtime* runtime = nullptr;
        std::shared_ptr<ledger::Ledger> ledger;
        std::shared_ptr<tarvix_api::UploaderApi> api;
        std::shared_ptr<PolicyCache> policy_cache;
        std::shared_ptr<const state::EventSink> events;
        /// The same clock the application state stamps.
        std::shared_ptr<state::ActivityClock> activity_clock;
        /// The first upload-rate limiter (50 a minute at start-up).
        std::shared_ptr<RateLimiter> upload_limiter;
    };

    /// Reads the last policy version from the ledger, runs `check_parser_version` and builds the
    /// context. Never fails.
    [[nodiscard]] static std::shared_ptr<PipelineContext> create(Parts parts);

    explicit PipelineContext(Parts parts);
    PipelineContext(const PipelineContext&) = delete;
    PipelineContext& operator=(const PipelineContext&) = delete;

    runtime::Runtime& runtime;
    runtime::Clock& clock;
    std::shared_ptr<ledger::Ledger> ledger;
    std::shared_ptr<tarvix_api::UploaderApi> api;
    std::shared_ptr<PolicyCache> policy_cache;
    /// The time (ms since the Unix epoch) until which every upload waits; only ever raised.
    std::atomic<std::uint64_t> pause_gate{0};
    std::shared_ptr<const state::EventSink> events;
    std::shared_ptr<state::ActivityClock> activity_clock;
    std::mutex upload_limiter_mutex;
    std::shared_ptr<RateLimiter> upload_limiter;
    DailyQuotaState daily_quota;
    mutable std::mutex in_flight_mutex;
    /// File hashes and fingerprints of the replays being processed now.
    std::unordered_set<std::string> in_flight;
    /// Notified whenever keys leave `in_flight`.
    std::condition_variable_any in_flight_released;
    std::mutex last_policy_version_mutex;
    std::optional<std::string> last_policy_version;
    /// The rate the current limiter was built for; 0 until a policy sets one.
    std::atomic<std::uint32_t> upload_rate{0};
    mutable std::mutex ledger_write_mutex;
    /// The error of the last write of outcomes to the ledger, while writes fail; none while they
    /// work (see note_ledger_write).
    std::optional<std::string> ledger_write_error;

    /// Takes the files whose decisions a new policy version released (stored paths, as the
    /// ledger held them) so that they are judged again at once.
    using Redecide = std::function<void(std::vector<std::string> file_paths)>;
    /// Installed by the start-up once the upload worker runs; until then (and in tests of the
    /// pipeline alone) released replays wait for the next scan of their folder.
    void set_redecide(Redecide redecide);
    /// Hands the files to the installed re-decision, if any.
    void redecide(std::vector<std::string> file_paths) const;

    /// The current limiter (its reference taken under the lock, waited on outside it).
    [[nodiscard]] std::shared_ptr<RateLimiter> current_limiter();
    /// Hands one event to the sink; never fails towards the caller.
    void emit(std::string_view name, json::Value payload) const;

private:
    mutable std::mutex redecide_mutex_;
    Redecide redecide_;
};

/// Clears the ledger's decisions made by an older parser, once per parser version.
void check_parser_version(const ledger::Ledger& ledger);

/// The path's last component as text (invalid bytes replaced); empty for "..", a root or "".
[[nodiscard]] std::string file_name_of(const std::filesystem::path& path);

/// The history entry for the facts with this status; `uploaded_at` is now.
[[nodiscard]] model::UploadResult build_upload_result(const PipelineContext& ctx, const ReplayFacts& facts,
                                                      model::UploadStatus status, bool batch_mode);

/// Copies the summary's map, mode, patch, fingerprint (when not empty), length (when not 0) and
/// the local player's hero and result into the facts.
void fill_facts_from_summary(ReplayFacts& facts, const replay_parser::ReplaySummary& summary,
                             const std::optional<std::string>& toon, const std::vector<std::string>& owner_toons);

/// The keys one job has added to the context's in-flight set; released on destruction.
class InFlightClaim {
public:
    explicit InFlightClaim(PipelineContext& ctx) : ctx_(&ctx) {}
    ~InFlightClaim() { release(); }
    InFlightClaim(const InFlightClaim&) = delete;
    InFlightClaim& operator=(const InFlightClaim&) = delete;

    /// Adds the key; false (nothing changed) when another job holds it.
    [[nodiscard]] bool claim(std::string_view key);
    /// Removes every key this claim added.
    void release();

private:
    PipelineContext* ctx_;
    std::vector<std::string> keys_;
};

/// Waits until no job holds the key (a copy waits for its twin's outcome). False when `stop` was
/// requested first.
[[nodiscard]] bool wait_in_flight_released(PipelineContext& ctx, std::string_view key, std::stop_token stop);

/// Sends "upload-progress" for a job that is not a scan job.
void emit_upload_progress(bool is_scan_job, const PipelineContext& ctx, const ReplayFacts& facts,
                          std::string_view stage, std::uint8_t progress);

/// The stages of "upload-progress" and their percentages.
inline constexpr std::string_view kStageHashing = "hashing";
inline constexpr std::string_view kStageUploading = "uploading_tarvix";
inline constexpr std::string_view kStageComplete = "complete";

}  // namespace tarvix_uploader_lib::pipeline
