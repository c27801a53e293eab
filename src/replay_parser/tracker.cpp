/*
 * Turns a replay's tracker events into bans, picks, deaths, level times, camp captures and
 * experience figures, and fills scores, awards and talents straight into the caller's players. A
 * streamed event first passes a cheap name filter on its decoded form, then is converted to JSON
 * and dispatched by name to one handler; ready JSON events go straight to the dispatch. The
 * handlers share the current game time and a map from event player id to player index, which setup
 * events refine, so events must come in replay order. Without a score result event the analysis
 * ends in an error.
 */
#include "replay_parser/tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "replay_parser/json_fields.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/text_repair.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

// Both the filter before conversion and the dispatch in TrackerState::handle compare against these
// names, so a new event kind has to be added in both places.
constexpr std::string_view kScoreResult = "NNet.Replay.Tracker.SScoreResultEvent";
constexpr std::string_view kPlayerSetup = "NNet.Replay.Tracker.SPlayerSetupEvent";
constexpr std::string_view kHeroSwapped = "NNet.Replay.Tracker.SHeroSwappedEvent";
constexpr std::string_view kHeroPicked = "NNet.Replay.Tracker.SHeroPickedEvent";
constexpr std::string_view kHeroBanned = "NNet.Replay.Tracker.SHeroBannedEvent";
constexpr std::string_view kUnitDied = "NNet.Replay.Tracker.SUnitDiedEvent";
constexpr std::string_view kUnitBorn = "NNet.Replay.Tracker.SUnitBornEvent";
constexpr std::string_view kStatGame = "NNet.Replay.Tracker.SStatGameEvent";

// Has to list the same names as the branches of TrackerState::stat_game: a stat event that is
// handled there but absent here is dropped from a streamed replay before its handler sees it.
constexpr std::array<std::string_view, 5> kStatEventNames = {"LevelUp", "PlayerDeath", "JungleCampCapture",
                                                             "PeriodicXPBreakdown", "EndOfGameTalentChoices"};

// Stat events carry fractions as whole numbers scaled by this, so a stored 8192 means 2.
constexpr std::int64_t kFixedPointOne = 4096;
constexpr std::int64_t kGameLoopsPerSecond = 16;

/// An end-of-game score name and the award title it earns.
struct Award {
    std::string_view score;
    std::string_view title;
};

// Score names are matched exactly and case-sensitively. Two names may share a title, as the two
// "Cannoneer" rows do, which is why apply_score checks for a title before adding it.
constexpr Award kAwards[] = {
    {"EndOfGameAwardMVPBoolean", "MVP"},
    {"EndOfGameAwardHighestKillStreakBoolean", "Dominator"},
    {"EndOfGameAwardMostHeroDamageDoneBoolean", "Painbringer"},
    {"EndOfGameAwardMostSiegeDamageDoneBoolean", "Siege Master"},
    {"EndOfGameAwardMostHealingBoolean", "Main Healer"},
    {"EndOfGameAwardMostDamageTakenBoolean", "Bulwark"},
    {"EndOfGameAwardMostXPContributionBoolean", "Experienced"},
    {"EndOfGameAwardMostStunsBoolean", "Stunner"},
    {"EndOfGameAwardMostRootsBoolean", "Rooter"},
    {"EndOfGameAwardMostSilencesBoolean", "Silencer"},
    {"EndOfGameAwardMostProtectionBoolean", "Protector"},
    {"EndOfGameAwardClutchHealerBoolean", "Clutch Healer"},
    {"EndOfGameAwardMostEscapesBoolean", "Escape Artist"},
    {"EndOfGameAwardMostDaredevilEscapesBoolean", "Daredevil"},
    {"EndOfGameAwardMostVengeancesPerformedBoolean", "Avenger"},
    {"EndOfGameAwardZeroDeathsBoolean", "Sole Survivor"},
    {"EndOfGameAwardMostTeamfightDamageTakenBoolean", "Guardian"},
    {"EndOfGameAwardMostTeamfightHealingDoneBoolean", "Combat Medic"},
    {"EndOfGameAwardMostTeamfightHeroDamageDoneBoolean", "Scrapper"},
    {"EndOfGameAwardMostKillsBoolean", "Finisher"},
    {"EndOfGameAwardHatTrickBoolean", "Hat Trick"},
    {"EndOfGameAwardMostMercCampsCapturedBoolean", "Headhunter"},
    {"EndOfGameAwardMostDragonShrinesCapturedBoolean", "Shriner"},
    {"EndOfGameAwardMostCurseDamageDoneBoolean", "Master of the Curse"},
    {"EndOfGameAwardMostCoinsPaidBoolean", "Moneybags"},
    {"EndOfGameAwardMostImmortalDamageBoolean", "Immortal Slayer"},
    {"EndOfGameAwardMostDamageDoneToZergBoolean", "Zerg Crusher"},
    {"EndOfGameAwardMostNukeDamageDoneBoolean", "Da Bomb"},
    {"EndOfGameAwardMostGemsTurnedInBoolean", "Jeweler"},
    {"EndOfGameAwardMostSkullsCollectedBoolean", "Skull Collector"},
    {"EndOfGameAwardMostTimeInTempleBoolean", "Temple Master"},
    {"EndOfGameAwardMostAltarDamageDone", "Cannoneer"},
    {"EndOfGameAwardMostAltarDamageDoneBoolean", "Cannoneer"},
    {"EndOfGameAwardMostDamageToMinionsBoolean", "Guardian Slayer"},
    {"EndOfGameAwardMostDamageToPlantsBoolean", "Garden Terror"},
    {"EndOfGameAwardMostTimePushingBoolean", "Pusher"},
    {"EndOfGameAward0OutnumberedDeathsBoolean", "Team Player"},
};

