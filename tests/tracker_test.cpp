// The tracker analysis over event streams, and the match record built from real replays.
#include "replay_parser/tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/text_repair.hpp"
#include "replay_samples.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;
namespace fs = std::filesystem;

namespace {

// Ten players: slots 0-4 on team 0, 5-9 on team 1, heroes H0..H9.
std::vector<rp::MatchPlayer> ten_players() {
    std::vector<rp::MatchPlayer> players(10);
    for (std::size_t i = 0; i < players.size(); ++i) {
        players[i].hero = "H" + std::to_string(i);
        players[i].team = i < 5 ? 0 : 1;
        players[i].working_set_slot = static_cast<std::uint8_t>(i);
    }
    return players;
}

json::Value event(std::string_view name, json::Object members, long long loop = 0) {
    members.push("_event", std::string("NNet.Replay.Tracker.") + std::string(name));
    members.push("_gameloop", loop);
    return json::Value(std::move(members));
}

json::Value entry(std::string_view key, json::Value value) { return json::Object{{"m_key", key}, {"m_value", std::move(value)}}; }

json::Value stat(std::string_view name, json::Array ints, json::Array fixed = {}, json::Array strings = {},
                 long long loop = 0) {
    return event("SStatGameEvent",
                 {{"m_eventName", name}, {"m_intData", std::move(ints)}, {"m_fixedData", std::move(fixed)},
                  {"m_stringData", std::move(strings)}},
                 loop);
}

// A score-result event giving `values[i]` to position i of one score.
json::Value scores(std::string_view name, const std::vector<json::Value>& values) {
    json::Array positions;
    for (const auto& v : values) {
        positions.push_back(v.is_null() ? json::Value(json::Array{}) : json::Value(json::Array{json::Object{{"m_value", v}}}));
    }
    return event("SScoreResultEvent",
                 {{"m_instanceList", json::Array{json::Object{{"m_name", name}, {"m_values", std::move(positions)}}}}});
}

json::Value scoreboard() { return scores("Nothing", {}); }

rp::TrackerAnalysis analyze(std::vector<json::Value> events, std::vector<rp::MatchPlayer>& players,
                           std::vector<std::uint8_t> lobby_slots = {}) {
    return rp::analyze_events(events, players, lobby_slots);
}

}  // namespace

TEST(TrackerHelpers, AwardsStructuresBansAndStatValues) {
    EXPECT_EQ(rp::award_for_score_name("EndOfGameAwardMVPBoolean"), "MVP");
    EXPECT_EQ(rp::award_for_score_name("EndOfGameAwardMostAltarDamageDone"), "Cannoneer");
    EXPECT_EQ(rp::award_for_score_name("EndOfGameAward0OutnumberedDeathsBoolean"), "Team Player");
    EXPECT_EQ(rp::award_for_score_name("endofgameawardmvpboolean"), std::nullopt);

    struct Kind {
        std::string unit;
        std::optional<std::string_view> kind;
    };
    const std::vector<Kind> kinds = {
        {"TownTownHallL2", "Fort"}, {"VanndarStormpike", "Core"}, {"TownCannonTowerL3", "Tower"},
        {"TownKeepL3", "Keep"},     {"KingsCore", "Core"},        {"Kee", std::nullopt},  // shorter than 4 bytes
        {"CORE", "Core"},           {"core", "Core"},           {"TownFortress", "Fort"},     {"Minion", std::nullopt}, {"fort", "Fort"},
    };
    for (const auto& k : kinds) EXPECT_EQ(rp::structure_kind(k.unit), k.kind) << k.unit;

    for (std::string_view ban : {"", " ", "none", "FCFS", "Mid2", "1ban", "locked", "Standard", "unknown"}) {
        EXPECT_TRUE(rp::is_placeholder_ban(ban)) << ban;
    }
    for (std::string_view hero : {"Valla", "Nonex"}) EXPECT_FALSE(rp::is_placeholder_ban(hero)) << hero;

    const json::Array fixed = {entry("PositionX", 409600), entry("PositionY", -4097), entry("PositionX", 8192),
                               entry("Bad", "x")};
    EXPECT_EQ(rp::stat_event_value(&fixed, "PositionX"), 100);  // the first entry counts
    EXPECT_EQ(rp::stat_event_value(&fixed, "PositionY"), -1);   // truncated toward zero
    EXPECT_EQ(rp::stat_event_value(&fixed, "Bad"), std::nullopt);
    EXPECT_EQ(rp::stat_event_value(&fixed, "Missing"), std::nullopt);
    EXPECT_EQ(rp::stat_event_value(nullptr, "PositionX"), std::nullopt);

    const json::Array ints = {entry("KillingPlayer", 3), entry("PlayerID", 1), entry("KillingPlayer", 258),
                              entry("KillingPlayer", -1)};
    EXPECT_EQ(rp::killing_player_ids(ints), (std::vector<std::uint8_t>{3, 2}));
}

