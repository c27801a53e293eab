#pragma once
/// What an upload answer means. The classifier turns the HTTP status and body of one answer to an
/// upload (from the service, or simulated by the dry-run mock) into an `UploadAnswer`; the upload
/// request resolves the non-final answers (token rejected, throttled, ...) into the
/// `UploadOutcome` the pipeline acts on. `retry_after_secs` reads the pause the service asks for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/upload.hpp"
#include "policy.hpp"

namespace tarvix_uploader_lib::tarvix_api {

/// The result of one upload as the pipeline sees it.
struct UploadOutcome {
    /// When present, the pipeline holds all uploads for this long.
    std::optional<std::chrono::seconds> pause_secs;
    /// The service's policy sent with the answer.
    std::optional<policy::CutoffPolicy> cutoff_policy;
    /// The service's reason code that goes with a skip.
    std::optional<std::string> skip_code;
    /// The match fingerprint the service computed (trimmed, never blank).
    std::optional<std::string> fingerprint;
    model::UploadStatus status;
    /// The service demands a newer client (always with status Forbidden).
    bool upgrade_required = false;
    /// The service's daily upload quota is used up (always with status RateLimited).
    bool daily_quota = false;

    friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

/// The install token was not accepted.
struct TokenRejected {
    std::string message;
    friend bool operator==(const TokenRejected&, const TokenRejected&) = default;
};
/// The service asks the client to slow down.
struct Throttled {
    std::string message;
    friend bool operator==(const Throttled&, const Throttled&) = default;
};
/// The daily upload quota is used up.
struct QuotaReached {
    std::string message;
    friend bool operator==(const QuotaReached&, const QuotaReached&) = default;
};
/// The service cannot take uploads for the moment.
struct Unavailable {
    std::string message;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
/// Any other failure; worth another attempt.
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};

/// The classifier's verdict: a final outcome, or a failure the upload request resolves.
using UploadAnswer = std::variant<UploadOutcome, TokenRejected, Throttled, QuotaReached, Unavailable, Failed>;

/// The service's verdict in an upload answer's `status`; any unknown text is `Other`.
enum class ServerUploadStatus : std::uint8_t {
    Queued,
    Duplicate,
    Skipped,
    Rejected,
    RateLimited,
    ServiceUnavailable,
    Unauthorized,
    Forbidden,
    UpgradeRequired,
    Error,
    Other,
};

[[nodiscard]] ServerUploadStatus server_upload_status_from(std::string_view text);

/// The JSON object of an upload answer, fields in declaration order (also the array form).
struct ServerUploadResponse {
    bool success = false;
    std::optional<ServerUploadStatus> status;
    std::optional<std::string> code;
    std::optional<std::string> fingerprint;
    std::optional<policy::CutoffPolicy> cutoffPolicy;
    std::optional<bool> isDuplicate;
    std::optional<bool> skipped;
    std::optional<bool> queued;
    std::optional<std::string> corroboration;
    std::optional<std::string> message;
    std::optional<std::string> error;
    std::optional<std::string> quotaResetAt;
};

/// Reads an answer body; nothing when it is empty, not JSON, or breaks the record's rules.
[[nodiscard]] std::optional<ServerUploadResponse> read_server_upload_response(std::string_view body);

/// Classifies one upload answer. Pure: any status, any body; never fails.
[[nodiscard]] UploadAnswer classify_upload_response(std::uint16_t status, std::string_view body);

/// The pause a `Retry-After` header asks for, from 1 to 300 s. `header` is the first such header's
/// value (nothing when absent); a missing or unusable value gives `fallback` (1 when it is 0,
/// capped at 300). A date is measured from `now`.
[[nodiscard]] std::chrono::seconds retry_after_secs(std::optional<std::string_view> header,
                                                    std::chrono::seconds fallback,
                                                    std::chrono::system_clock::time_point now);

/// An RFC 2822 date-time ("Wed, 21 Oct 2015 07:28:00 GMT", numeric zones, the obsolete US and
/// military zone names); nothing when the text is not one or its day name is not its date's.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text);

}  // namespace tarvix_uploader_lib::tarvix_api