/// A counter score and the MatchPlayer field it fills.
struct Counter {
    std::string_view score;
    std::int64_t MatchPlayer::*field;
};

// A row is all it takes to fill another signed 64-bit field. apply_score stops at the first row
// that matches, so a score name listed twice would fill only the first field.
constexpr Counter kCounters[] = {
    {"SoloKill", &MatchPlayer::solo_kill},
    {"Assists", &MatchPlayer::assists},
    {"Deaths", &MatchPlayer::deaths},
    {"Takedowns", &MatchPlayer::takedowns},
    {"HeroDamage", &MatchPlayer::hero_damage},
    {"SiegeDamage", &MatchPlayer::siege_damage},
    {"StructureDamage", &MatchPlayer::structure_damage},
    {"Healing", &MatchPlayer::healing},
    {"SelfHealing", &MatchPlayer::self_healing},
    {"DamageTaken", &MatchPlayer::damage_taken},
    {"ExperienceContribution", &MatchPlayer::experience_contribution},
    {"TimeSpentDead", &MatchPlayer::time_spent_dead},
    {"MercCampCaptures", &MatchPlayer::merc_camp_captures},
    {"SpellDamage", &MatchPlayer::spell_damage},
    {"PhysicalDamage", &MatchPlayer::physical_damage},
    {"TeamfightHeroDamage", &MatchPlayer::teamfight_hero_damage},
    {"TeamfightDamageTaken", &MatchPlayer::teamfight_damage_taken},
    {"TeamfightHealingDone", &MatchPlayer::teamfight_healing_done},
    {"ProtectionGivenToAllies", &MatchPlayer::protection_given_to_allies},
    {"TimeCCdEnemyHeroes", &MatchPlayer::time_ccd_enemy_heroes},
    {"TimeStunningEnemyHeroes", &MatchPlayer::time_stunning_enemy_heroes},
    {"TimeRootingEnemyHeroes", &MatchPlayer::time_rooting_enemy_heroes},
    {"TimeSilencingEnemyHeroes", &MatchPlayer::time_silencing_enemy_heroes},
    {"RegenGlobes", &MatchPlayer::regen_globes},
    {"OutnumberedDeaths", &MatchPlayer::outnumbered_deaths},
    {"HighestKillStreak", &MatchPlayer::highest_kill_streak},
    {"EscapesPerformed", &MatchPlayer::escapes_performed},
    {"WatchTowerCaptures", &MatchPlayer::watch_tower_captures},
    {"TownKills", &MatchPlayer::town_kills},
};

// Spelled in lower case because is_placeholder_ban lowers the hero name before comparing; an entry
// with a capital letter would not match anything.
constexpr std::string_view kPlaceholderBans[] = {"none", "fcfs",   "mid2",    "1ban",    "2ban",
                                                 "3ban", "open",   "locked",  "unknown", "standard"};

// The entry nearest the end of a data list whose key is `key`.
const json::Value* last_entry(const json::Array* entries, std::string_view key) {
    if (entries == nullptr) return nullptr;
    // Searched from the back so that the latest entry wins when a key is repeated; first_entry
    // does the opposite. The returned pointer refers into the list and is good only as long as the
    // list is.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        const std::string* k = fields::text_member(*it, "m_key");
        if (k != nullptr && *k == key) return &*it;
    }
    return nullptr;
}

const json::Value* first_entry(const json::Array* entries, std::string_view key) {
    if (entries == nullptr) return nullptr;
    for (const json::Value& e : *entries) {
        const std::string* k = fields::text_member(e, "m_key");
        if (k != nullptr && *k == key) return &e;
    }
    return nullptr;
}

std::optional<std::uint64_t> last_unsigned(const json::Array* entries, std::string_view key) {
    const json::Value* e = last_entry(entries, key);
    // Only the entry found is tried: when its value is not an unsigned number the result is empty,
    // even if an earlier entry with the same key holds a usable one.
    return e ? fields::unsigned_member(*e, "m_value") : std::nullopt;
}

std::optional<std::int64_t> last_signed(const json::Array* entries, std::string_view key) {
    const json::Value* e = last_entry(entries, key);
    return e ? fields::signed_member(*e, "m_value") : std::nullopt;
}

