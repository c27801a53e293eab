#pragma once
/// The web service as the application sees it: the `UploaderApi` interface with its nine
/// operations and its one implementation, the `ApiClient`, which talks to the service over HTTPS
/// or, in dry-run mode, routes the upload, preflight and account operations to the in-process
/// mock service. Operations block; callers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "auth.hpp"
#include "model/account.hpp"
#include "model/lobby.hpp"
#include "policy.hpp"
#include "replay_parser/lobby.hpp"
#include "runtime/clock.hpp"
#include "tarvix_api/classify.hpp"
#include "tarvix_api/http.hpp"
#include "tarvix_api/result.hpp"

namespace tarvix_uploader_lib::tarvix_api {

/// One replay to upload, handed over by the pipeline.
struct UploadRequest {
    /// The file's name without folders; the form's file name.
    std::string file_name;
    /// Lower-case hexadecimal SHA-256 of the contents. Not sent; the dry-run mock reads it.
    std::string file_hash;
    /// The match fingerprint when known. Carried, not sent.
    std::optional<std::string> fingerprint;
    /// Toon handle of the account folder the replay lies in; sent, and added to a registration.
    std::optional<std::string> owner_toon;
    /// The file's contents, shared and immutable.
    std::shared_ptr<const std::vector<std::uint8_t>> data;
};

/// A file the service refuses in a preflight, with its reason code.
struct SkippedHashEntry {
    std::string hash;
    std::string code;
    friend bool operator==(const SkippedHashEntry&, const SkippedHashEntry&) = default;
};

/// The preflight answer, merged over its batches.
struct CheckHashesResponse {
    std::set<std::string> existingHashes;
    std::set<std::string> existingFingerprints;
    /// In arrival order.
    std::vector<SkippedHashEntry> skippedHashes;
    /// The last batch's policy, when any batch carried one.
    std::optional<policy::CutoffPolicy> cutoffPolicy;
    friend bool operator==(const CheckHashesResponse&, const CheckHashesResponse&) = default;
};

/// Reads one preflight answer (camelCase keys or their snake_case aliases).
[[nodiscard]] std::optional<CheckHashesResponse> read_check_hashes_response(std::string_view body);

/// The lobby-scout question: the lobby's region and players.
struct LobbyScoutRequest {
    std::uint8_t region = 0;
    std::vector<replay_parser::LobbyPlayer> players;
    /// Written only when set.
    std::optional<bool> includeLegacy;
};

/// The compact JSON body of a lobby-scout request.
[[nodiscard]] std::string lobby_scout_body(const LobbyScoutRequest& request);

/// The service's profiles of a lobby's players.
struct LobbyScoutResponse {
    /// "Storm League" when the answer names none.
    std::string recommendedMode = "Storm League";
    std::vector<model::LobbyPlayerScout> players;
    friend bool operator==(const LobbyScoutResponse&, const LobbyScoutResponse&) = default;
};

/// Reads a lobby-scout answer; nothing when it breaks any of the record rules.
[[nodiscard]] std::optional<LobbyScoutResponse> read_lobby_scout_response(std::string_view body);

/// The in-process service that answers in dry-run mode. The mock service implements it; nothing
/// it does reaches the network.
class MockBackend {
public:
    virtual ~MockBackend() = default;
    /// The simulated upload, its answer classified and resolved without retries. A requested
    /// `stop` cuts short the simulated network delay; the upload then does not happen.
    [[nodiscard]] virtual UploadOutcome upload_replay(UploadRequest request, std::stop_token stop) = 0;
    [[nodiscard]] virtual CheckHashesResponse check_hashes(std::span<const std::string> hashes,
                                                           std::span<const std::string> fingerprints) = 0;
    [[nodiscard]] virtual model::PairingChallenge pair_start() = 0;
    [[nodiscard]] virtual model::AccountStatus account_status() = 0;
    virtual void unpair() = 0;
    /// Adopts the policy the real service sent, so the mock's answers apply it.
    virtual void set_policy(policy::CutoffPolicy policy) = 0;
};

/// The service interface; one shared instance, the `ApiClient`.
class UploaderApi {
public:
    virtual ~UploaderApi() = default;

