#pragma once
/// The requests of the service operations against the real service, one function per operation.
/// The `ApiClient` picks between these and the dry-run mock; tests call them through the client.

#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tarvix_api/tarvix_api.hpp"

namespace tarvix_uploader_lib::tarvix_api {

/// The log target of the service client. Its lines never carry the install token.
inline constexpr std::string_view kLogTarget = "tarvix_uploader_lib::tarvix_api";

/// The header every service request but registration carries.
inline constexpr std::string_view kClientHeader = "x-uploader-client";
inline constexpr std::string_view kClientHeaderValue = "tarvix-uploader";

/// A request with the method, the address and the client header.
[[nodiscard]] HttpRequest service_request(std::string method, std::string url);
/// Adds "Authorization: Bearer {token}" and keeps the request off plain-text networks.
void add_bearer(HttpRequest& request, const std::string& token);

[[nodiscard]] UploadOutcome upload_replay_http(UploadRequest request, auth::AuthState& auth,
                                               std::vector<std::string> registration_toons, const HttpClient& client,
                                               runtime::Clock& clock, std::stop_token stop);

[[nodiscard]] CheckHashesResponse check_hashes_http(std::span<const std::string> owner_toons,
                                                    std::span<const std::string> hashes,
                                                    std::span<const std::string> fingerprints, auth::AuthState& auth,
                                                    const HttpClient& client, std::stop_token stop);

/// Splits ids into file hashes and fingerprints (ids containing "-"), in order.
void split_ids(std::span<const std::string> ids, std::vector<std::string>& hashes,
               std::vector<std::string>& fingerprints);

[[nodiscard]] Result<std::optional<policy::CutoffPolicy>> fetch_cutoff_policy_http(const HttpClient& client,
                                                                                       MockBackend* mock,
                                                                                       std::stop_token stop);

[[nodiscard]] Result<model::PairingChallenge> start_pairing_http(auth::AuthState& auth,
                                                                    std::span<const std::string> owner_toons,
                                                                    const HttpClient& client, std::stop_token stop);
[[nodiscard]] Result<model::AccountStatus> fetch_account_status_http(auth::AuthState& auth, const HttpClient& client,
                                                                        std::stop_token stop);
[[nodiscard]] Result<Done> disconnect_account_http(auth::AuthState& auth, const HttpClient& client,
                                                      std::stop_token stop);

[[nodiscard]] Result<LobbyScoutResponse> lobby_scout_http(const LobbyScoutRequest& request, const HttpClient& client,
                                                             std::stop_token stop);

}  // namespace tarvix_uploader_lib::tarvix_api