// The player an event's player id stands for: the index the map gives it, else the id less one
// (0 for 0); none when that is no index of the `count` players.
std::optional<std::size_t> resolve_player(std::uint64_t id, const PlayerMap& player_map, std::size_t count) {
    // The fallback takes ids as counting from 1, so id 4 gives index 3. Id 0 is kept apart because
    // subtracting one from it would wrap around to a huge number.
    std::size_t index = id == 0 ? 0 : static_cast<std::size_t>(id - 1);
    // The map's keys are single bytes; a larger id cut down to one byte would find some other
    // player's entry, so it goes by the fallback alone.
    if (id <= 0xFF) {
        if (auto it = player_map.find(static_cast<std::uint8_t>(id)); it != player_map.end()) index = it->second;
    }
    // Mapped and computed indexes are both checked here, so callers may use the result on the
    // player list without a check of their own.
    return index < count ? std::optional(index) : std::nullopt;
}

/// The working state of one pass over the events; the per-player results go straight into
/// `players`.
class TrackerState {
public:
    TrackerState(std::vector<MatchPlayer>& players, std::span<const std::uint8_t> lobby_slots)
        : players_(players), lobby_slots_(lobby_slots) {
        // First guess of the ids, used until setup events correct it. Each player is entered under
        // list position + 1 and slot + 1, and a later write replaces an earlier one. With slots 0,
        // 1 and 3, ids 1 and 2 lead to the first two players and ids 3 and 4 both to the third.
        for (std::size_t i = 0; i < players_.size(); ++i) {
            player_map_[static_cast<std::uint8_t>(i + 1)] = i;
            player_map_[static_cast<std::uint8_t>(players_[i].working_set_slot + 1)] = i;
        }
    }

    [[nodiscard]] std::int64_t last_game_loop() const { return game_loop_; }

    void handle(const json::Value& event) {
        const std::string* name = fields::text_member(event, "_event");
        if (name == nullptr) return;
        // The clock is set before the dispatch because the handlers stamp their results with it
        // rather than reading the event again. An event without a usable loop counts as loop 0.
        game_loop_ = fields::signed_member(event, "_gameloop").value_or(0);
        // The division drops the fraction, so loop 9610 is second 600. Clamping before the cast
        // turns a negative loop into 0 instead of a huge unsigned number.
        game_seconds_ = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(game_loop_ / kGameLoopsPerSecond, 0, UINT32_MAX));
        if (*name == kPlayerSetup) {
            player_setup(event);
        } else if (*name == kHeroBanned) {
            hero_banned(event);
        } else if (*name == kHeroPicked) {
            hero_picked(event);
        } else if (*name == kHeroSwapped) {
            hero_swapped(event);
        } else if (*name == kUnitBorn) {
            unit_born(event);
        } else if (*name == kUnitDied) {
            unit_died(event);
        } else if (*name == kStatGame) {
            stat_game(event);
        } else if (*name == kScoreResult) {
            score_result(event);
        }
    }

    [[nodiscard]] TrackerAnalysis finish() {
        // A replay whose events end before the scoreboard is refused here, although the players
        // may already hold talents and hero names by then.
        if (!scoreboard_) throw ParseError::no_scoreboard();
        // Moves the collected result out, so this is the last call on the state.
        return std::move(result_);
    }

