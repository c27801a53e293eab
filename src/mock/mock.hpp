#pragma once
/// The dry-run mock service: an in-process stand-in for the web service that the `ApiClient`
/// asks instead of the network when the program runs in dry-run mode. It answers uploads the way
/// the service would (request checks, the replay parsed and tested against the cut-off policy and
/// for plausibility, accepted or refused), remembers what it accepted and refused for the hash
/// preflight, and simulates the browser side of account pairing. Its upload answers go through
/// the client's own answer classification, so everything behind the `UploaderApi` runs unchanged.
///
/// Built once per run by the start-up code, shared by the `ApiClient`; nothing of it is persisted.
/// Every operation is synchronous, short and safe to call from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/account.hpp"
#include "policy.hpp"
#include "replay_parser/match_types.hpp"
#include "replay_parser/replay_parser.hpp"
#include "runtime/clock.hpp"
#include "tarvix_api/tarvix_api.hpp"

namespace tarvix_uploader_lib::mock {

/// The fixed code of every simulated pairing challenge.
inline constexpr std::string_view kPairingCode = "Q4D-J8W";

/// An answer the mock gave to a replay it skipped or refused after reading it, kept under the
/// file's hash so that the same file gets the same answer again and the preflight lists it.
struct StoredUploadAnswer {
    std::string code;
    std::string message;
    std::optional<std::string> fingerprint;
    std::optional<std::string> patch_version;
    std::optional<std::string> game_type;
    /// "skipped" or "rejected".
    std::string status;
    /// 200 for a skip, 422 for a rejection.
    std::uint16_t http_status = 200;

    friend bool operator==(const StoredUploadAnswer&, const StoredUploadAnswer&) = default;
};

/// What the simulated upload endpoint answers: the HTTP status, the compact JSON body, and the
/// pause a real answer would ask for in its Retry-After header.
struct MockUploadAnswer {
    std::string body;
    std::uint16_t http_status = 200;
    std::optional<std::uint64_t> pause_secs;

    friend bool operator==(const MockUploadAnswer&, const MockUploadAnswer&) = default;
};

/// How the mock reads an uploaded replay: the summary and the full match record, each throwing
/// `replay_parser::ParseError`. The parser's own functions unless a test substitutes a reader.
struct ReplayReader {
    /// Both read the uploaded buffer where it lies, as the client sent it (no copy).
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    std::function<replay_parser::ReplaySummary(const Bytes& bytes, std::string_view file_name)> summary;
    std::function<replay_parser::MatchRecord(const Bytes& bytes, std::string_view file_name)> match_record;

    /// parse_replay_summary and parse_replay_for_validation.
    [[nodiscard]] static ReplayReader parser();
};

/// The mock service. Each field has its own lock; when one operation holds several it takes them
/// in the order known hashes, known fingerprints, stored answers, policy, and the pairing lock is
/// never held with another.
class MockServer final : public tarvix_api::MockBackend {
public:
    /// A mock that enforces `policy`, reads the time from `clock` (timestamps, the pairing
    /// confirmation, the future-date test and the simulated network delay) and reads replays with
    /// `reader`. Starts unpaired with nothing accepted or remembered.
    explicit MockServer(policy::CutoffPolicy policy, std::shared_ptr<runtime::Clock> clock = runtime::Clock::system(),
                        ReplayReader reader = ReplayReader::parser());
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;
    MockServer(MockServer&&) = delete;
    MockServer& operator=(MockServer&&) = delete;

    // --- the service operations the `ApiClient` routes here in dry-run mode -------------------

    /// The simulated upload as the client sees it: waits 15 ms (the network's delay; a requested
    /// `stop` cuts it short and nothing is uploaded), asks the endpoint below, logs the exchange
    /// and classifies the answer like a real one, resolving the non-final verdicts without retry.
    [[nodiscard]] tarvix_api::UploadOutcome upload_replay(tarvix_api::UploadRequest request,
                                                          std::stop_token stop) override;
    /// The hash preflight: which of the hashes and fingerprints were accepted, and the stored
    /// skips of the hashes (at most 100; stored rejections are not listed), with no policy.
    /// Results carry the caller's texts; lookups use them trimmed and lower-cased.
    [[nodiscard]] tarvix_api::CheckHashesResponse check_hashes(std::span<const std::string> hashes,
                                                               std::span<const std::string> fingerprints) override;
    /// Starts (or restarts) a pairing; the first account status asked 3000 ms or more later
    /// completes it, as if the user had confirmed the code in the browser.
    [[nodiscard]] model::PairingChallenge pair_start() override;
    [[nodiscard]] model::AccountStatus account_status() override;
    void unpair() override;
    /// Replaces the enforced policy whole (the client calls it after each fetch of the real one).
    void set_policy(policy::CutoffPolicy policy) override;

    // --- the endpoint and its state ------------------------------------------------------------

    /// The simulated POST of one replay: the answer the service would give, with no delay and no
    /// classification. Never fails: hostile bytes get the answer of the check they fail.
    [[nodiscard]] MockUploadAnswer upload_replay(const tarvix_api::UploadRequest& request);
    [[nodiscard]] policy::CutoffPolicy policy_snapshot() const;
    /// Remembers the answer under the lower-cased hash, replacing one stored before.
    void store_result(std::string_view file_hash, StoredUploadAnswer answer);

private:
    /// The checks that need the replay read: parse, policy, plausibility, acceptance.
    [[nodiscard]] MockUploadAnswer check_replay(const ReplayReader::Bytes& data, std::string_view file_name,
                                                const std::string& key, const policy::CutoffPolicy& policy);
    [[nodiscard]] MockUploadAnswer accept(const replay_parser::MatchRecord& record, const std::string& key);

    std::shared_ptr<runtime::Clock> clock_;
    const ReplayReader reader_;

    // Lock order: known_hashes_, known_fingerprints_, stored_answers_, policy_.
    mutable std::mutex known_hashes_mutex_;
    std::unordered_set<std::string> known_hashes_;
    mutable std::mutex known_fingerprints_mutex_;
    std::unordered_set<std::string> known_fingerprints_;
    mutable std::mutex stored_answers_mutex_;
    std::unordered_map<std::string, StoredUploadAnswer> stored_answers_;
    mutable std::mutex policy_mutex_;
    policy::CutoffPolicy enforced_policy_;

    /// The simulated browser pairing; its lock is taken alone.
    struct Pairing {
        /// When the last challenge was issued (ms since the Unix epoch); empty when none is pending.
        std::optional<std::uint64_t> pending_since_ms;
        bool paired = false;
    };
    std::mutex pairing_mutex_;
    Pairing pairing_;
};

/// Turns one endpoint answer into the outcome the pipeline receives, as the client would classify
/// it, without retrying, pausing or touching the install token: a throttled answer pauses for
/// the answer's pause or 30 s, an unavailable service for its pause or 15 s.
[[nodiscard]] tarvix_api::UploadOutcome resolve_upload_answer(const MockUploadAnswer& answer);

}  // namespace tarvix_uploader_lib::mock