TEST(TrackerAnalysis, ScoreboardIsRequired) {
    auto players = ten_players();
    EXPECT_NO_THROW((void)analyze({scoreboard()}, players));
    try {
        (void)analyze({event("SHeroPickedEvent", {{"m_hero", "Valla"}})}, players);
        ADD_FAILURE() << "no error";
    } catch (const rp::ParseError& e) {
        EXPECT_EQ(e.kind(), rp::ParseError::Kind::NoScoreboard);
        EXPECT_STREQ(e.what(), "Replay has no end-of-game scoreboard");
    }
}

TEST(TrackerAnalysis, HeroSelection) {
    auto players = ten_players();
    players[7].working_set_slot = 12;  // a pick by slot 12 belongs to team 1 through this player
    const auto a = analyze(
        {
            event("SHeroBannedEvent", {{"m_hero", "Valla"}, {"m_controllingTeam", 2}}),
            event("SHeroBannedEvent", {{"m_hero", "Uther"}, {"m_controllingTeam", 0}}),
            event("SHeroBannedEvent", {{"m_hero", "Muradin"}}),
            event("SHeroBannedEvent", {{"m_hero", "FCFS"}, {"m_controllingTeam", 1}}),
            event("SHeroBannedEvent", {{"m_controllingTeam", 1}}),
            event("SHeroPickedEvent", {{"m_hero", "Jaina"}, {"m_controllingPlayer", 1}}),
            event("SHeroPickedEvent", {{"m_hero", ""}, {"m_controllingPlayer", 2}}),  // takes no number
            event("SHeroPickedEvent", {{"m_hero", "Thrall"}, {"m_controllingPlayer", 12}}),
            event("SHeroPickedEvent", {{"m_hero", "Raynor"}, {"m_controllingPlayer", 11}}),  // no player: 11 >= 5
            event("SHeroPickedEvent", {{"m_hero", "Jaina"}, {"m_controllingPlayer", 3}}),
            event("SHeroSwappedEvent", {{"m_hero", "Jaina"}, {"m_newControllingPlayer", 4}}),
            event("SHeroSwappedEvent", {{"m_hero", ""}, {"m_newControllingPlayer", 9}}),
            scoreboard(),
        },
        players);
    EXPECT_EQ(a.bans, (std::vector<rp::MatchBan>{{"Valla", 1}, {"Uther", 0}, {"Muradin", 0}}));
    EXPECT_EQ(a.picks, (std::vector<rp::MatchPick>{{"Jaina", 1, 4, 0}, {"Thrall", 2, 12, 1}, {"Raynor", 3, 11, 1},
                                                   {"Jaina", 4, 4, 0}}));
}