private:
    /// A structure seen being born, kept until it dies.
    struct Structure {
        std::string unit_name;
        // May be a view because structure_kind returns string literals, which outlive the map
        // entry; unit_died copies it into a string for the result.
        std::string_view kind;
        std::uint8_t owner_team = 0;
        std::int64_t x = 0;
        std::int64_t y = 0;
    };

    std::optional<std::size_t> resolve(std::uint64_t id) const {
        return resolve_player(id, player_map_, players_.size());
    }

    std::optional<std::size_t> index_by_slot(std::uint64_t slot) const {
        // Slots need not equal list positions, hence the search. If two players had the same slot,
        // the first in the list would be found.
        for (std::size_t i = 0; i < players_.size(); ++i) {
            if (players_[i].working_set_slot == slot) return i;
        }
        return std::nullopt;
    }

    const MatchPlayer* by_slot(std::uint64_t slot) const {
        const auto index = index_by_slot(slot);
        return index ? &players_[*index] : nullptr;
    }

    // The setup event's slot id is an index into the lobby's slot list, whose entries hold the
    // working-set slots. The two differ once an observer holds a working-set slot among the
    // players': reading the slot id as a working-set slot then hands one player's events to
    // another.
    void player_setup(const json::Value& e) {
        const auto player_id = fields::unsigned_member(e, "m_playerId");
        const auto slot_id = fields::unsigned_member(e, "m_slotId");
        // Without both numbers the id keeps the player the constructor gave it.
        if (!player_id || !slot_id) return;
        const std::uint8_t id = fields::low8(*player_id);
        // With lobby slots {0, 1, 7, 2}, slot id 3 stands for working-set slot 2, and the event's
        // player id is mapped to the player holding that slot. Slot id 2 stands for slot 7; if no
        // player holds it, nothing changes.
        if (*slot_id < lobby_slots_.size()) {
            // A lobby slot that holds no player (an observer's) leaves the id as it was.
            if (const auto index = index_by_slot(lobby_slots_[static_cast<std::size_t>(*slot_id)])) {
                player_map_[id] = *index;
            }
            return;
        }
        // Without the lobby's slot list the slot id is the best guess for a working-set slot,
        // then for a list index.
        if (const auto index = index_by_slot(fields::low8(*slot_id))) {
            player_map_[id] = *index;
        } else if (*slot_id < players_.size()) {
            player_map_[id] = static_cast<std::size_t>(*slot_id);
        }
    }

    void hero_banned(const json::Value& e) {
        std::string hero = fields::repaired_text(e, "m_hero");
        const std::uint8_t raw = fields::low8(fields::unsigned_member(e, "m_controllingTeam").value_or(0));
        // Teams count from 1 in the event and from 0 in the result, so 2 becomes 1. A missing team
        // is read as 0 and ends up as team 0.
        const std::uint8_t team = raw != 0 ? static_cast<std::uint8_t>(raw - 1) : 0;
        // The check has to come before the move, which empties the name. Skipped bans leave no gap
        // in the list.
        if (!is_placeholder_ban(hero)) result_.bans.push_back(MatchBan{std::move(hero), team});
    }

    void hero_picked(const json::Value& e) {
        std::string hero = fields::repaired_text(e, "m_hero");
        const std::uint8_t player = fields::low8(fields::unsigned_member(e, "m_controllingPlayer").value_or(0));
        // Left before the counter moves, so a pick without a hero does not use up a number and the
        // recorded picks start at 1 and run on.
        if (hero.empty()) return;
        ++pick_counter_;
        // The controlling player is taken as a working-set slot here, not as an event player id.
        // When no player has that slot, slots 0 to 4 count as team 0 and the rest as team 1;
        // otherwise the player's own team decides.
        std::uint8_t team = player >= 5 ? 1 : 0;
        if (const MatchPlayer* p = by_slot(player)) team = p->team;
        result_.picks.push_back(MatchPick{std::move(hero), pick_counter_, player, team});
    }

    void hero_swapped(const json::Value& e) {
        const std::string hero = fields::repaired_text(e, "m_hero");
        const std::uint8_t player = fields::low8(fields::unsigned_member(e, "m_newControllingPlayer").value_or(0));
        if (hero.empty()) return;
        // The pick is found by its hero name, so it must already have been recorded. Only the
        // controlling player changes; the pick's number and team stay as they were.
        for (MatchPick& pick : result_.picks) {
            if (pick.hero == hero) pick.controlling_player = player;
        }
    }

    void unit_born(const json::Value& e) {
        Structure s;
        s.unit_name = fields::repaired_text(e, "m_unitTypeName");
        const auto kind = structure_kind(s.unit_name);
        // Most units end here, which keeps the map down to structures and lets unit_died pass over
        // the deaths of everything else.
        if (!kind) return;
        s.kind = *kind;
        const std::int64_t index = fields::signed_member(e, "m_unitTagIndex").value_or(0);
        const std::int64_t recycle = fields::signed_member(e, "m_unitTagRecycle").value_or(0);
        auto owner = fields::signed_member(e, "m_upkeepPlayerId");
        // The controlling player is a stand-by, used only when the upkeep player is missing or is
        // no number.
        if (!owner) owner = fields::signed_member(e, "m_controlPlayerId");
        // Owners 6 to 10 and 12 belong to team 1. Any other owner, 11 and a missing one included,
        // counts as team 0.
        s.owner_team = owner && (*owner == 12 || (*owner >= 6 && *owner <= 10)) ? 1 : 0;
        s.x = fields::signed_member(e, "m_x").value_or(0);
        s.y = fields::signed_member(e, "m_y").value_or(0);
        // Index and recycle number together identify a unit; the index alone would confuse two
        // units that used it one after the other. A new birth under the same pair replaces the old
        // entry.
        structures_.insert_or_assign(std::pair{index, recycle}, std::move(s));
    }

    void unit_died(const json::Value& e) {
        const std::int64_t index = fields::signed_member(e, "m_unitTagIndex").value_or(0);
        const std::int64_t recycle = fields::signed_member(e, "m_unitTagRecycle").value_or(0);
        const auto it = structures_.find(std::pair{index, recycle});
        if (it == structures_.end()) return;
        const Structure& s = it->second;
        // The members are filled by position, so the order must follow StructureDeath's
        // declaration. Where the death gives no coordinate, the one from the birth is used. The
        // last value is the team opposite the owner's.
        result_.structure_deaths.push_back(StructureDeath{
            std::string(s.kind), s.unit_name, game_loop_, fields::signed_member(e, "m_x").value_or(s.x),
            fields::signed_member(e, "m_y").value_or(s.y), game_seconds_, s.owner_team,
            static_cast<std::uint8_t>(s.owner_team == 0 ? 1 : 0)});
    }

    void stat_game(const json::Value& e) {
        const std::string* name = fields::text_member(e, "m_eventName");
        if (name == nullptr) return;
        // Any of the three lists may be null here; the lookups treat a null list as one without
        // entries, and the handlers that loop over a list check it first.
        const json::Array* ints = fields::array_member(e, "m_intData");
        const json::Array* fixed = fields::array_member(e, "m_fixedData");
        const json::Array* strings = fields::array_member(e, "m_stringData");
        if (*name == "LevelUp") {
            level_up(ints);
        } else if (*name == "PlayerDeath") {
            player_death(ints, fixed);
        } else if (*name == "JungleCampCapture") {
            camp_capture(ints, fixed, strings);
        } else if (*name == "PeriodicXPBreakdown") {
            xp_breakdown(ints, fixed);
        } else if (*name == "EndOfGameTalentChoices") {
            talent_choices(ints, strings);
        }
    }

    void level_up(const json::Array* ints) {
        const auto player_id = last_unsigned(ints, "PlayerID");
        const auto level_value = last_unsigned(ints, "Level");
        // Tests the low byte because that is what gets stored: a level of 256 would otherwise be
        // recorded as level 0.
        if (!player_id || !level_value || fields::low8(*level_value) == 0) return;
        const std::uint8_t level = fields::low8(*level_value);
        // A guess from the id, 1 to 5 for team 0 and above for team 1, which holds only if the id
        // leads to no known player.
        std::uint8_t team = *player_id > 5 ? 1 : 0;
        if (auto index = resolve(*player_id)) team = players_[*index].team;
        // A milestone is kept once for each team and level. If several players of a team report
        // level 10, the first event sets the time and the others are ignored.
        const bool known = std::any_of(result_.level_milestones.begin(), result_.level_milestones.end(),
                                       [&](const LevelMilestone& m) { return m.team == team && m.level == level; });
        if (!known) result_.level_milestones.push_back(LevelMilestone{game_loop_, game_seconds_, team, level});
    }

    void player_death(const json::Array* ints, const json::Array* fixed) {
        const auto victim_id = last_unsigned(ints, "PlayerID");
        if (!victim_id) return;
        const auto index = resolve(*victim_id);
        if (!index) return;
        const MatchPlayer& victim = players_[*index];
        std::vector<DeathKiller> killers;
        // Killers without an entry among the players are left out, so the list can be empty while
        // the death itself is still recorded.
        if (ints != nullptr) killers = collect_event_players(killing_player_ids(*ints), player_map_, players_);
        // Copies the hero name as it stands at this moment; a name that talent_choices sets later
        // does not reach deaths already recorded. A missing position becomes 0.
        result_.hero_deaths.push_back(HeroDeath{victim.hero, std::move(killers), game_loop_,
                                                stat_event_value(fixed, "PositionX").value_or(0),
                                                stat_event_value(fixed, "PositionY").value_or(0), game_seconds_,
                                                victim.working_set_slot, victim.team});
    }

    void camp_capture(const json::Array* ints, const json::Array* fixed, const json::Array* strings) {
        CampCapture c;
        const auto team = stat_event_value(fixed, "TeamID");
        // The team is a scaled number here, unlike in xp_breakdown: a stored 8192 is 2 and gives
        // team 1, while 4096 is 1 and gives team 0. A missing team also gives 0.
        c.team = team && *team > 1 ? 1 : 0;
        c.camp_type = "Mercenary Camp";
        if (const json::Value* type = first_entry(strings, "CampType")) {
            // The general name stays unless the entry really holds text, so an entry with a number
            // or no value does not blank it.
            if (fields::text_member(*type, "m_value") != nullptr) c.camp_type = fields::repaired_text(*type, "m_value");
        }
        if (const json::Value* id = first_entry(ints, "CampID")) c.camp_id = fields::signed_member(*id, "m_value");
        c.game_loop = game_loop_;
        c.game_seconds = game_seconds_;
        result_.camp_captures.push_back(std::move(c));
    }

    void xp_breakdown(const json::Array* ints, const json::Array* fixed) {
        XpBreakdown x;
        x.game_loop = game_loop_;
        x.game_seconds = game_seconds_;
        const auto team = last_signed(ints, "Team");
        // Read from the integer list, so it is compared unscaled: 2 is team 1, while 1 or a
        // missing value is team 0.
        x.team = team && *team > 1 ? 1 : 0;
        x.team_level = fields::low8(last_unsigned(ints, "TeamLevel").value_or(1));
        x.minion_xp = stat_event_value(fixed, "MinionXP").value_or(0);
        x.creep_xp = stat_event_value(fixed, "CreepXP").value_or(0);
        x.structure_xp = stat_event_value(fixed, "StructureXP").value_or(0);
        x.hero_xp = stat_event_value(fixed, "HeroXP").value_or(0);
        x.trickle_xp = stat_event_value(fixed, "TrickleXP").value_or(0);
        // Adds the parts after each has lost its fraction, so the total matches the stored parts
        // exactly: 1.5 and 2.5 count as 1 and 2 and add up to 3, not 4.
        x.total_xp = x.minion_xp + x.creep_xp + x.structure_xp + x.hero_xp + x.trickle_xp;
        result_.xp_breakdowns.push_back(x);
    }

    void talent_choices(const json::Array* ints, const json::Array* strings) {
        const auto player_id = last_unsigned(ints, "PlayerID");
        if (!player_id || strings == nullptr) return;
        const auto index = resolve(*player_id);
        if (!index) return;
        // A reference into the caller's list, so what is set below is final without going through
        // the result.
        MatchPlayer& player = players_[*index];
        for (const json::Value& entry : *strings) {
            const std::string* key = fields::text_member(entry, "m_key");
            const std::string* raw = fields::text_member(entry, "m_value");
            if (key == nullptr || raw == nullptr) continue;
            const std::string_view trimmed = util::trim_white_space(*raw);
            // A blank value is skipped so that it does not wipe the hero, map or talent already
            // known. For repeated keys the last non-blank value stays.
            if (trimmed.empty()) continue;
            std::string value = normalize_replay_text(trimmed);
            if (*key == "Hero") {
                player.hero = std::move(value);
            } else if (*key == "MapName") {
                result_.end_of_game_map_name = std::move(value);
            } else if (auto tier = talent_tier(*key)) {
                // Tiers count from 1 and the array from 0. talent_tier returns 1 to 7, which keeps
                // the index within 0 to 6.
                player.talents[*tier - 1] = std::move(value);
            }
        }
    }

    static std::optional<std::size_t> talent_tier(std::string_view key) {
        // Two ways of naming meet here: 1 to 7 number the tier itself, while 10, 13, 16 and 20 are
        // the hero levels at which tiers 4 to 7 open. "Tier 16 Choice" thus gives tier 6.
        static constexpr std::pair<std::string_view, std::size_t> kTiers[] = {
            {"Tier 1 Choice", 1},  {"Tier 2 Choice", 2},  {"Tier 3 Choice", 3},  {"Tier 4 Choice", 4},
            {"Tier 5 Choice", 5},  {"Tier 6 Choice", 6},  {"Tier 7 Choice", 7},  {"Tier 10 Choice", 4},
            {"Tier 13 Choice", 5}, {"Tier 16 Choice", 6}, {"Tier 20 Choice", 7},
        };
        for (const auto& [name, tier] : kTiers) {
            if (name == key) return tier;
        }
        return std::nullopt;
    }

    // Score positions are working-set slots: an observer's slot among the players' leaves its
    // position empty and shifts the later players' positions away from their event player ids.
    // A position that no player's slot names goes, as the event ids would have it, to the player
    // mapped to id i+1, else to index i, but only to a player whose own slot has no position here.
    std::optional<std::size_t> score_position_player(std::size_t i, std::size_t positions) const {
        // A player whose slot is this position has first claim; everything below is for positions
        // that no slot names.
        if (auto owner = index_by_slot(i)) return owner;
        std::optional<std::size_t> index;
        if (i + 1 <= 0xFF) {
            if (auto it = player_map_.find(static_cast<std::uint8_t>(i + 1));
                it != player_map_.end() && it->second < players_.size()) {
                index = it->second;
            }
        }
        if (!index && i < players_.size()) index = i;
        // With player slots 0, 1 and 3 and four positions, position 2 has no owner and id 3 leads
        // to the third player. That player's slot 3 has a position of its own, so position 2 is
        // dropped; otherwise its value could land on the wrong player. With slot 12 and ten
        // positions, the player would get position 2.
        if (index && players_[*index].working_set_slot < positions) return std::nullopt;
        return index;
    }

    void score_result(const json::Value& e) {
        // Set before the list is looked at: the event itself satisfies finish, even when it brings
        // no scores.
        scoreboard_ = true;
        const json::Array* instances = fields::array_member(e, "m_instanceList");
        if (instances == nullptr) return;
        for (const json::Value& instance : *instances) {
            const std::string* score = fields::text_member(instance, "m_name");
            const json::Array* values = fields::array_member(instance, "m_values");
            if (score == nullptr || score->empty() || values == nullptr) continue;
            for (std::size_t i = 0; i < values->size(); ++i) {
                // Worked out anew for each score, since the lists may differ in length and the
                // length decides whether a player's own slot has a position.
                const auto index = score_position_player(i, values->size());
                if (!index) continue;
                const json::Value& position = (*values)[i];
                if (!position.is_array() || position.array().empty()) continue;
                // A position holds a list of entries, of which the last gives the final value. An
                // empty list means that nobody scored there and leaves the player untouched.
                const auto v = fields::signed_member(position.array().back(), "m_value");
                if (!v) continue;
                apply_score(players_[*index], *score, *v);
            }
        }
    }

    // Replays name their award scores "EndOfMatchAward..." where the award table says
    // "EndOfGameAward..."; both spellings earn the award so that real matches get their titles.
    static std::string award_score_name(const std::string& score) {
        constexpr std::string_view kMatchPrefix = "EndOfMatchAward";
        if (!score.starts_with(kMatchPrefix)) return score;
        // Changes only the prefix: "EndOfMatchAwardMVPBoolean" becomes "EndOfGameAwardMVPBoolean",
        // which the award table knows.
        return "EndOfGameAward" + score.substr(kMatchPrefix.size());
    }

    static void apply_score(MatchPlayer& player, const std::string& score, std::int64_t v) {
        // Kept under the name the replay uses, before any respelling, and also for scores that no
        // table knows.
        player.scores[score] = v;
        // Award scores are yes-or-no values, so any number other than 1 earns no title.
        if (v == 1) {
            const std::string award_score = award_score_name(score);
            if (auto title = award_for_score_name(award_score)) {
                if (std::find(player.awards.begin(), player.awards.end(), *title) == player.awards.end()) {
                    player.awards.emplace_back(*title);
                }
                // MVP takes the top place whenever it comes, while another title takes it only if
                // it is still free. "Hat Trick" followed by MVP ends as MVP, and so does the
                // reverse order.
                if (award_score == "EndOfGameAwardMVPBoolean") {
                    player.is_mvp = true;
                    player.top_award = "MVP";
                } else if (!player.top_award) {
                    player.top_award = std::string(*title);
                }
            }
        }
        for (const Counter& c : kCounters) {
            if (c.score == score) {
                player.*c.field = v;
                return;
            }
        }
        // The length is tested first, so reading the fifth character stays within the text.
        // "Tier3Talent" with value 2 stores 2 at index 2; a value below 1 means no choice and
        // leaves the entry as it is.
        if (score.size() == 11 && score.starts_with("Tier") && score.ends_with("Talent") && score[4] >= '1' &&
            score[4] <= '7' && v >= 1) {
            player.talent_choices[static_cast<std::size_t>(score[4] - '1')] = fields::low8(static_cast<std::uint64_t>(v));
        }
    }

    // Refers to the caller's list, which must outlive this object and must not grow or shrink
    // during the pass, as player_map_ holds indexes into it.
    std::vector<MatchPlayer>& players_;
    // A view as well: the lobby's slots have to stay in place until the last event is handled.
    std::span<const std::uint8_t> lobby_slots_;
    PlayerMap player_map_;
    std::map<std::pair<std::int64_t, std::int64_t>, Structure> structures_;
    TrackerAnalysis result_;
    std::uint8_t pick_counter_ = 0;
    bool scoreboard_ = false;
    std::int64_t game_loop_ = 0;
    std::uint32_t game_seconds_ = 0;
};

