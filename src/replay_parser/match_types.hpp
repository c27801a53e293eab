#pragma once
/// The records of the full match picture that the dry-run mock service builds for an uploaded
/// replay and checks for plausibility: the match itself, its players with lobby cosmetics and
/// end-of-game results, and the timeline lists of the tracker analysis. Plain values owned by the
/// caller.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix_uploader_lib::replay_parser {

/// Cosmetics and flags of one player's lobby slot, from the init data's lobby state.
struct LobbySlotDetails {
    std::optional<std::string> skin;
    std::optional<std::string> mount;
    std::optional<std::string> banner;
    std::optional<std::string> spray;
    std::optional<std::string> announcer_pack;
    std::optional<std::string> voice_line;
    std::optional<std::string> clan_tag;
    std::optional<std::uint8_t> highest_mastery_tier;
    bool has_active_boost = false;
    bool has_silence_penalty = false;
    bool has_voice_silence_penalty = false;

    friend bool operator==(const LobbySlotDetails&, const LobbySlotDetails&) = default;
};

/// One player of a match record: identity from the details, lobby facts, and the end-of-game
/// scores, awards and talents found by the tracker analysis.
struct MatchPlayer {
    std::string battletag;
    std::string name;
    std::string hero;
    std::vector<std::string> awards;
    std::array<std::optional<std::string>, 7> talents{};
    std::optional<std::string> top_award;
    std::optional<std::string> party_id;
    std::optional<LobbySlotDetails> slot_details;
    std::map<std::string, std::int64_t> scores;
    std::int64_t toon_id = 0;

    // End-of-game counters, each named after its score.
    std::int64_t solo_kill = 0;
    std::int64_t assists = 0;
    std::int64_t deaths = 0;
    std::int64_t takedowns = 0;
    std::int64_t hero_damage = 0;
    std::int64_t siege_damage = 0;
    std::int64_t structure_damage = 0;
    std::int64_t healing = 0;
    std::int64_t self_healing = 0;
    std::int64_t damage_taken = 0;
    std::int64_t experience_contribution = 0;
    std::int64_t time_spent_dead = 0;
    std::int64_t merc_camp_captures = 0;
    std::int64_t spell_damage = 0;
    std::int64_t physical_damage = 0;
    std::int64_t teamfight_hero_damage = 0;
    std::int64_t teamfight_damage_taken = 0;
    std::int64_t teamfight_healing_done = 0;
    std::int64_t protection_given_to_allies = 0;
    std::int64_t time_ccd_enemy_heroes = 0;
    std::int64_t time_stunning_enemy_heroes = 0;
    std::int64_t time_rooting_enemy_heroes = 0;
    std::int64_t time_silencing_enemy_heroes = 0;
    std::int64_t regen_globes = 0;
    std::int64_t outnumbered_deaths = 0;
    std::int64_t highest_kill_streak = 0;
    std::int64_t escapes_performed = 0;
    std::int64_t watch_tower_captures = 0;
    std::int64_t town_kills = 0;

    std::array<std::optional<std::uint8_t>, 7> talent_choices{};
    bool is_winner = false;
    bool is_mvp = false;
    std::uint8_t region = 1;
    std::uint8_t realm = 1;
    std::uint8_t team = 0;
    std::uint8_t working_set_slot = 0;
    std::uint8_t party_size = 1;
};

/// A banned hero and the team that banned it.
struct MatchBan {
    std::string hero;
    std::uint8_t team = 0;
    friend bool operator==(const MatchBan&, const MatchBan&) = default;
};

/// A picked hero, its 1-based pick number, its controlling working-set slot and team.
struct MatchPick {
    std::string hero;
    std::uint8_t pick_order = 0;
    std::uint8_t controlling_player = 0;
    std::uint8_t team = 0;
    friend bool operator==(const MatchPick&, const MatchPick&) = default;
};

/// The first time a team reached a level.
struct LevelMilestone {
    std::int64_t game_loop = 0;
    std::uint32_t game_seconds = 0;
    std::uint8_t team = 0;
    std::uint8_t level = 0;
    friend bool operator==(const LevelMilestone&, const LevelMilestone&) = default;
};

/// One periodic experience breakdown of a team.
struct XpBreakdown {
    std::int64_t game_loop = 0;
    std::int64_t minion_xp = 0;
    std::int64_t creep_xp = 0;
    std::int64_t structure_xp = 0;
    std::int64_t hero_xp = 0;
    std::int64_t trickle_xp = 0;
    std::int64_t total_xp = 0;
    std::uint32_t game_seconds = 0;
    std::uint8_t team = 0;
    std::uint8_t team_level = 0;
    friend bool operator==(const XpBreakdown&, const XpBreakdown&) = default;
};

/// A player who took part in a kill.
struct DeathKiller {
    std::string hero;
    std::uint8_t slot = 0;
    friend bool operator==(const DeathKiller&, const DeathKiller&) = default;
};

/// A hero's death with its killers and place.
struct HeroDeath {
    std::string hero;
    std::vector<DeathKiller> killers;
    std::int64_t game_loop = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t game_seconds = 0;
    std::uint8_t victim_slot = 0;
    std::uint8_t victim_team = 0;
    friend bool operator==(const HeroDeath&, const HeroDeath&) = default;
};

/// A destroyed tower, fort, keep or core.
struct StructureDeath {
    std::string kind;
    std::string unit_name;
    std::int64_t game_loop = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t game_seconds = 0;
    std::uint8_t owner_team = 0;
    std::uint8_t destroyed_by_team = 0;
    friend bool operator==(const StructureDeath&, const StructureDeath&) = default;
};

/// A mercenary camp captured by a team.
struct CampCapture {
    std::optional<std::int64_t> camp_id;
    std::string camp_type;
    std::int64_t game_loop = 0;
    std::uint32_t game_seconds = 0;
    std::uint8_t team = 0;
    friend bool operator==(const CampCapture&, const CampCapture&) = default;
};

/// The fullest picture of one replay, built only for the dry-run mock service's checks.
struct MatchRecord {
    std::string fingerprint;
    std::string game_version;
    std::string major_patch;
    std::string game_type;
    std::string map_name;
    std::string game_date;
    std::vector<MatchPlayer> players;
    std::vector<MatchBan> bans;
    std::vector<MatchPick> picks;
    std::vector<LevelMilestone> level_milestones;
    std::vector<XpBreakdown> xp_breakdowns;
    std::vector<HeroDeath> hero_deaths;
    std::vector<StructureDeath> structure_deaths;
    std::vector<CampCapture> camp_captures;
    std::optional<std::uint8_t> winning_team;
    std::optional<std::uint8_t> first_team_to_level_10;
    std::optional<std::uint8_t> first_team_to_level_20;
    std::optional<std::uint8_t> first_blood_team;
    std::optional<std::uint8_t> first_fort_team;
    std::optional<std::uint8_t> team0_max_level;
    std::optional<std::uint8_t> team1_max_level;
    std::uint32_t base_build = 0;
    std::uint32_t game_length_secs = 0;
};

}  // namespace tarvix_uploader_lib::replay_parser
