#pragma once
/// The user's account as the Settings screen shows it: the account status of this installation,
/// the BattleTags and toons linked to it, a pairing challenge, and the breach of the
/// account-folder limit. The two summaries are read from the service's answers; the rest is
/// written only. Members are named by their JSON keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tarvix_uploader_lib::model {

/// A BattleTag linked to the user's account.
struct LinkedBattletagSummary {
    std::string battletag;
    std::uint8_t region = 0;
    bool isPrimary = false;

    friend bool operator==(const LinkedBattletagSummary&, const LinkedBattletagSummary&) = default;
};

/// A toon (player account) claimed by the user's account; `handle` is its toon handle.
struct ClaimedToonSummary {
    std::string handle;
    std::optional<std::uint8_t> region;
    std::optional<std::string> battletag;

    friend bool operator==(const ClaimedToonSummary&, const ClaimedToonSummary&) = default;
};

/// The account state of this installation: the result of "get_account_status". The
/// default value is the not-paired status.
struct AccountStatus {
    bool paired = false;
    std::optional<std::string> installId;
    std::optional<std::string> standing;
    std::uint32_t acceptedUploads = 0;
    std::optional<std::string> maskedEmail;
    std::optional<std::string> subscriptionStatus;
    std::vector<LinkedBattletagSummary> linkedBattletags;
    std::uint32_t unlinkedDiscoveredCount = 0;
    std::vector<ClaimedToonSummary> claimedToons;
    std::uint32_t claimedToonsCount = 0;
    std::uint32_t effectiveClaimedToonsCount = 0;
    /// The most toons the account may claim, when the service says.
    std::optional<std::uint32_t> maxClaimedToons;

    friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

/// The breach of the account-folder limit, shown in the watcher status and kept in the shared
/// state while it lasts.
struct ToonLimitExceeded {
    /// Distinct toons among the folders considered.
    std::uint64_t localCount = 0;
    /// Toons already claimed by this account on the service.
    std::uint64_t serverClaimedCount = 0;
    /// Distinct toons of both together.
    std::uint64_t projectedCount = 0;
    /// The account-folder limit in force.
    std::uint64_t maxAllowed = 0;
    /// Considered toons the service does not count yet; their folders are paused.
    std::uint64_t pausedFoldersCount = 0;

    friend bool operator==(const ToonLimitExceeded&, const ToonLimitExceeded&) = default;
};

/// The challenge of an account pairing: the code the user confirms at `claimUrl` before
/// `expiresAtMs` (milliseconds since the Unix epoch). The result of "start_account_pairing".
struct PairingChallenge {
    std::string verifyCode;
    std::string claimUrl;
    std::uint64_t expiresAtMs = 0;

    friend bool operator==(const PairingChallenge&, const PairingChallenge&) = default;
};

/// Every key required; also read from an array of the three values.
void read_json(const json::Value& v, LinkedBattletagSummary& out);
/// "handle" required; "region" and "battletag" none when missing or null.
void read_json(const json::Value& v, ClaimedToonSummary& out);

[[nodiscard]] json::Value to_json(const LinkedBattletagSummary& summary);
/// Absent region and battletag are written as null.
[[nodiscard]] json::Value to_json(const ClaimedToonSummary& summary);
/// Absent texts are written as null; "maxClaimedToons" is left out when absent.
[[nodiscard]] json::Value to_json(const AccountStatus& status);
[[nodiscard]] json::Value to_json(const ToonLimitExceeded& breach);
[[nodiscard]] json::Value to_json(const PairingChallenge& challenge);

}  // namespace tarvix_uploader_lib::model