// The byte text of the last member named `name` of a decoded event.
const qirn_replay::ValueBytes* last_bytes_member(const qirn_replay::ValueMembers& members, std::string_view name) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        // Stops at the last member of that name even if it holds no bytes, and does not go back to
        // an earlier one.
        if (it->first == name) return it->second.as_bytes();
    }
    return nullptr;
}

std::string_view bytes_text(const qirn_replay::ValueBytes& b) {
    // A view of the event's own bytes, to be used only while that event lives.
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Decides from the decoded event, before any conversion, whether the analysis reads it.
bool wanted(const qirn_replay::DecodedValue& event) {
    const qirn_replay::ValueMembers* members = event.as_struct();
    if (members == nullptr) return false;
    const qirn_replay::ValueBytes* name_bytes = last_bytes_member(*members, "_event");
    if (name_bytes == nullptr) return false;
    const std::string_view name = bytes_text(*name_bytes);
    if (name == kScoreResult || name == kPlayerSetup || name == kHeroSwapped || name == kHeroPicked ||
        name == kHeroBanned || name == kUnitDied) {
        return true;
    }
    if (name == kStatGame) {
        const qirn_replay::DecodedValue* stat = event.find("m_eventName");
        if (stat == nullptr) return false;
        const qirn_replay::ValueBytes* b = stat->as_bytes();
        // A name in another form cannot be compared here, so the event is let through and
        // stat_game decides after the conversion.
        if (b == nullptr) return true;
        return std::find(kStatEventNames.begin(), kStatEventNames.end(), bytes_text(*b)) != kStatEventNames.end();
    }
    if (name == kUnitBorn) {
        const qirn_replay::DecodedValue* unit = event.find("m_unitTypeName");
        const qirn_replay::ValueBytes* b = unit != nullptr ? unit->as_bytes() : nullptr;
        if (b == nullptr) return false;
        const std::string_view text = bytes_text(*b);
        // The filter may let through too much but must not lose a structure. Text that is not
        // valid UTF-8 may read differently once converted, so it passes, and unit_born tests the
        // repaired name again.
        return !util::is_valid_utf8(text) || structure_kind(util::trim_white_space(text)).has_value();
    }
    return false;
}

}  // namespace