    /// Uploads one replay (up to three attempts). Never fails: every failure is an outcome.
    /// A requested `stop` ends the back-off waits and the request in flight.
    [[nodiscard]] virtual UploadOutcome upload_replay(UploadRequest request, std::stop_token stop = {}) = 0;
    /// The ids (file hashes, or fingerprints, which contain "-") the service already holds.
    [[nodiscard]] virtual std::set<std::string> check_ids(std::span<const std::string> ids,
                                                          std::stop_token stop = {}) = 0;
    /// The preflight of a scan, in batches of 500. Never fails: a problem only shrinks the answer.
    [[nodiscard]] virtual CheckHashesResponse check_hashes(std::span<const std::string> hashes,
                                                           std::span<const std::string> fingerprints,
                                                           std::stop_token stop = {}) = 0;
    // A requested `stop` ends any of the requests below at once, as a failure to send: no request
    // outlives the task (or the program) that waits for it.

    /// The service's cut-off policy; nothing when its answer carries none.
    [[nodiscard]] virtual Result<std::optional<policy::CutoffPolicy>> fetch_cutoff_policy(std::stop_token stop = {}) = 0;
    /// The service's profiles of a lobby's players. Never routed to the mock.
    [[nodiscard]] virtual Result<LobbyScoutResponse> lobby_scout(const LobbyScoutRequest& request,
                                                                 std::stop_token stop = {}) = 0;
    /// This installation's owner toons (at most 8), asked of the provider until it names some.
    [[nodiscard]] virtual std::vector<std::string> owner_toons() = 0;
    [[nodiscard]] virtual Result<model::AccountStatus> account_status(std::stop_token stop = {}) = 0;
    [[nodiscard]] virtual Result<model::PairingChallenge> start_pairing(std::stop_token stop = {}) = 0;
    [[nodiscard]] virtual Result<Done> unpair(std::stop_token stop = {}) = 0;
};

/// The most owner toons the client keeps.
inline constexpr std::size_t kMaxOwnerToons = 8;

/// The `UploaderApi` over the real service (and the mock in dry-run mode).
class ApiClient final : public UploaderApi {
public:
    /// `mock` is present exactly in dry-run mode. `http` defaults to the process-wide client.
    ApiClient(std::shared_ptr<auth::AuthState> auth, std::shared_ptr<MockBackend> mock = nullptr,
              std::shared_ptr<runtime::Clock> clock = runtime::Clock::system(), const HttpClient* http = nullptr);
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;
    ApiClient(ApiClient&&) = delete;
    ApiClient& operator=(ApiClient&&) = delete;

    [[nodiscard]] UploadOutcome upload_replay(UploadRequest request, std::stop_token stop = {}) override;
    [[nodiscard]] std::set<std::string> check_ids(std::span<const std::string> ids, std::stop_token stop = {}) override;
    [[nodiscard]] CheckHashesResponse check_hashes(std::span<const std::string> hashes,
                                                   std::span<const std::string> fingerprints,
                                                   std::stop_token stop = {}) override;
    [[nodiscard]] Result<std::optional<policy::CutoffPolicy>> fetch_cutoff_policy(std::stop_token stop = {}) override;
    [[nodiscard]] Result<LobbyScoutResponse> lobby_scout(const LobbyScoutRequest& request,
                                                         std::stop_token stop = {}) override;
    [[nodiscard]] std::vector<std::string> owner_toons() override;
    [[nodiscard]] Result<model::AccountStatus> account_status(std::stop_token stop = {}) override;
    [[nodiscard]] Result<model::PairingChallenge> start_pairing(std::stop_token stop = {}) override;
    [[nodiscard]] Result<Done> unpair(std::stop_token stop = {}) override;

    [[nodiscard]] const std::shared_ptr<auth::AuthState>& auth() const { return auth_; }

private:
    /// Fills the owner-toon list from the provider once it names some; returns a copy.
    [[nodiscard]] std::vector<std::string> merge_owner_toons();
    [[nodiscard]] const HttpClient& http() const;

    std::shared_ptr<auth::AuthState> auth_;
    std::shared_ptr<MockBackend> mock_;
    std::shared_ptr<runtime::Clock> clock_;
    const HttpClient* http_;
    std::mutex owner_toons_mutex_;
    std::vector<std::string> owner_toons_;
};

}  // namespace tarvix_uploader_lib::tarvix_api