TEST(TrackerAnalysis, TimelineEvents) {
    auto players = ten_players();
    const auto a = analyze(
        {
            // Player setup: event player 20 becomes the player in working-set slot 6.
            event("SPlayerSetupEvent", {{"m_playerId", 20}, {"m_slotId", 6}}),
            stat("LevelUp", {entry("PlayerID", 20), entry("Level", 1)}, {}, {}, 32),
            stat("LevelUp", {entry("PlayerID", 2), entry("Level", 10)}, {}, {}, 160),
            stat("LevelUp", {entry("PlayerID", 3), entry("Level", 10)}, {}, {}, 170),  // team 0 already at 10
            stat("LevelUp", {entry("PlayerID", 40), entry("Level", 20)}, {}, {}, 200),  // unknown id above 5
            stat("LevelUp", {entry("PlayerID", 4), entry("Level", 256)}),                // level 0 in 8 bits
            stat("PlayerDeath", {entry("PlayerID", 1), entry("KillingPlayer", 20), entry("KillingPlayer", 99)},
                 {entry("PositionX", 409600), entry("PositionY", -4097)}, {}, 48),
            stat("PlayerDeath", {entry("PlayerID", 99)}),  // no such player: nothing
            stat("JungleCampCapture", {entry("CampID", 7)}, {entry("TeamID", 8192)},
                 {entry("CampType", "Siege Camp")}, 64),
            stat("JungleCampCapture", {}, {entry("TeamID", 4096)}, {}, 65),
            stat("PeriodicXPBreakdown", {entry("Team", 2), entry("TeamLevel", 7)},
                 {entry("MinionXP", 4096 * 10), entry("CreepXP", 4096 * 2), entry("HeroXP", 4096 * 3)}, {}, -16),
            event("SUnitBornEvent",
                  {{"m_unitTypeName", "TownTownHallL2"}, {"m_unitTagIndex", 5}, {"m_unitTagRecycle", 1},
                   {"m_controlPlayerId", 11}, {"m_upkeepPlayerId", 7}, {"m_x", 30}, {"m_y", 40}}),
            event("SUnitBornEvent", {{"m_unitTypeName", "TownCannonTowerL3"}, {"m_unitTagIndex", 6}, {"m_x", 1}}),
            event("SUnitDiedEvent", {{"m_unitTagIndex", 5}, {"m_unitTagRecycle", 1}}, 800),
            event("SUnitDiedEvent", {{"m_unitTagIndex", 6}, {"m_x", 9}, {"m_y", 8}}, 900),
            event("SUnitDiedEvent", {{"m_unitTagIndex", 77}}, 901),  // never born: nothing
            scoreboard(),
        },
        players);
    EXPECT_EQ(a.level_milestones, (std::vector<rp::LevelMilestone>{{32, 2, 1, 1}, {160, 10, 0, 10}, {200, 12, 1, 20}}));
    ASSERT_EQ(a.hero_deaths.size(), 1u);
    const rp::HeroDeath& death = a.hero_deaths[0];
    EXPECT_EQ(death.hero, "H0");
    EXPECT_EQ(death.killers, (std::vector<rp::DeathKiller>{{"H6", 6}}));
    EXPECT_EQ(death.x, 100);
    EXPECT_EQ(death.y, -1);
    EXPECT_EQ(death.game_seconds, 3u);
    EXPECT_EQ(death.victim_team, 0);
    EXPECT_EQ(a.camp_captures,
              (std::vector<rp::CampCapture>{{7, "Siege Camp", 64, 4, 1}, {std::nullopt, "Mercenary Camp", 65, 4, 0}}));
    ASSERT_EQ(a.xp_breakdowns.size(), 1u);
    EXPECT_EQ(a.xp_breakdowns[0], (rp::XpBreakdown{-16, 10, 2, 0, 3, 0, 15, 0, 1, 7}));
    EXPECT_EQ(a.structure_deaths,
              (std::vector<rp::StructureDeath>{{"Fort", "TownTownHallL2", 800, 30, 40, 50, 1, 0},
                                               {"Tower", "TownCannonTowerL3", 900, 9, 8, 56, 0, 1}}));
}

