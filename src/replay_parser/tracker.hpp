#pragma once
/// The match tracker: one pass over a replay's tracker events that yields the hero selection
/// (bans, picks, swaps), the first time each team reached each level, the experience
/// breakdowns, hero deaths with their killers, destroyed structures, captured camps, and, from
/// the end-of-game events, every player's scores, awards and talents and the map's name. A replay
/// without an end-of-game scoreboard is unusable for the match record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "qirn_replay/replay.hpp"
#include "replay_parser/match_types.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// What the analysis found besides the per-player results it writes into the player list.
struct TrackerAnalysis {
    std::vector<MatchBan> bans;
    std::vector<MatchPick> picks;
    std::vector<LevelMilestone> level_milestones;
    std::vector<XpBreakdown> xp_breakdowns;
    std::vector<HeroDeath> hero_deaths;
    std::vector<StructureDeath> structure_deaths;
    std::vector<CampCapture> camp_captures;
    std::optional<std::string> end_of_game_map_name;
};

/// Event player id → index into the player list.
using PlayerMap = std::unordered_map<std::uint8_t, std::size_t>;

/// Reads the replay's tracker events once and completes `players` (hero, scores, counters,
/// awards, talents) in place. `lobby_slots` is the working-set slot of each slot of the init
/// data's lobby, in lobby order (empty when the init data has none): the player-setup events name
/// their player by lobby slot. Throws ParseError: IncompleteEvents when the stream cannot be
/// opened or an event cannot be read, NoScoreboard when no score-result event came.
[[nodiscard]] TrackerAnalysis analyze_tracker_events(const qirn_replay::Replay& replay,
                                                     std::vector<MatchPlayer>& players,
                                                     std::span<const std::uint8_t> lobby_slots);

/// The same analysis over already decoded events (in stream order), for callers that hold them.
[[nodiscard]] TrackerAnalysis analyze_events(const std::vector<json::Value>& events,
                                             std::vector<MatchPlayer>& players,
                                             std::span<const std::uint8_t> lobby_slots);

/// The award title of an end-of-game score name ("EndOfGameAwardMVPBoolean" → "MVP").
[[nodiscard]] std::optional<std::string_view> award_for_score_name(std::string_view score_name);
/// "Keep", "Fort", "Core" or "Tower" for a structure's unit type name.
[[nodiscard]] std::optional<std::string_view> structure_kind(std::string_view unit_name);
/// True for ban texts that stand for no hero ("none", "fcfs", "1ban", blank, ...).
[[nodiscard]] bool is_placeholder_ban(std::string_view hero);
/// The first entry of a stat event's data list with this key, its fixed-point value divided by 4096.
[[nodiscard]] std::optional<std::int64_t> stat_event_value(const json::Array* entries, std::string_view key);
/// The "KillingPlayer" ids of a stat event's integer data, low 8 bits each.
[[nodiscard]] std::vector<std::uint8_t> killing_player_ids(const json::Array& entries);
/// The hero and working-set slot of each id that resolves to a player.
[[nodiscard]] std::vector<DeathKiller> collect_event_players(const std::vector<std::uint8_t>& ids,
                                                             const PlayerMap& player_map,
                                                             const std::vector<MatchPlayer>& players);

}  // namespace tarvix_uploader_lib::replay_parser
