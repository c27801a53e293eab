// The two requests that need no install token: the cut-off policy and the lobby scout.
#include <fmt/format.h>

#include "env.hpp"
#include "json/json.hpp"
#include "tarvix_api/requests.hpp"

namespace tarvix_uploader_lib::tarvix_api {
namespace {

// Both calls take the same path: build a request, block on the client until it ends, then check in
// turn for a transport failure, a status outside 200 to 299, and a body that is cut off or does
// not parse. Each of these becomes a Failure whose text is already complete. Neither call retries,
// and a parse error in the answer is caught before it can reach the caller.
constexpr std::string_view kDecodeError = "error decoding response body";

/// The answer of the policy endpoint; the policy may be absent or null.
std::optional<policy::CutoffPolicy> read_patch_response(std::string_view body) {
    // A json::Error raised here or while reading the field is left to the caller, which turns it
    // into the decode failure.
    const json::Value v = json::parse(body);
    std::optional<policy::CutoffPolicy> policy;
    json::read_object(v, "struct PatchApiResponse", {json::field("cutoffPolicy", policy)},
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
    return policy;
}

}  // namespace

void read_json(const json::Value& v, LobbyScoutResponse& out) {
    json::read_object(v, "struct LobbyScoutResponse",
                      {
                          json::field("recommendedMode", out.recommendedMode, json::kDefault),
                          json::field("players", out.players, json::kDefault),
                      },
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
}

// Success has two forms: a policy, or an empty optional when the service names none. Callers must
// not take the empty optional for a failure.
Result<std::optional<policy::CutoffPolicy>> fetch_cutoff_policy_http(const HttpClient& client, MockBackend* mock,
                                                                     std::stop_token stop) {
    const HttpRequest request = service_request("GET", env::api_base_url() + "/api/patch");
    auto result = client.send(request, stop);
    if (const auto* failure = std::get_if<TransportError>(&result)) {
        // Only the sending failure is reported, whatever the underlying kind.
        return Failure{TransportError{"error sending request", failure->url}.describe()};
    }
    const auto& response = std::get<HttpResponse>(result);
    // A 404, for example, gives "HTTP 404 Not Found"; the error body is left out of the message.
    if (response.status < 200 || response.status > 299) {
        return Failure{fmt::format("HTTP {}", status_with_reason(response.status))};
    }
    if (!response.body_complete) return Failure{std::string(kDecodeError)};
    std::optional<policy::CutoffPolicy> policy;
    try {
        policy = read_patch_response(response.text());
    } catch (const json::Error&) {
        return Failure{std::string(kDecodeError)};
    }
    // An answer without a policy leaves the mock backend's current one as it is.
    if (policy && mock != nullptr) mock->set_policy(*policy);
    return policy;
}

std::string lobby_scout_body(const LobbyScoutRequest& request) {
    json::Object body{{"region", static_cast<unsigned>(request.region)},
                      {"players", replay_parser::serialize_lobby_players(request.players)}};
    // An unset option leaves the key out entirely, while an explicit false is still sent.
    if (request.includeLegacy) body.push("includeLegacy", json::Value(*request.includeLegacy));
    return json::write(json::Value(std::move(body)));
}

std::optional<LobbyScoutResponse> read_lobby_scout_response(std::string_view body) {
    try {
        return json::from_str<LobbyScoutResponse>(body);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

Result<LobbyScoutResponse> lobby_scout_http(const LobbyScoutRequest& request, const HttpClient& client,
                                            std::stop_token stop) {
    const std::string address = env::api_base_url() + "/api/players/lobby-scout";
    HttpRequest http = service_request("POST", address);
    http.json_body = lobby_scout_body(request);
    auto result = client.send(http, stop);
    if (const auto* failure = std::get_if<TransportError>(&result)) {
        // Unlike the policy request, this message keeps the failure's own kind and URL. libcurl's
        // reason stays out, as describe() omits it.
        return Failure{fmt::format("Network error contacting Tarvix ({}): {}", address, failure->describe())};
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status < 200 || response.status > 299) {
        return Failure{fmt::format("Tarvix ({}) returned HTTP {}", address, status_with_reason(response.status))};
    }
    // A cut-off body is not parsed at all and gives the same nullopt as malformed JSON, so both
    // end in the one message below.
    auto answer = response.body_complete ? read_lobby_scout_response(response.text()) : std::nullopt;
    if (!answer) return Failure{fmt::format("Invalid lobby scout response: {}", kDecodeError)};
    return std::move(*answer);
}

}  // namespace tarvix_uploader_lib::tarvix_api