TEST(TrackerAnalysis, ScoresAwardsAndTalents) {
    auto players = ten_players();
    const json::Value none;  // a position without values
    const auto a = analyze(
        {
            stat("EndOfGameTalentChoices", {entry("PlayerID", 1)}, {},
                 {entry("Hero", " HeroValla "), entry("MapName", "Le Temple c\u00C3\u00A9leste"),
                  entry("Tier 1 Choice", "T1"), entry("Tier 10 Choice", "T4"), entry("Tier 20 Choice", ""),
                  entry("Other", "x")}),
            scores("EndOfGameAwardMostKillsBoolean", {1, 1, 0}),
            scores("EndOfMatchAwardMVPBoolean", {1, 0}),
            scores("EndOfGameAwardMostKillsBoolean", {1}),  // again: the title is listed once
            scores("SoloKill", {7, none, 3}),
            scores("Tier3Talent", {2, 0}),
            scores("TimeCCdEnemyHeroes", {5}),
        },
        players);
    EXPECT_EQ(a.end_of_game_map_name, "Le Temple c\u00E9leste");
    const rp::MatchPlayer& p0 = players[0];
    EXPECT_EQ(p0.hero, "HeroValla");
    EXPECT_EQ(p0.talents[0], "T1");
    EXPECT_EQ(p0.talents[3], "T4");
    EXPECT_EQ(p0.talents[6], std::nullopt);
    EXPECT_EQ(p0.awards, (std::vector<std::string>{"Finisher", "MVP"}));
    EXPECT_EQ(p0.top_award, "MVP");  // the MVP title wins even when earned later
    EXPECT_TRUE(p0.is_mvp);
    EXPECT_EQ(p0.solo_kill, 7);
    EXPECT_EQ(p0.time_ccd_enemy_heroes, 5);
    EXPECT_EQ(p0.talent_choices[2], 2);
    EXPECT_EQ(p0.scores.at("EndOfMatchAwardMVPBoolean"), 1);

    const rp::MatchPlayer& p1 = players[1];
    EXPECT_EQ(p1.awards, (std::vector<std::string>{"Finisher"}));
    EXPECT_EQ(p1.top_award, "Finisher");
    EXPECT_FALSE(p1.is_mvp);
    EXPECT_EQ(p1.scores.at("EndOfMatchAwardMVPBoolean"), 0);
    EXPECT_EQ(p1.talent_choices[2], std::nullopt);  // 0 chooses nothing
    EXPECT_EQ(p1.scores.count("SoloKill"), 0u);     // an empty position is skipped
    EXPECT_EQ(players[2].solo_kill, 3);
    EXPECT_TRUE(players[2].awards.empty());
}

TEST(TrackerAnalysis, ScorePositionsAreWorkingSetSlots) {
    // Player i has working-set slot (i + 5) mod 10: score position p belongs to the player in
    // slot p, whatever the event player ids say.
    auto players = ten_players();
    for (std::size_t i = 0; i < 10; ++i) players[i].working_set_slot = static_cast<std::uint8_t>((i + 5) % 10);
    (void)analyze({scores("Deaths", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19})}, players);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(players[i].deaths, static_cast<std::int64_t>(10 + (i + 5) % 10)) << i;
    }

    // A position that no slot names still reaches, through the player ids, a player whose own
    // slot has no position: here the player mapped to id i+1, else the player at index i.
    auto three = ten_players();
    three.resize(3);
    three[0].working_set_slot = 200;
    three[1].working_set_slot = 201;
    three[2].working_set_slot = 202;
    (void)analyze({scores("Assists", {1, 2, 3, 4})}, three);
    EXPECT_EQ(three[0].assists, 1);
    EXPECT_EQ(three[2].assists, 3);
}

TEST(TrackerAnalysis, PlayerSetupNamesTheLobbySlotAndAnObserverShiftsTheSlots) {
    // An observer holds working-set slot 8: the last two players hold slots 9 and 10, the lobby
    // lists them in its slots 8 and 9 and the observer in its last slot. Player ids 9 and 10 are
    // set up with lobby slots 8 and 9; read as working-set slots, id 10 would become player 8.
    auto players = ten_players();
    players[8].working_set_slot = 9;
    players[8].team = 0;
    players[9].working_set_slot = 10;
    const std::vector<std::uint8_t> lobby_slots = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 15, 14, 13, 12, 11, 8};
    std::vector<json::Value> events;
    for (int id = 1; id <= 10; ++id) {
        events.push_back(event("SPlayerSetupEvent", {{"m_playerId", id}, {"m_slotId", id - 1}}));
    }
    const json::Value none;  // the observer's empty score position
    events.push_back(event("SPlayerSetupEvent", {{"m_playerId", 1}, {"m_slotId", 15}}));  // observer: no change
    events.push_back(stat("LevelUp", {entry("PlayerID", 10), entry("Level", 20)}, {}, {}, 320));
    events.push_back(stat("LevelUp", {entry("PlayerID", 9), entry("Level", 18)}, {}, {}, 330));
    events.push_back(stat("PlayerDeath", {entry("PlayerID", 9), entry("KillingPlayer", 10)}, {}, {}, 400));
    events.push_back(stat("EndOfGameTalentChoices", {entry("PlayerID", 10)}, {},
                          {entry("Hero", "HeroWizard"), entry("Tier 1 Choice", "WizardPowerHungry")}));
    events.push_back(stat("EndOfGameTalentChoices", {entry("PlayerID", 1)}, {}, {entry("Hero", "HeroGreymane")}));
    events.push_back(scores("Deaths", {0, 0, 0, 0, 0, 0, 0, 0, none, 1, 2}));
    const auto a = analyze(events, players, lobby_slots);

    EXPECT_EQ(players[9].hero, "HeroWizard");
    EXPECT_EQ(players[9].talents[0], "WizardPowerHungry");
    EXPECT_EQ(players[8].hero, "H8");
    EXPECT_EQ(players[0].hero, "HeroGreymane");
    EXPECT_EQ(a.level_milestones, (std::vector<rp::LevelMilestone>{{320, 20, 1, 20}, {330, 20, 0, 18}}));
    ASSERT_EQ(a.hero_deaths.size(), 1u);
    EXPECT_EQ(a.hero_deaths[0].hero, "H8");
    EXPECT_EQ(a.hero_deaths[0].victim_slot, 9);
    EXPECT_EQ(a.hero_deaths[0].killers, (std::vector<rp::DeathKiller>{{"H9", 10}}));
    EXPECT_EQ(players[8].deaths, 1);
    EXPECT_EQ(players[9].deaths, 2);
}

