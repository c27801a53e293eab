#pragma once
// The part of the pipeline fixture that needs neither the test framework nor the fake service, so
// that the pipeline benchmark builds on it as well: the start time of the manual clock, the
// cut-off policy the pipeline runs under, and a service that answers everything but uploads with
// nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "policy.hpp"
#include "tarvix_api/tarvix_api.hpp"

namespace pipeline_fixture {

using namespace tarvix_uploader_lib;

/// 2025-03-01T12:00:00Z: later than every sample replay, so none looks like a future game.
inline const std::chrono::system_clock::time_point kStart{std::chrono::seconds{1'740'830'400}};

/// A policy that takes most samples: Storm League, Quick Match and ARAM from patch 2.40.0 on.
inline policy::CutoffPolicy test_policy(std::int64_t fetched_at, std::string version = "test-policy") {
    policy::CutoffPolicy p = policy::default_cutoff_policy();
    p.minMajorPatch = "2.40.0";
    p.allowedMajorPatches = {};
    p.version = std::move(version);
    p.lastFetchedTimestamp = fetched_at;
    return p;
}

/// A service of the test's own: it knows no replay, has no policy and no account, and leaves
/// uploads to the subclass.
class IdleApi : public tarvix_api::UploaderApi {
public:
    std::set<std::string> check_ids(std::span<const std::string>, std::stop_token) override { return {}; }
    tarvix_api::CheckHashesResponse check_hashes(std::span<const std::string>, std::span<const std::string>,
                                                 std::stop_token) override {
        return {};
    }
    tarvix_api::Result<std::optional<policy::CutoffPolicy>> fetch_cutoff_policy(std::stop_token) override {
        return std::optional<policy::CutoffPolicy>();
    }
    tarvix_api::Result<tarvix_api::LobbyScoutResponse> lobby_scout(const tarvix_api::LobbyScoutRequest&,
                                                                   std::stop_token) override {
        return tarvix_api::Failure{"unused"};
    }
    std::vector<std::string> owner_toons() override { return {}; }
    tarvix_api::Result<model::AccountStatus> account_status(std::stop_token) override { return tarvix_api::Failure{"unused"}; }
    tarvix_api::Result<model::PairingChallenge> start_pairing(std::stop_token) override { return tarvix_api::Failure{"unused"}; }
    tarvix_api::Result<tarvix_api::Done> unpair(std::stop_token) override { return tarvix_api::Done{}; }
};

}  // namespace pipeline_fixture