std::optional<std::string_view> award_for_score_name(std::string_view score_name) {
    for (const Award& a : kAwards) {
        if (a.score == score_name) return a.title;
    }
    return std::nullopt;
}

std::optional<std::string_view> structure_kind(std::string_view unit_name) {
    // The shortest names looked for, such as "keep" and "core", have four letters, so anything
    // shorter cannot match.
    if (unit_name.size() < 4) return std::nullopt;
    const std::string lower = util::ascii_lower(unit_name);
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    // The first match wins, so the order matters: a name holding both "fort" and "cannontower" is
    // a Fort, not a Tower.
    if (has("keep")) return "Keep";
    if (has("townhall") || has("fort")) return "Fort";
    // Plain "core" must be the whole name, because as a part it would also match unrelated names
    // such as one containing "score".
    if (has("kingsaide") || has("kingscore") || lower == "core") return "Core";
    if (has("vanndar") || has("drekthar")) return "Core";
    if (has("cannontower")) return "Tower";
    return std::nullopt;
}

bool is_placeholder_ban(std::string_view hero) {
    const std::string_view t = util::trim_white_space(hero);
    // An empty or blank name counts as a placeholder too, so hero_banned records no ban without a
    // hero.
    if (t.empty()) return true;
    const std::string lower = util::ascii_lower(t);
    return std::find(std::begin(kPlaceholderBans), std::end(kPlaceholderBans), lower) != std::end(kPlaceholderBans);
}