TEST(MatchRecord, RealReplaysWithAndWithoutTheLobbyFile) {
    const fs::path dir = TARVIX_REPLAY_DIR;
    const auto bytes = qirn_replay::testing::read_bytes(dir / "HanamuraSL1_89566.StormReplay");
    const rp::MatchRecord r = rp::parse_replay_for_validation(bytes, "HanamuraSL1_89566.StormReplay");
    EXPECT_EQ(r.game_type, "Storm League");
    EXPECT_EQ(r.map_name, "Hanamura Temple");
    ASSERT_EQ(r.players.size(), 10u);
    EXPECT_EQ(r.players[0].battletag, "mumz0rsf#1442");  // from the lobby file
    EXPECT_EQ(r.players[5].party_id, r.players[6].party_id);
    EXPECT_TRUE(r.players[5].party_id.has_value());
    EXPECT_EQ(r.players[5].party_size, 2);
    EXPECT_EQ(r.picks.size(), 10u);
    EXPECT_EQ(r.bans.size(), 4u);
    EXPECT_EQ(r.winning_team, 1);
    EXPECT_TRUE(r.first_team_to_level_10.has_value());
    for (const auto& p : r.players) EXPECT_TRUE(p.slot_details.has_value()) << p.battletag;

    // Without a lobby snapshot every BattleTag is name#toon id.
    rp::ParsedReplay parsed = rp::parse_replay(bytes, "x", true);
    const rp::MatchRecord bare = rp::build_match_record(std::move(parsed), std::nullopt);
    for (const auto& p : bare.players) EXPECT_EQ(p.battletag, p.name + "#" + std::to_string(p.toon_id));
    EXPECT_EQ(bare.fingerprint, r.fingerprint);

    // A summary without fingerprint or date stops before anything else.
    auto error_of = [&](auto change) -> std::string {
        rp::ParsedReplay p = rp::parse_replay(bytes, "x", true);
        change(p.summary);
        try {
            (void)rp::build_match_record(std::move(p), std::nullopt);
        } catch (const rp::ParseError& e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(error_of([](rp::ReplaySummary& s) { s.fingerprint.clear(); s.game_date.reset(); }),
              "Replay has no player Battle.net ids");
    EXPECT_EQ(error_of([](rp::ReplaySummary& s) { s.game_date.reset(); }), "Replay has no game date");
}

namespace {

// The end-of-game events name heroes by their internal id ("HeroWizard"), the details by their
// display name ("Li-Ming"). Most ids spell the name; these sample heroes' do not.
const std::map<std::string, std::string> kHeroIdNames = {
    {"barbarian", "sonya"},   {"butcher", "thebutcher"}, {"demonhunter", "valla"},   {"dryad", "lunara"},
    {"firebat", "blaze"},     {"l90etc", "etc"},         {"medic", "ltmorales"},     {"necromancer", "xul"},
    {"nexushunter", "qhira"}, {"witchdoctor", "nazeebo"}, {"wizard", "liming"},
};

// Letters and digits in ASCII lower case, the internal id's "Hero" prefix dropped and mapped to
// the display name: "HeroL90ETC" and "E.T.C." both give "etc".
std::string hero_key(std::string_view hero) {
    std::string key;
    for (char c : hero) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte)) key += static_cast<char>(std::tolower(byte));
    }
    if (hero.starts_with("Hero") && key.size() > 4) key.erase(0, 4);
    const auto alias = kHeroIdNames.find(key);
    return alias != kHeroIdNames.end() ? alias->second : key;
}

}  // namespace

