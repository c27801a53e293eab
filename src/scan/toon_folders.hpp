#pragma once
/// The survey of local toon folders behind the list_local_toon_folders command: every toon
/// folder under the replay root, empty ones included, with its number of replays, its newest
/// replay's time and the player's name read from that replay. Blocking; the command runs it on
/// the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tarvix_uploader_lib::scan {

/// One toon folder found on disk. The command completes battletag and claimedOnServer.
struct LocalToonFolder {
    std::optional<std::string> battletag;
    std::string toonHandle;
    std::uint8_t region = 0;
    std::uint64_t replayCount = 0;
    std::uint64_t latestReplayMs = 0;
    std::optional<std::string> playerName;
    bool claimedOnServer = false;
    friend bool operator==(const LocalToonFolder&, const LocalToonFolder&) = default;
};

/// {battletag, toonHandle, region, replayCount, latestReplayMs, playerName, claimedOnServer};
/// absent texts as null.
[[nodiscard]] json::Value to_json(const LocalToonFolder& folder);

/// What the survey gathers for one toon before its entry is built.
struct ToonTally {
    /// As first met.
    std::string toon_handle;
    std::optional<std::filesystem::path> newest_file;
    std::uint64_t replay_count = 0;
    std::uint64_t latest_modified_ms = 0;
};

/// The region number before the handle's first "-" (0 when it is not a number up to 255).
[[nodiscard]] std::uint8_t toon_region(std::string_view toon_handle);

/// The entry of one toon; reads its newest replay for the player's name.
[[nodiscard]] LocalToonFolder build_local_toon_folder(const ToonTally& tally);

/// Every toon folder under `folder`, newest first, then by replay count (descending) and handle:
/// those holding replays, and every folder that the account-folder limit counts
/// (state::scan_toon_folders), with no replays, at the end. A missing folder or a filesystem root
/// gives an empty list.
[[nodiscard]] std::vector<LocalToonFolder> tally_toon_folders(const std::filesystem::path& folder);

}  // namespace tarvix_uploader_lib::scan