std::optional<std::int64_t> stat_event_value(const json::Array* entries, std::string_view key) {
    const json::Value* e = first_entry(entries, key);
    if (e == nullptr) return std::nullopt;
    const auto v = fields::signed_member(*e, "m_value");
    if (!v) return std::nullopt;
    // Whole-number division drops the fraction towards zero: 10240 gives 2 and -6144 gives -1.
    return *v / kFixedPointOne;
}

std::vector<std::uint8_t> killing_player_ids(const json::Array& entries) {
    std::vector<std::uint8_t> ids;
    for (const json::Value& e : entries) {
        const std::string* key = fields::text_member(e, "m_key");
        // The key may occur several times, once for each killer, so all entries are gone through
        // instead of using one of the single-entry lookups. Order and repeats are kept.
        if (key == nullptr || *key != "KillingPlayer") continue;
        if (auto v = fields::unsigned_member(e, "m_value")) ids.push_back(fields::low8(*v));
    }
    return ids;
}

std::vector<DeathKiller> collect_event_players(const std::vector<std::uint8_t>& ids, const PlayerMap& player_map,
                                               const std::vector<MatchPlayer>& players) {
    std::vector<DeathKiller> out;
    for (std::uint8_t id : ids) {
        // An id that leads to no player is left out without an error: among ten players, an
        // unmapped id 12 would be index 11 and is dropped.
        if (auto index = resolve_player(id, player_map, players.size())) {
            out.push_back(DeathKiller{players[*index].hero, players[*index].working_set_slot});
        }
    }
    return out;
}