TEST(MatchRecord, EverySamplePlayerKeepsTheDetailsHeroAndTeamLevelsFollow) {
    // Player ids of the tracker events must reach the player the details name: the hero that the
    // end-of-game events give each player is the one the details give, and each team's highest
    // level is its players' highest end-of-game level. The project's own samples only, as the
    // hero id table covers theirs.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(TARVIX_REPLAY_DIR)) {
        if (e.path().extension() == ".StormReplay") files.push_back(e.path());
    }
    std::size_t records = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto bytes = qirn_replay::testing::read_bytes(file);
        rp::ParsedReplay parsed = rp::parse_replay(bytes, file.filename().string(), true);
        const json::Array details = parsed.details_json.find("m_playerList")->array();
        std::optional<rp::MatchRecord> r;
        try {
            r = rp::build_match_record(std::move(parsed), std::nullopt);
        } catch (const rp::ParseError& e) {
            EXPECT_EQ(e.kind(), rp::ParseError::Kind::NoScoreboard);  // a replay cut short
            continue;
        }
        ++records;
        ASSERT_EQ(r->players.size(), details.size());
        std::map<std::uint8_t, std::int64_t> level_scores;
        for (std::size_t i = 0; i < details.size(); ++i) {
            const rp::MatchPlayer& p = r->players[i];
            const std::string details_hero = rp::normalize_replay_text(details[i].find("m_hero")->string());
            EXPECT_EQ(hero_key(p.hero), hero_key(details_hero)) << p.name << ": " << p.hero << " vs " << details_hero;
            // A cooperative brawl scores every level as 0.
            if (auto level = p.scores.find("Level"); level != p.scores.end() && level->second > 0) {
                level_scores[p.team] = std::max(level_scores[p.team], level->second);
            }
        }
        if (level_scores.size() == 2) {
            EXPECT_EQ(r->team0_max_level, level_scores[0]);
            EXPECT_EQ(r->team1_max_level, level_scores[1]);
        }
    }
    EXPECT_GE(records, 10u);  // every sample but the one cut short before its scoreboard
}

TEST(MatchRecord, AnObserverAmongThePlayersSlotsShiftsNoPlayersEvents) {
    // The observer holds working-set slot 8; GFEakaface (slot 9) played Malfurion, FiZiX (slot 10)
    // Li-Ming. FiZiX's events once went to GFEakaface and lifted team 0 to level 20.
    const std::string file = "CustomBattlefieldofEternity1_65006.StormReplay";
    const auto bytes = qirn_replay::testing::read_bytes(fs::path(TARVIX_REPLAY_DIR) / file);
    const rp::MatchRecord r = rp::parse_replay_for_validation(bytes, file);
    ASSERT_EQ(r.players.size(), 10u);
    const rp::MatchPlayer& malfurion = r.players[8];
    const rp::MatchPlayer& li_ming = r.players[9];
    ASSERT_EQ(malfurion.name, "GFEakaface");
    ASSERT_EQ(li_ming.name, "FiZiX");
    EXPECT_EQ(malfurion.hero, "HeroMalfurion");
    EXPECT_EQ(li_ming.hero, "HeroWizard");
    EXPECT_EQ(malfurion.talents[0], "MalfurionRegrowthNaturesSwiftness");
    EXPECT_EQ(li_ming.talents[0], "WizardPowerHungry");
    EXPECT_EQ(malfurion.deaths, 1);  // score positions follow the working-set slots
    EXPECT_EQ(li_ming.deaths, 2);
    EXPECT_EQ(r.team0_max_level, 18);
    EXPECT_EQ(r.team1_max_level, 20);
    for (const rp::MatchPlayer& p : r.players) {
        const auto deaths = std::count_if(r.hero_deaths.begin(), r.hero_deaths.end(),
                                          [&](const rp::HeroDeath& d) { return d.victim_slot == p.working_set_slot; });
        EXPECT_EQ(deaths, p.deaths) << p.name;
        for (const rp::HeroDeath& d : r.hero_deaths) {
            if (d.victim_slot == p.working_set_slot) {
                EXPECT_EQ(hero_key(d.hero), hero_key(p.hero)) << p.name;
            }
        }
    }
}

