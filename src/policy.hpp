#pragma once
/// The service's cut-off policy: which replays it wants (game types, oldest patch and patches
/// accepted regardless, largest file) and how fast it takes them. The record with its built-in
/// default and JSON form, the version text that names a policy's decisions, and the local decision
/// for one replay. Pure values and functions, safe to call from any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "model/upload.hpp"

namespace tarvix_uploader_lib::replay_parser {
struct ReplaySummary;
}

namespace tarvix_uploader_lib::policy {

/// What the service accepts; cached by the policy cache, persisted under "cutoff_policy" in the
/// settings file and carried inside several service answers. Members are named by their JSON keys.
struct CutoffPolicy {
    std::uint64_t windowSize = 0;
    std::string activeMajorPatch;
    std::string minMajorPatch;
    std::vector<std::string> allowedMajorPatches;
    /// Empty means every game type.
    std::vector<std::string> allowedGameTypes;
    /// 0 means no limit.
    std::uint64_t maxFileSizeBytes = 0;
    std::optional<std::uint32_t> uploadRatePerMinute;
    std::optional<std::uint32_t> maxClaimedToons;
    std::optional<std::string> version;
    std::optional<std::string> updatedAt;
    /// Seconds since the Unix epoch; set by this program when it fetches or adopts the policy.
    std::int64_t lastFetchedTimestamp = 0;

    friend bool operator==(const CutoffPolicy&, const CutoffPolicy&) = default;
};

/// The built-in policy used when none is cached and none can be fetched.
[[nodiscard]] CutoffPolicy default_cutoff_policy();

/// The text that identifies the policy's decisions: the trimmed `version` label when it is not
/// blank, else "h:" and the first 16 hex digits of the SHA-256 of the compact JSON of the four
/// deciding fields.
[[nodiscard]] std::string policy_version(const CutoffPolicy& policy);

/// Why the replay is not wanted, or nullopt when it should be uploaded. `summary` is absent for an
/// unreadable replay; `map_name` is consulted only then.
[[nodiscard]] std::optional<model::SkipReason> evaluate_policy(
    const std::optional<replay_parser::ReplaySummary>& summary, std::string_view map_name,
    std::uint64_t file_size, const CutoffPolicy& policy);

/// True when the patch is none of the policy's accepted patches (exact text) and ranks below its
/// minimum: the old-patch rule shared by the decision and the legacy import's re-judging.
[[nodiscard]] bool is_old_patch(std::string_view major_patch, const CutoffPolicy& policy);

/// Ranks version text `b` against `a`: greater when b ranks above a, less when below.
[[nodiscard]] std::strong_ordering compare_patch_versions(std::string_view a, std::string_view b);

/// The numeric parts of a version text ("2.55.4-ptr" gives 2, 55, 4; unreadable parts dropped).
[[nodiscard]] std::vector<std::uint64_t> parse_version_parts(std::string_view text);

/// A JSON array of the texts, in order.
[[nodiscard]] json::Value strings_to_json(const std::vector<std::string>& texts);

/// JSON form: an object of all eleven keys in field order (absent optionals as null). The reader
/// also takes the array form; it needs the first four fields, defaults the rest, and rejects null
/// outside the four optional fields, repeated keys, fractions and out-of-range numbers.
void read_json(const json::Value& value, CutoffPolicy& out);
[[nodiscard]] json::Value to_json(const CutoffPolicy& policy);

}  // namespace tarvix_uploader_lib::policy
