/*
 * Uploads one replay over HTTP and turns whatever happens into an UploadOutcome. Checks for a
 * blocked installation and an unreadable keyring come first; then a loop obtains a token, sends
 * the form and classifies the answer. Transport errors and general failures back off and try
 * again, and a first 401 can lead to another round with a new registration. Throttling, quota and
 * unavailability return at once and leave the waiting to the caller through the outcome's fields.
 * The AuthState is shared with other calls, so a block recorded here reaches beyond this upload.
 */
#include <algorithm>

#include "env.hpp"
#include "logging.hpp"
#include "tarvix_api/requests.hpp"
#include "util/random.hpp"

namespace tarvix_uploader_lib::tarvix_api {
namespace {

using model::UploadStatus;

// Counts every round of the loop, including one spent on a rejected token.
constexpr int kMaxAttempts = 3;
// Reported to the caller when the last attempt fails; it is not slept here.
constexpr std::chrono::seconds kFailurePause{10};
constexpr std::chrono::seconds kThrottleDefault{30};
constexpr std::chrono::seconds kUnavailableDefault{15};

/// The wait after attempt n (1 or 2): 2^n s plus a random 0 to 2^(n-1) × 500 ms.
std::chrono::milliseconds backoff_after(int attempt) {
    const std::uint64_t base = (std::uint64_t{1} << attempt) * 1000;
    // The added 1 makes the upper bound reachable. After attempt 1 the spread is 501, giving 2000
    // to 2500 ms; after attempt 2 it is 1001, giving 4000 to 5000 ms. An attempt of 0 would shift
    // by a negative amount, so counting must start at 1.
    const std::uint64_t spread = (std::uint64_t{1} << (attempt - 1)) * 500 + 1;
    const auto jitter = static_cast<std::uint64_t>(util::random_u64() % spread);
    return std::chrono::milliseconds{base + jitter};
}

UploadOutcome outcome_of(UploadStatus status) {
    UploadOutcome o;
    o.status = std::move(status);
    return o;
}

// A pause of nullopt means the failure asks for no waiting, as when the upload was stopped.
UploadOutcome failed_outcome(std::string message, std::optional<std::chrono::seconds> pause) {
    UploadOutcome o = outcome_of(UploadStatus::error(std::move(message)));
    o.pause_secs = pause;
    return o;
}

/// The outcome of a blocked installation: the message, and whether a newer client is demanded.
UploadOutcome blocked_outcome(std::string message, const auth::AuthState& auth) {
    UploadOutcome o = outcome_of(UploadStatus::forbidden(std::move(message)));
    o.upgrade_required = auth.upgrade_required();
    return o;
}

HttpRequest upload_form(const std::string& url, const UploadRequest& request, const std::optional<std::string>& token) {
    HttpRequest http = service_request("POST", url);
    http.ends_on_stall = true;
    // Without a token the form goes out with no Authorization header at all.
    if (token) add_bearer(http, *token);
    FormPart file;
    file.name = "file";
    file.bytes = request.data;  // each attempt sends the one buffer; nothing is copied
    file.file_name = request.file_name;
    file.content_type = "application/octet-stream";
    http.form.push_back(std::move(file));
    if (request.owner_toon) {
        FormPart toon;
        toon.name = "ownerToon";
        toon.data = *request.owner_toon;
        http.form.push_back(std::move(toon));
    }
    return http;
}

}  // namespace

UploadOutcome upload_replay_http(UploadRequest request, auth::AuthState& auth, std::vector<std::string> toons,
                                 const HttpClient& client, runtime::Clock& clock, std::stop_token stop) {
    // Checked before the keyring and the network, so a blocked installation sends nothing.
    if (auto blocked = auth.blocked_message()) {
        return blocked_outcome(*blocked, auth);
    }
    // Extends only this call's copy of the list, which is used for registration. If the list is
    // already full the toon is left out there, but the form still carries it as ownerToon.
    if (request.owner_toon && std::find(toons.begin(), toons.end(), *request.owner_toon) == toons.end() &&
        toons.size() < auth::kMaxRegistrationToons) {
        toons.push_back(*request.owner_toon);
    }
    // The token is in a keyring that cannot tell it now: the replay waits for it rather than go
    // out without the token, or under a new installation.
    if (auto wait = auth.keyring_wait_message()) {
        logging::info(kLogTarget, "Upload waits for the keyring: {}", *wait);
        // Waiting blocks this thread; if it ends without success, the upload fails with the
        // keyring's message and no pause.
        if (!auth.wait_for_keyring(stop)) return failed_outcome(std::move(*wait), std::nullopt);
    }
    const std::string base = env::api_base_url();
    const std::string url = base + "/api/upload-replay";
    // Limits re-registration to one per upload, so a service that keeps answering 401 cannot use
    // up the attempts on new registrations.
    bool reregistered = false;

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        std::optional<std::string> token;
        // Asked for inside the loop so that the round after a 401 can pick up a new token.
        auto obtained = auth::ensure_install_token(client, auth, base, toons, stop);
        if (obtained) {
            token = std::move(obtained).value();
        } else if (auth.blocked_message()) {
            // The check at the top found no block, so this one appeared since then, for instance
            // during registration. Any other registration error lets the upload go on without a
            // token.
            return blocked_outcome(obtained.error(), auth);
        } else {
            logging::warn(kLogTarget, "Proceeding without bearer token after registration error: {}", obtained.error());
        }

        const HttpRequest http = upload_form(url, request, token);
        logging::info(kLogTarget, "Uploading to Tarvix attempt {}", attempt);
        auto result = client.send(http, stop);

        // A failure that may be tried again: back off, or end after the last attempt.
        auto retry_or_end = [&](const std::string& message) -> std::optional<UploadOutcome> {
            // The stop is tested before the attempt count, so an upload cancelled during its third
            // attempt reports no pause instead of 10 seconds. A sleep that returns false is
            // treated as a stop too. An empty result tells the loop to go on.
            if (stop.stop_requested()) return failed_outcome(message, std::nullopt);
            if (attempt == kMaxAttempts) return failed_outcome(message, kFailurePause);
            if (!clock.sleep_for(backoff_after(attempt), stop)) return failed_outcome(message, std::nullopt);
            return std::nullopt;
        };

        if (const auto* failure = std::get_if<TransportError>(&result)) {
            const std::string description = failure->describe();
            logging::error(kLogTarget, "Tarvix network error: {}", description);
            if (auto end = retry_or_end(description)) return *end;
            continue;
        }

        const auto& response = std::get<HttpResponse>(result);
        UploadAnswer answer = classify_upload_response(response.status, response.text());

        if (auto* outcome = std::get_if<UploadOutcome>(&answer)) {
            // A Forbidden outcome without a message ends only this upload; one with a message is
            // recorded in the shared AuthState, where the check at the top looks for it.
            if (outcome->status.kind() == model::UploadStatusKind::Forbidden && !outcome->status.message().empty()) {
                if (outcome->upgrade_required) auth.set_upgrade_required();
                auth.mark_blocked(outcome->status.message());
            }
            return std::move(*outcome);
        }
        if (auto* rejected = std::get_if<TokenRejected>(&answer)) {
            // The local flag is tested first, so a second 401 goes straight to the unauthorized
            // outcome without asking AuthState again. The retry has no back-off but does use up an
            // attempt.
            if (!reregistered && auth.allow_reregistration()) {
                reregistered = true;
                logging::info(kLogTarget, "Token rejected with 401; cleared token and retrying with re-registration");
                continue;
            }
            return outcome_of(UploadStatus::unauthorized(rejected->message));
        }
        if (auto* throttled = std::get_if<Throttled>(&answer)) {
            // Not retried here: the pause travels with the outcome, with 30 seconds as the default
            // passed for the header's value.
            const auto pause = retry_after_secs(response.header("retry-after"), kThrottleDefault, clock.now());
            logging::warn(kLogTarget, "Tarvix rate limited (429). Pause gate {}s.", pause.count());
            UploadOutcome o = outcome_of(UploadStatus::rate_limited(throttled->message));
            o.pause_secs = pause;
            return o;
        }
        if (auto* quota = std::get_if<QuotaReached>(&answer)) {
            logging::warn(kLogTarget, "Tarvix daily upload quota reached (429 DAILY_QUOTA): {}", quota->message);
            UploadOutcome o = outcome_of(UploadStatus::rate_limited(quota->message));
            // Marked by a flag instead of a pause, which lets the caller tell a used-up quota from
            // ordinary throttling though both have the rate-limited status.
            o.daily_quota = true;
            return o;
        }
        if (auto* unavailable = std::get_if<Unavailable>(&answer)) {
            const auto pause = retry_after_secs(response.header("retry-after"), kUnavailableDefault, clock.now());
            logging::warn(kLogTarget, "Tarvix service unavailable (503). Pause gate {}s.", pause.count());
            return failed_outcome(unavailable->message, pause);
        }
        // The remaining alternative of the answer; a new one added to UploadAnswer needs its own
        // branch above, or std::get throws here.
        const auto& failed = std::get<Failed>(answer);
        logging::warn(kLogTarget, "Tarvix upload failed: {}", failed.message);
        if (auto end = retry_or_end(failed.message)) return *end;
    }
    // Reached when the first 401 of this upload falls on the third attempt: the re-registration
    // branch continues, but no round is left.
    return failed_outcome("Max retries exceeded", std::nullopt);
}

}  // namespace tarvix_uploader_lib::tarvix_api