TEST(MatchRecord, TandemLeadersMakePartiesPerTeamAndOverrideLobbyParties) {
    const fs::path path = fs::path(TARVIX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay";
    const auto bytes = qirn_replay::testing::read_bytes(path);
    const rp::BattlelobbySnapshot lobby = rp::read_replay_battlelobby(path);

    // Without tandem leaders the lobby file's parties apply (players 5 and 6 queued together).
    const rp::MatchRecord plain = rp::build_match_record(rp::parse_replay(bytes, "x", true), lobby);
    EXPECT_EQ(plain.players[5].party_id, "party-1");
    EXPECT_EQ(plain.players[6].party_id, "party-1");

    // Leader 77 for two team-0 players and one team-1 player, leader 78 for one more player.
    rp::ParsedReplay parsed = rp::parse_replay(bytes, "x", true);
    json::Value* slots = parsed.init_data_json.object().find("m_syncLobbyState")->object().find("m_lobbyState")
                             ->object().find("m_slots");
    ASSERT_TRUE(slots != nullptr && slots->is_array());
    const std::map<std::uint64_t, std::int64_t> leaders = {{0, 77}, {1, 77}, {5, 77}, {6, 78}};
    for (json::Value& slot : slots->array()) {
        const json::Value* wss = slot.find("m_workingSetSlotId");
        if (wss == nullptr || !wss->as_u64()) continue;
        if (auto it = leaders.find(*wss->as_u64()); it != leaders.end()) {
            slot.object().set("m_tandemLeaderUserId", it->second);
        }
    }
    const rp::MatchRecord r = rp::build_match_record(std::move(parsed), lobby);
    EXPECT_EQ(r.players[0].party_id, "0:77");
    EXPECT_EQ(r.players[1].party_id, "0:77");
    EXPECT_EQ(r.players[0].party_size, 2);
    EXPECT_EQ(r.players[5].party_id, std::nullopt);  // same leader, other team: alone
    EXPECT_EQ(r.players[6].party_id, std::nullopt);  // the lobby's parties are not used any more
    EXPECT_EQ(r.players[6].party_size, 1);
}

TEST(MatchRecord, BansFromTheLobbyAttributes) {
    // Placeholders and blanks name no hero; the ids give the team, team 0's before team 1's. The
    // draft settings beside the ban slots (4018 to 4021) are never bans, whatever they hold.
    const json::Value attributes = json::parse(R"({"scopes":{"16":{
        "4028":[{"namespace":999,"attrid":4028,"value":"Valla"}],
        "4023":[{"value":"fcfs"}],"4025":[{"value":"None"}],"4043":[{"value":"Uther"}],
        "4018":[{"value":"Rdy"}],"4019":[{"value":"T1"}],"4020":[{"value":"Nova"}],"4021":[{"value":"Mban"}],
        "4030":{"value":"Jaina"},"4045":[{"value":7}],"9999":[{"value":"Nova"}]}}})");
    EXPECT_EQ(rp::bans_from_attributes(attributes),
              (std::vector<rp::MatchBan>{{"Uther", 0}, {"Valla", 1}, {"Jaina", 1}}));

    const json::Value placeholders = json::parse(R"({"scopes":{"16":{"4023":[{"value":"fcfs"}],
        "4025":[{"value":"None"}],"4028":[{"value":" "}]}}})");
    EXPECT_TRUE(rp::bans_from_attributes(placeholders).empty());
    EXPECT_TRUE(rp::bans_from_attributes(json::parse(R"({"scopes":{"1":{"4023":[{"value":"Valla"}]}}})")).empty());
    EXPECT_TRUE(rp::bans_from_attributes(json::Value()).empty());
}

