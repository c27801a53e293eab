/*
 * Sends each service operation either to the in-process mock or to its HTTP function, and builds
 * the request parts those functions share. When a mock is present, uploads, preflight checks and
 * account calls go to it and return before any owner toons are gathered. The cut-off policy and
 * the lobby scout take the HTTP route in both modes. The toon list is the state the client itself
 * fills after construction, and it is guarded by its own mutex.
 */
#include "tarvix_api/tarvix_api.hpp"

#include <algorithm>

#include "tarvix_api/requests.hpp"

namespace tarvix_uploader_lib::tarvix_api {

HttpRequest service_request(std::string method, std::string url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back(std::string(kClientHeader), std::string(kClientHeaderValue));
    return request;
}

void add_bearer(HttpRequest& request, const std::string& token) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.carries_secret = true;
}

ApiClient::ApiClient(std::shared_ptr<auth::AuthState> auth, std::shared_ptr<MockBackend> mock,
                     std::shared_ptr<runtime::Clock> clock, const HttpClient* http)
    : auth_(std::move(auth)), mock_(std::move(mock)), clock_(std::move(clock)), http_(http) {}

// The injected client is a raw pointer that is not owned here, so it must outlive this object;
// null falls back to the process-wide client.
const HttpClient& ApiClient::http() const { return http_ != nullptr ? *http_ : http_client(); }

// The provider is asked again on each call while the list is empty; after the first non-empty
// answer the list stays fixed. It runs with the mutex held, so a provider that called back into
// owner_toons() on this client would deadlock.
std::vector<std::string> ApiClient::merge_owner_toons() {
    std::lock_guard lock(owner_toons_mutex_);
    if (owner_toons_.empty()) {
        if (const auto& provider = auth_->owner_toon_provider()) {
            for (std::string& handle : provider()) {
                // The cap counts kept handles, not offered ones: ten handles with three repeats
                // give seven entries.
                if (owner_toons_.size() >= kMaxOwnerToons) break;
                if (std::find(owner_toons_.begin(), owner_toons_.end(), handle) == owner_toons_.end()) {
                    owner_toons_.push_back(std::move(handle));
                }
            }
        }
    }
    return owner_toons_;
}

UploadOutcome ApiClient::upload_replay(UploadRequest request, std::stop_token stop) {
    if (mock_) return mock_->upload_replay(std::move(request), stop);
    return upload_replay_http(std::move(request), *auth_, merge_owner_toons(), http(), *clock_, stop);
}

std::set<std::string> ApiClient::check_ids(std::span<const std::string> ids, std::stop_token stop) {
    std::vector<std::string> hashes, fingerprints;
    split_ids(ids, hashes, fingerprints);
    CheckHashesResponse answer = check_hashes(hashes, fingerprints, stop);
    std::set<std::string> known = std::move(answer.existingHashes);
    // An id present in both sets stays behind in the answer and is dropped with it, so the result
    // holds it once.
    known.merge(answer.existingFingerprints);
    return known;
}

CheckHashesResponse ApiClient::check_hashes(std::span<const std::string> hashes,
                                            std::span<const std::string> fingerprints, std::stop_token stop) {
    if (mock_) return mock_->check_hashes(hashes, fingerprints);
    const auto toons = merge_owner_toons();
    return check_hashes_http(toons, hashes, fingerprints, *auth_, http(), stop);
}

Result<std::optional<policy::CutoffPolicy>> ApiClient::fetch_cutoff_policy(std::stop_token stop) {
    // The mock pointer is null outside dry-run mode.
    return fetch_cutoff_policy_http(http(), mock_.get(), stop);
}

Result<LobbyScoutResponse> ApiClient::lobby_scout(const LobbyScoutRequest& request, std::stop_token stop) {
    return lobby_scout_http(request, http(), stop);
}

std::vector<std::string> ApiClient::owner_toons() { return merge_owner_toons(); }

Result<model::AccountStatus> ApiClient::account_status(std::stop_token stop) {
    if (mock_) return mock_->account_status();
    return fetch_account_status_http(*auth_, http(), stop);
}

Result<model::PairingChallenge> ApiClient::start_pairing(std::stop_token stop) {
    if (mock_) return mock_->pair_start();
    const auto toons = merge_owner_toons();
    return start_pairing_http(*auth_, toons, http(), stop);
}

Result<Done> ApiClient::unpair(std::stop_token stop) {
    if (mock_) {
        mock_->unpair();
        return Done{};
    }
    return disconnect_account_http(*auth_, http(), stop);
}

}  // namespace tarvix_uploader_lib::tarvix_api