TrackerAnalysis analyze_events(const std::vector<json::Value>& events, std::vector<MatchPlayer>& players,
                               std::span<const std::uint8_t> lobby_slots) {
    // The players must already carry their slots and teams, since the constructor builds the id
    // map from the slots and the handlers take the teams from them.
    TrackerState state(players, lobby_slots);
    for (const json::Value& event : events) state.handle(event);
    return state.finish();
}

TrackerAnalysis analyze_tracker_events(const qirn_replay::Replay& replay, std::vector<MatchPlayer>& players,
                                       std::span<const std::uint8_t> lobby_slots) {
    // Held in an optional so that it can be opened inside the try block and still be used after
    // it.
    std::optional<qirn_replay::EventStream> stream;
    try {
        stream.emplace(replay.tracker_events());
    } catch (const qirn_replay::ReplayError& e) {
        throw ParseError::incomplete_events(e.what());
    }
    TrackerState state(players, lobby_slots);
    for (;;) {
        std::optional<qirn_replay::DecodedValue> event;
        try {
            event = stream->next_event();
        } catch (const qirn_replay::ReplayError& e) {
            // The loop named is that of the last event handed to the state. Events the filter
            // dropped do not move it, so the break may lie somewhat later in the stream. Results
            // gathered so far are not returned, but changes already made to the players remain.
            throw ParseError::incomplete_events(fmt::format("{} (after game loop {})", e.what(), state.last_game_loop()));
        }
        // An empty event marks the regular end of the stream; a broken stream arrives as an
        // exception instead.
        if (!event) break;
        // Converting is left until after the filter, so events that no handler reads are not
        // turned into JSON at all.
        if (wanted(*event)) state.handle(qirn_replay::value_to_json(*event));
    }
    return state.finish();
}

}  // namespace tarvix_uploader_lib::replay_parser