TEST(MatchRecord, BanFallbackOnRealDraftAttributesNamesOnlyHeroes) {
    // The fallback as a draft replay without tracker ban events would take it: the lobby
    // attributes of real drafts hold "fcfs", "T1", "3ban" and "Mban" beside the banned heroes'
    // four-letter codes.
    struct Draft {
        std::string file;
        std::vector<rp::MatchBan> bans;
    };
    const std::vector<Draft> drafts = {
        {"CustomBattlefieldofEternity1_65006.StormReplay", {{"Genj", 0}, {"Diab", 0}, {"Maie", 1}, {"Tra0", 1}}},
        {"VolskayaFoundry1_77548.StormReplay",
         {{"Alar", 0}, {"Garr", 0}, {"Fire", 0}, {"Crus", 1}, {"DEAT", 1}, {"Malf", 1}}},
        {"HanamuraSL1_89566.StormReplay", {{"Anub", 0}, {"Jain", 1}, {"Tych", 1}, {"Faer", 1}}},
        {"SilverCity1_85267.StormReplay", {}},  // a Quick Match: every slot blank
    };
    for (const Draft& d : drafts) {
        const auto replay =
            qirn_replay::open_replay(qirn_replay::testing::read_bytes(fs::path(TARVIX_REPLAY_DIR) / d.file));
        EXPECT_EQ(rp::bans_from_attributes(qirn_replay::value_to_json(replay.attributes())), d.bans) << d.file;
    }
}

TEST(MatchRecord, BattleTagsAndPartiesFromTheLobbySnapshot) {
    // A real replay (no tandem leaders in its init data) with its details' players renamed, and a
    // lobby snapshot made to match them.
    const auto bytes = qirn_replay::testing::read_bytes(fs::path(TARVIX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay");
    rp::ParsedReplay parsed = rp::parse_replay(bytes, "x", true);
    json::Array& list = parsed.details_json.object().find("m_playerList")->array();
    ASSERT_EQ(list.size(), 10u);
    auto set_name = [&](std::size_t i, std::string name) { list[i].object().set("m_name", std::move(name)); };
    set_name(0, "Twin");
    set_name(1, "Twin");
    set_name(2, "Ann");
    list[3].object().find("m_toon")->object().set("m_region", 0);
    set_name(4, "Nobody");
    list[4].object().erase("m_toon");
    list[4].object().erase("m_bnetId");
    const std::int64_t ann_id = *list[2].find("m_toon")->find("m_id")->as_i64();
    std::vector<std::string> names;
    for (const json::Value& player : list) names.push_back(player.find("m_name")->string());
    auto name_of = [&](std::size_t i) { return names.at(i); };

    rp::BattlelobbySnapshot lobby;
    auto lobby_player = [&](std::string tag, std::optional<std::string> party) {
        rp::LobbyPlayer p;
        p.battletag = std::move(tag);
        p.partyId = std::move(party);
        lobby.players.push_back(std::move(p));
    };
    lobby_player("Twin#2222", "party-1");
    lobby_player("ann#" + std::to_string(ann_id), "party-1");  // not Ann's BattleTag, but her party
    lobby_player("Twin#1111", "party-1");
    lobby_player(name_of(5) + "#5555", "party-1");  // team 1: a party of one is no party
    lobby_player(name_of(6) + "#6666", "party-2");
    lobby_player(name_of(7) + "#7777", "party-2");

    const rp::MatchRecord r = rp::build_match_record(std::move(parsed), lobby);
    ASSERT_EQ(r.players.size(), 10u);
    struct Row {
        std::string battletag;
        std::optional<std::string> party;
        std::uint8_t size;
    };
    const std::vector<Row> expected = {
        {"Twin#2222", "party-1", 3},  // equal names take the lobby's BattleTags in order, each once
        {"Twin#1111", "party-1", 3},
        {"Ann#" + std::to_string(ann_id), "party-1", 3},  // the prefix test is exact, the party lookup is not
        {r.players[3].name + "#" + std::to_string(r.players[3].toon_id), std::nullopt, 1},
        {"Nobody", std::nullopt, 1},  // no toon: the bare name
        {name_of(5) + "#5555", std::nullopt, 1},
        {name_of(6) + "#6666", "party-2", 2},  // numbered without a gap for the party of one
        {name_of(7) + "#7777", "party-2", 2},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.players[i].battletag, expected[i].battletag);
        EXPECT_EQ(r.players[i].party_id, expected[i].party);
        EXPECT_EQ(r.players[i].party_size, expected[i].size);
    }
    EXPECT_EQ(r.players[3].region, 1);  // m_region 0
    EXPECT_EQ(r.players[4].region, 1);
    EXPECT_EQ(r.players[4].toon_id, 0);
}
