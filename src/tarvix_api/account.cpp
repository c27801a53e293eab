/*
 * Talks to the service's pairing and account endpoints on behalf of this installation. Each call
 * first consults the authentication state, sends a request with the install token, and turns the
 * HTTP status and JSON body into a result or a message for the user. Refusals feed back into that
 * shared state: a 401 asks to allow a new registration, and in the pairing and status calls a 403
 * or 426 marks the installation as blocked. Only the pairing start obtains a token when needed and
 * repeats a refused request; the other two work with the cached token alone.
 */
#include <fmt/format.h>

#include "env.hpp"
#include "json/json.hpp"
#include "tarvix_api/requests.hpp"

namespace tarvix_uploader_lib::tarvix_api {
namespace {

// Applies to one request at a time: a pairing start that is repeated after a 401 gets 15 seconds
// for each try, and the time spent obtaining the token is not counted in it.
constexpr auto kAccountTimeout = std::chrono::milliseconds{15'000};

/// The answer to a pairing start.
struct PairStartApiResponse {
    // All members are optional so that one type reads both a successful answer and a refusal that
    // carries only an error. The caller must check that the first three are present before using
    // them.
    std::optional<std::string> verifyCode;
    std::optional<std::string> claimUrl;
    std::optional<std::uint64_t> expiresAt;
    std::optional<std::string> error;
};

/// What the service knows of this installation.
struct UploaderMeInstallDto {
    std::optional<std::string> id;
    std::optional<std::string> standing;
    std::uint32_t acceptedUploads = 0;
    std::vector<model::ClaimedToonSummary> claimedToons;
    std::uint32_t claimedToonsCount = 0;
    std::uint32_t effectiveClaimedToonsCount = 0;
    std::optional<std::uint32_t> maxClaimedToons;
};

/// The user account the installation is linked to.
struct UploaderMeAccountDto {
    std::optional<std::string> maskedEmail;
    std::optional<std::string> subscriptionStatus;
    std::vector<model::LinkedBattletagSummary> linkedBattletags;
    std::uint32_t unlinkedDiscoveredCount = 0;
};

/// The answer to an account-status request (and to a refused unpairing).
struct UploaderMeApiResponse {
    bool paired = false;
    std::optional<UploaderMeInstallDto> install;
    std::optional<UploaderMeAccountDto> account;
    std::optional<std::string> error;
};

// The quoted names are the service's JSON keys. A member can be renamed freely, but changing a
// string here changes what is read from the answer.
void read_json(const json::Value& v, UploaderMeInstallDto& out) {
    json::read_object(v, "struct UploaderMeInstallDto",
                      {
                          json::field("id", out.id),
                          json::field("standing", out.standing),
                          json::field("acceptedUploads", out.acceptedUploads, json::kDefault),
                          json::field("claimedToons", out.claimedToons, json::kDefault),
                          json::field("claimedToonsCount", out.claimedToonsCount, json::kDefault),
                          json::field("effectiveClaimedToonsCount", out.effectiveClaimedToonsCount, json::kDefault),
                          json::field("maxClaimedToons", out.maxClaimedToons),
                      });
}

void read_json(const json::Value& v, UploaderMeAccountDto& out) {
    json::read_object(v, "struct UploaderMeAccountDto",
                      {
                          json::field("maskedEmail", out.maskedEmail),
                          json::field("subscriptionStatus", out.subscriptionStatus),
                          json::field("linkedBattletags", out.linkedBattletags, json::kDefault),
                          json::field("unlinkedDiscoveredCount", out.unlinkedDiscoveredCount, json::kDefault),
                      });
}

void read_json(const json::Value& v, UploaderMeApiResponse& out) {
    json::read_object(v, "struct UploaderMeApiResponse",
                      {
                          json::field("paired", out.paired, json::kDefault),
                          json::field("install", out.install),
                          json::field("account", out.account),
                          json::field("error", out.error),
                      });
}

void read_json(const json::Value& v, PairStartApiResponse& out) {
    json::read_object(v, "struct PairStartApiResponse",
                      {
                          json::field("verifyCode", out.verifyCode),
                          json::field("claimUrl", out.claimUrl),
                          json::field("expiresAt", out.expiresAt),
                          json::field("error", out.error),
                      });
}

// For answers where the HTTP status already tells the outcome and the body only adds detail. An
// HTML error page, for instance, gives none instead of an exception, and the caller falls back to
// its own text.
template <class T>
std::optional<T> read_quietly(std::string_view body) {
    try {
        return json::from_str<T>(body);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

/// The answer's error text when it is well formed and has one, else the fallback.
std::string error_text_or(std::string_view body, std::string fallback) {
    auto answer = read_quietly<UploaderMeApiResponse>(body);
    return answer && answer->error ? service_text_excerpt(*answer->error) : std::move(fallback);
}

// The path is appended to the base address as it stands, so it must begin with a slash.
HttpRequest account_request(std::string method, std::string_view path, const std::string& token) {
    HttpRequest request = service_request(std::move(method), env::api_base_url() + std::string(path));
    add_bearer(request, token);
    request.timeout = kAccountTimeout;
    return request;
}

model::AccountStatus status_from(const UploaderMeApiResponse& me) {
    model::AccountStatus status;
    // The service's flag alone is not enough: an answer with paired true but no account is
    // reported as unpaired, so a paired status comes with an account behind it.
    status.paired = me.paired && me.account.has_value();
    // The installation's data is copied even when it is not paired, so its standing and upload
    // counts can be shown before an account is linked. Without this part the members keep their
    // defaults.
    if (me.install) {
        status.installId = me.install->id;
        status.standing = me.install->standing;
        status.acceptedUploads = me.install->acceptedUploads;
        status.claimedToons = me.install->claimedToons;
        status.claimedToonsCount = me.install->claimedToonsCount;
        status.effectiveClaimedToonsCount = me.install->effectiveClaimedToonsCount;
        status.maxClaimedToons = me.install->maxClaimedToons;
    }
    if (me.account) {
        status.maskedEmail = me.account->maskedEmail;
        status.subscriptionStatus = me.account->subscriptionStatus;
        status.linkedBattletags = me.account->linkedBattletags;
        status.unlinkedDiscoveredCount = me.account->unlinkedDiscoveredCount;
    }
    return status;
}

}  // namespace

Result<model::PairingChallenge> start_pairing_http(auth::AuthState& auth, std::span<const std::string> owner_toons,
                                                      const HttpClient& client, std::stop_token stop) {
    // A blocked installation gets its stored message back at once, and no request is sent.
    if (auto blocked = auth.blocked_message()) return Failure{*blocked};
    const std::string base = env::api_base_url();
    // Limits the loop to two passes, so a service that keeps answering 401 cannot hold the caller
    // here.
    bool retried = false;
    for (;;) {
        // Asked for inside the loop, so that the second pass gets its token from the
        // authentication state again and does not simply resend the one just refused.
        auto token = auth::ensure_install_token(client, auth, base, owner_toons, stop);
        if (!token) return Failure{token.error()};
        HttpRequest request = service_request("POST", base + "/api/uploader/pair/start");
        add_bearer(request, token.value());
        request.timeout = kAccountTimeout;
        auto result = client.send(request, stop);
        if (const auto* failure = std::get_if<TransportError>(&result)) {
            return Failure{fmt::format("Network error starting pairing: {}", failure->describe())};
        }
        const auto& response = std::get<HttpResponse>(result);
        const std::string body = response.text();
        // The order of the conditions matters: allow_reregistration changes shared state and runs
        // only for the first 401. When it declines, or when a second 401 arrives, the answer is
        // handled below as an ordinary refusal.
        if (response.status == 401 && !retried && auth.allow_reregistration()) {
            retried = true;
            continue;
        }
        const auto answer = read_quietly<PairStartApiResponse>(body);
        if (response.status >= 200 && response.status <= 299) {
            // The user opens the claim address in the browser: only an https page is offered.
            if (answer && answer->verifyCode && answer->claimUrl && answer->expiresAt &&
                is_https_url(*answer->claimUrl)) {
                return model::PairingChallenge{*answer->verifyCode, *answer->claimUrl, *answer->expiresAt};
            }
            // A 2xx answer that is unreadable, lacks one of the three values or offers a claim
            // address that is not https ends here, and no partial challenge reaches the caller.
            return Failure{"Invalid pairing challenge returned by server"};
        }
        // A 500 with an unreadable body gives "HTTP 500"; with an error member, the excerpt of
        // that text is used.
        std::string message =
            answer && answer->error ? service_text_excerpt(*answer->error) : fmt::format("HTTP {}", response.status);
        // Both statuses block the installation with the same text that is returned here; 426 also
        // records that an upgrade is required. Other refusals leave the authentication state as it
        // is, so the user can simply try again.
        if (response.status == 426) {
            auth.set_upgrade_required();
            auth.mark_blocked(message);
        } else if (response.status == 403) {
            auth.mark_blocked(message);
        }
        return Failure{std::move(message)};
    }
}

Result<model::AccountStatus> fetch_account_status_http(auth::AuthState& auth, const HttpClient& client,
                                                       std::stop_token stop) {
    if (auto blocked = auth.blocked_message()) return Failure{*blocked};
    // Not "unpaired": the token that pairs this installation is in a keyring that cannot tell it.
    if (auto failure = auth.keyring_failure()) return *failure;
    // Only a cached token is used: asking for the status must not register a new installation as a
    // side effect.
    const auto token = auth.cached_token();
    // Having no token is a normal state, not a failure: the default status says unpaired, with
    // zero counts.
    if (!token) return model::AccountStatus{};
    auto result = client.send(account_request("GET", "/api/uploader/me", *token), stop);
    if (const auto* failure = std::get_if<TransportError>(&result)) {
        return Failure{fmt::format("Network error contacting Tarvix: {}", failure->describe())};
    }
    const auto& response = std::get<HttpResponse>(result);
    const std::string body = response.text();
    // The 426, 403 and 401 cases must come before the general range check below, which would turn
    // them into plain failures and leave the authentication state unchanged.
    if (response.status == 426) {
        std::string message = error_text_or(body, "Please upgrade Tarvix Replay Uploader");
        auth.set_upgrade_required();
        auth.mark_blocked(message);
        return Failure{std::move(message)};
    }
    if (response.status == 403) {
        std::string message = error_text_or(body, "Uploader install is blocked");
        auth.mark_blocked(message);
        return Failure{std::move(message)};
    }
    // The service no longer accepts the token, so the installation is shown as unpaired. The
    // result of allow_reregistration is ignored because nothing is repeated here.
    if (response.status == 401) {
        (void)auth.allow_reregistration();
        return model::AccountStatus{};
    }
    if (response.status < 200 || response.status > 299) {
        // A 503 without a readable error text becomes "Failed to load account status: HTTP 503".
        return Failure{fmt::format("Failed to load account status: {}",
                                      error_text_or(body, fmt::format("HTTP {}", response.status)))};
    }
    // Unlike the error paths, a successful answer must parse, and the parser's own text goes into
    // the failure. Reading it quietly would lose that reason.
    try {
        return status_from(json::from_str<UploaderMeApiResponse>(body));
    } catch (const json::Error& e) {
        return Failure{fmt::format("Invalid account status response: {}", e.what())};
    }
}

// There is no check for a block here, so a blocked installation can still be unlinked from its
// account.
Result<Done> disconnect_account_http(auth::AuthState& auth, const HttpClient& client, std::stop_token stop) {
    if (auto failure = auth.keyring_failure()) return *failure;
    const auto token = auth.cached_token();
    // Without a token there is no link to remove, so the call succeeds and sends nothing.
    if (!token) return Done{};
    auto result = client.send(account_request("DELETE", "/api/uploader/me", *token), stop);
    if (const auto* failure = std::get_if<TransportError>(&result)) {
        return Failure{fmt::format("Network error disconnecting account: {}", failure->describe())};
    }
    const auto& response = std::get<HttpResponse>(result);
    // A refused token counts as disconnected, since it no longer gives access to the account.
    if (response.status == 401) {
        (void)auth.allow_reregistration();
        return Done{};
    }
    if (response.status >= 200 && response.status <= 299) return Done{};
    // A 403 or 426 also ends here as a plain failure: this call does not mark the installation as
    // blocked.
    return Failure{fmt::format("Failed to disconnect account: {}",
                                  error_text_or(response.text(), fmt::format("HTTP {}", response.status)))};
}

}  // namespace tarvix_uploader_lib::tarvix_api
