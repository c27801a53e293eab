// The mock's upload endpoint up to the reading of the replay: forced failures, request checks,
// the file's key and the answers it remembers; and the client side of a mocked upload (delay,
// classification, resolution).
#include <array>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include "env.hpp"
#include "mock/answers.hpp"
#include "tarvix_api/classify.hpp"
#include "util/digest.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::mock {

using detail::failure;
using tarvix_api::UploadOutcome;

namespace {

constexpr std::chrono::milliseconds kNetworkDelay{15};
// 10 x 1024 x 1024 bytes, used when the policy gives its size limit as 0.
constexpr std::uint64_t kDefaultMaxFileBytes = 10'485'760;
constexpr std::size_t kMaxOwnerToonBytes = 64;
constexpr std::chrono::seconds kThrottledPause{30};
constexpr std::chrono::seconds kUnavailablePause{15};

/// A failure forced on every upload by TARVIX_MOCK_SCENARIO.
struct Scenario {
    // The environment's value must equal the name or the alias exactly, including case.
    std::string_view name;
    std::string_view alias;
    std::uint16_t http_status;
    std::string_view status;
    std::string_view code;
    std::string_view error;
    // In seconds. When empty, an outcome that needs a pause takes one of the fallbacks above.
    std::optional<std::uint64_t> pause_secs;
};

// The array's size must follow the number of entries. A slot left over would have an empty name,
// which an empty scenario text would match. Static storage lets the lookup below return a pointer
// into it.
constexpr std::array<Scenario, 6> kScenarios{{
    {"403", "forbidden", 403, "forbidden", "INSTALL_SUSPENDED", "Uploader install is suspended (mock scenario)",
     std::nullopt},
    {"429", "rate_limit", 429, "rate_limited", "INSTALL_RATE", "Mock server rate limit triggered", 5},
    {"daily_quota", "daily_quota", 429, "rate_limited", "DAILY_QUOTA",
     "Daily upload quota of 1500 replays exceeded for new standing", 3600},
    {"401", "unauthorized", 401, "unauthorized", "INVALID_TOKEN", "Unauthorized uploader token (mock scenario)",
     std::nullopt},
    {"426", "upgrade_required", 426, "rejected", "CLIENT_UPGRADE_REQUIRED",
     "Please upgrade Tarvix Uploader to the latest version.", std::nullopt},
    {"503", "service_unavailable", 503, "error", "DB_UNAVAILABLE", "Database temporarily unavailable. Please retry.",
     5},
}};

/// The scenario the environment forces now; read afresh at every upload.
const Scenario* forced_scenario() {
    const auto value = env::mock_scenario();
    if (!value) return nullptr;
    for (const Scenario& s : kScenarios) {
        if (*value == s.name || *value == s.alias) return &s;
    }
    // An unknown value forces nothing, and the upload goes through the normal checks.
    return nullptr;
}

bool all_ascii_digits(std::string_view text) {
    // An empty part is refused here, which is what rejects a toon such as "1-Hero--5".
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

/// "MPQ" followed by 1A (an archive header) or 1B (a user-data header).
bool has_archive_header(const std::vector<std::uint8_t>& bytes) {
    // The size test must come first, as it guards the four indexed reads.
    return bytes.size() >= 4 && bytes[0] == 'M' && bytes[1] == 'P' && bytes[2] == 'Q' &&
           (bytes[3] == 0x1A || bytes[3] == 0x1B);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // Without the size test the subtraction would wrap for a text shorter than the suffix. The
    // comparison is case-sensitive, so the caller lower-cases the name first.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// The answer of a replay read before, repeated from what was stored.
MockUploadAnswer repeat_answer(const StoredUploadAnswer& stored, const std::string& key) {
    // The success and skipped fields and the choice between a null error and the message all
    // follow from the stored status.
    const bool skipped = stored.status == "skipped";
    return detail::answer(stored.http_status,
                          json::Object{
                              {"success", skipped},
                              {"status", stored.status},
                              {"skipped", skipped},
                              {"code", stored.code},
                              {"replayHash", key},
                              {"fileHash", key},
                              {"fingerprint", detail::optional_text(stored.fingerprint)},
                              {"gameType", detail::optional_text(stored.game_type)},
                              {"patchVersion", detail::optional_text(stored.patch_version)},
                              {"message", stored.message},
                              {"error", skipped ? json::Value(nullptr) : json::Value(stored.message)},
                          });
}

UploadOutcome outcome_of(model::UploadStatus status, std::optional<std::chrono::seconds> pause = std::nullopt) {
    UploadOutcome outcome;
    outcome.status = std::move(status);
    outcome.pause_secs = pause;
    return outcome;
}

/// Whether an owner toon names a player account: at most 64 bytes, "{region}-Hero-{realm}-{id}"
/// or "{region}-Hero-{id}" with every part but "Hero" a non-empty run of ASCII digits.
bool is_valid_owner_toon(std::string_view toon) {
    if (toon.size() > kMaxOwnerToonBytes) return false;
    std::vector<std::string_view> parts;
    // Splits at every dash and keeps empty parts. "1-Hero-2-345" has dashes at 1, 6 and 8 and
    // gives "1", "Hero", "2" and "345". After a trailing dash the start equals the length, which
    // adds an empty last part that the digit test then refuses.
    for (std::size_t start = 0;;) {
        const std::size_t dash = toon.find('-', start);
        parts.push_back(toon.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // The count is tested before the second part is read, because a text without a dash gives only
    // one part.
    if (parts.size() != 3 && parts.size() != 4) return false;
    if (parts[1] != "Hero") return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 1 && !all_ascii_digits(parts[i])) return false;
    }
    return true;
}

}  // namespace

// The first check that fails decides the answer, and the cheap ones stand before hashing and
// parsing. Failures found here are not stored, so they are judged anew at each upload.
MockUploadAnswer MockServer::upload_replay(const tarvix_api::UploadRequest& request) {
    // A forced failure comes before any look at the request, so nothing is accepted or remembered
    // while it is in force.
    if (const Scenario* scenario = forced_scenario()) {
        return failure(scenario->http_status, scenario->status, scenario->code, scenario->error, scenario->pause_secs);
    }

    if (request.owner_toon) {
        const std::string_view toon = util::trim_white_space(*request.owner_toon);
        // A toon of nothing but white space counts as not given.
        if (!toon.empty() && !is_valid_owner_toon(toon)) {
            return failure(400, "rejected", "INVALID_TOON", "Invalid ownerToon format");
        }
    }

    // One copy serves the size limit here and the policy tests after parsing, so both follow the
    // same policy even if another thread replaces it meanwhile.
    const policy::CutoffPolicy policy = policy_snapshot();
    static const std::vector<std::uint8_t> kNoBytes;
    // A request without a buffer is treated like an empty file. The check below thus also ensures
    // that the buffer handed to the parser is not null.
    const std::vector<std::uint8_t>& bytes = request.data ? *request.data : kNoBytes;
    if (bytes.empty()) return failure(400, "rejected", "INVALID_FILE", "File is empty");

    const std::uint64_t limit = policy.maxFileSizeBytes != 0 ? policy.maxFileSizeBytes : kDefaultMaxFileBytes;
    // A file of exactly the limit passes; with the default, 10,485,760 bytes are accepted and one
    // more is refused.
    if (bytes.size() > limit) return failure(413, "rejected", "TOO_LARGE", "File exceeds 10 MB limit");

    // A request without a file name skips this test. The name is lower-cased first, so
    // "Game.STORMREPLAY" passes.
    if (!request.file_name.empty() && !ends_with(util::ascii_lower(request.file_name), ".stormreplay")) {
        return failure(400, "rejected", "INVALID_FILE", "File must have a .StormReplay extension");
    }
    if (!has_archive_header(bytes)) {
        return failure(400, "rejected", "INVALID_FILE", "Invalid file format: Missing Blizzard MPQ header");
    }

    // Hashed only when the client sent no hash.
    const std::string key = request.file_hash.empty() ? util::sha256_hex(bytes) : util::to_lower(request.file_hash);

    {
        // The lock covers building the repeated answer, which reads the entry inside the map. It
        // must be released before the replay is checked, because storing a result locks the same
        // non-recursive mutex. Two uploads of one new file can both miss here and both be parsed.
        std::lock_guard lock(stored_answers_mutex_);
        if (const auto stored = stored_answers_.find(key); stored != stored_answers_.end()) {
            return repeat_answer(stored->second, key);
        }
    }
    return check_replay(request.data, request.file_name, key, policy);
}

UploadOutcome MockServer::upload_replay(tarvix_api::UploadRequest request, std::stop_token stop) {
    // The stop request is looked at only during this delay. Once past it, the upload runs to its
    // end and its result is kept.
    if (!clock_->sleep_for(kNetworkDelay, stop)) return outcome_of(model::UploadStatus::error("Upload cancelled"));
    const MockUploadAnswer answer = upload_replay(std::as_const(request));
    detail::log_info("POST /api/upload-replay {} ({} bytes) -> HTTP {}", request.file_name,
                     request.data ? request.data->size() : 0, answer.http_status);
    return resolve_upload_answer(answer);
}

UploadOutcome resolve_upload_answer(const MockUploadAnswer& answer) {
    tarvix_api::UploadAnswer verdict = tarvix_api::classify_upload_response(answer.http_status, answer.body);
    const auto pause_or = [&](std::chrono::seconds fallback) {
        // A pause given by the answer wins over the fallback, even when it is 0.
        return answer.pause_secs ? std::chrono::seconds(*answer.pause_secs) : fallback;
    };
    // An outcome that is already final passes through unchanged. The branches below each turn one
    // non-final verdict into an outcome.
    if (auto* outcome = std::get_if<UploadOutcome>(&verdict)) return std::move(*outcome);
    if (const auto* rejected = std::get_if<tarvix_api::TokenRejected>(&verdict)) {
        return outcome_of(model::UploadStatus::unauthorized(rejected->message));
    }
    if (const auto* throttled = std::get_if<tarvix_api::Throttled>(&verdict)) {
        return outcome_of(model::UploadStatus::rate_limited(throttled->message), pause_or(kThrottledPause));
    }
    if (const auto* quota = std::get_if<tarvix_api::QuotaReached>(&verdict)) {
        // No pause is set here, not even one the answer brings; the daily quota flag marks the
        // outcome instead.
        UploadOutcome outcome = outcome_of(model::UploadStatus::rate_limited(quota->message));
        outcome.daily_quota = true;
        return outcome;
    }
    if (const auto* unavailable = std::get_if<tarvix_api::Unavailable>(&verdict)) {
        return outcome_of(model::UploadStatus::error(unavailable->message), pause_or(kUnavailablePause));
    }
    // Failed is the one kind left at this point. A verdict of a new kind would need its own branch
    // above, or this access would throw.
    const auto& failed = std::get<tarvix_api::Failed>(verdict);
    detail::log_warn("Upload returned retryable error: {}", failed.message);
    return outcome_of(model::UploadStatus::error(failed.message));
}

}  // namespace tarvix_uploader_lib::mock
