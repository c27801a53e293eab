#pragma once
/// The scouted lobby that the Live Scout screen shows: the players of the match being loaded with
/// the statistics the service returned for them. The three player records are read from the
/// service's lobby-scout answer and written unchanged to the user interface; `ActiveLobby` is
/// written only. Members are named by their JSON keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "util/time.hpp"

namespace tarvix_uploader_lib::model {

/// A scouted player's record with one hero, overall or within one game mode.
struct LobbyHeroStat {
    std::string hero;
    std::uint32_t gamesPlayed = 0;
    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    double winRate = 0.0;
    std::int32_t mmr = 0;

    friend bool operator==(const LobbyHeroStat&, const LobbyHeroStat&) = default;
};

/// A scouted player's standing in one game mode.
struct LobbyModeRating {
    std::string gameType;
    std::int32_t mmr = 0;
    std::string leagueTier;
    bool isCalibrating = false;
    std::uint32_t gamesPlayed = 0;
    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    double winRate = 0.0;
    /// Empty when the service sends none.
    std::vector<LobbyHeroStat> topHeroes;

    friend bool operator==(const LobbyModeRating&, const LobbyModeRating&) = default;
};

/// One player of the scouted lobby. Everything after `hero` defaults to zero or empty when the
/// service leaves it out (a player it knows nothing about).
struct LobbyPlayerScout {
    std::uint8_t slot = 0;
    std::uint8_t team = 0;
    std::string battletag;
    /// Shared by the members of one premade group; none for a player in no party.
    std::optional<std::string> partyId;
    std::uint8_t partySize = 0;
    std::optional<std::string> hero;
    std::uint32_t gamesPlayed = 0;
    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    double winRate = 0.0;
    /// Keyed by game-mode name. Readers of the JSON must not rely on member order.
    std::map<std::string, LobbyModeRating> ratingsByMode;
    std::vector<LobbyHeroStat> topHeroes;

    friend bool operator==(const LobbyPlayerScout&, const LobbyPlayerScout&) = default;
};

/// The lobby as the Live Scout screen shows it: payload of "lobby-updated" and result of the
/// lobby commands.
struct ActiveLobby {
    std::string lobbyHash;
    std::uint8_t region = 0;
    util::SysTime detectedAt{};
    /// Where the lobby was read from: "live" or "replay".
    std::string source;
    std::string recommendedMode;
    std::optional<std::string> detectedMode;
    std::optional<std::string> gameMap;
    std::vector<LobbyPlayerScout> players;
    /// True while the service lookup is still running.
    bool loading = false;
    std::optional<std::string> error;

    friend bool operator==(const ActiveLobby&, const ActiveLobby&) = default;
};

// Reading follows the service's answer rules: unknown keys ignored, repeated keys refused, null
// only for partyId and hero, integers range-checked, and an array of the values in field order
// accepted in place of an object (trailing elements only where a default exists).
void read_json(const json::Value& v, LobbyHeroStat& out);
void read_json(const json::Value& v, LobbyModeRating& out);
void read_json(const json::Value& v, LobbyPlayerScout& out);

[[nodiscard]] json::Value to_json(const LobbyHeroStat& stat);
[[nodiscard]] json::Value to_json(const LobbyModeRating& rating);
/// "partyId" is written as null when absent, "hero" left out.
[[nodiscard]] json::Value to_json(const LobbyPlayerScout& player);
/// "detectedMode" and "gameMap" are left out when absent, "error" written as null.
[[nodiscard]] json::Value to_json(const ActiveLobby& lobby);

}  // namespace tarvix_uploader_lib::model
