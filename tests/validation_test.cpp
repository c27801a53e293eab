// Plausibility checks of a match record, the supported-mode test and label splitting.
#include "replay_parser/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rp = tarvix_uploader_lib::replay_parser;
using namespace std::chrono;

namespace {

// The present is fixed at noon on 1 June 2025 and passed in, so the date limits can be tested to
// the second and do not depend on the day the tests run.
constexpr year_month_day kToday{year{2025}, month{6}, day{1}};
constexpr seconds kNoon{12 * 3600};

// A plausible Storm League match: team 1 won, ten distinct toons, ten distinct heroes.
rp::MatchRecord plausible_match() {
    // Every case starts from this record and changes as little as it can, so the base must pass
    // all checks by itself. Its date is 16 hours before the fixed present, and its length of 1200
    // s lies well inside the allowed range.
    rp::MatchRecord r;
    r.game_type = "Storm League";
    r.map_name = "Cursed Hollow";
    r.game_date = "2025-05-31T20:00:00+00:00";
    r.game_length_secs = 1200;
    const char* heroes[] = {"Valla", "Muradin", "Uther", "Jaina", "Sonya",
                            "Raynor", "Diablo", "Rehgar", "Kael'thas", "Thrall"};
    // The cases rely on these positions: 0 to 4 are team 0, the losers, and 5 to 9 are team 1, the
    // winners. Player 0 is Valla with toon id 1000, which the duplicate cases copy. The bound must
    // match the number of heroes in the array above.
    for (int i = 0; i < 10; ++i) {
        rp::MatchPlayer p;
        p.team = i < 5 ? 0 : 1;
        p.is_winner = i >= 5;
        p.region = 2;
        p.realm = 1;
        p.toon_id = 1000 + i;
        p.hero = heroes[i];
        r.players.push_back(p);
    }
    return r;
}

// A named edit of the plausible match and the result it must lead to; nullopt means that the
// record passes.
struct Case {
    std::string name;
    std::function<void(rp::MatchRecord&)> change;
    std::optional<rp::ValidationFailure> expected;
};

// In the table the reject flag is false for an unsupported number of players, a missing winner, a
// PTR region and an unknown map. It is true where the record contradicts itself or holds
// implausible values.
rp::ValidationFailure failure(std::string_view code, std::string message, bool reject) {
    return rp::ValidationFailure{code, std::move(message), reject};
}

}  // namespace

// Several rows break more than one rule, which fixes the order. Dropping the last player also
// leaves 5 against 4, yet the player count is reported. Moving player 5 puts a winner on each
// team, yet the team sizes are reported. Region and toon id are checked player by player, so the
// earlier player decides between PTR_REGION and INVALID_TOON.
TEST(ValidateMatchRecord, ChecksRunInOrderAndReportTheFirstFailure) {
    // Limits are inclusive: 180 s and 5400 s pass, as does a date exactly one day ahead, and 14:00
    // at +02:00 is that same moment. A toon is a duplicate only when region, realm and id all
    // agree. Hero names are compared trimmed and without regard to case, but only in Storm League
    // here, and Cho'gall and unknown heroes may repeat. The message shows the trimmed name of the
    // second player, and a blank map is reported as "Unknown".
    const std::vector<Case> cases = {
        {"plausible", [](auto&) {}, std::nullopt},
        {"nine players", [](auto& r) { r.players.pop_back(); },
         failure("INVALID_ROSTER", "Replay has 9 players; supported modes require 10.", false)},
        {"six against four", [](auto& r) { r.players[5].team = 0; },
         failure("INCONSISTENT_ROSTER", "Teams must be 5 vs 5 (got 6 vs 4).", true)},
        {"team 2 player", [](auto& r) { r.players[9].team = 2; },
         failure("INCONSISTENT_ROSTER", "Teams must be 5 vs 5 (got 5 vs 4).", true)},
        {"no winner", [](auto& r) { for (auto& p : r.players) p.is_winner = false; },
         failure("NO_WINNER", "Match has no recorded winner.", false)},
        {"team 0 won", [](auto& r) { for (auto& p : r.players) p.is_winner = p.team == 0; }, std::nullopt},
        {"both teams won", [](auto& r) { for (auto& p : r.players) p.is_winner = true; },
         failure("INCONSISTENT_RESULT", "Match result is inconsistent (team 0 winners: 5, team 1 winners: 5).", true)},
        {"one winner on team 0", [](auto& r) { for (auto& p : r.players) p.is_winner = false; r.players[0].is_winner = true; },
         failure("INCONSISTENT_RESULT", "Match result is inconsistent (team 0 winners: 1, team 1 winners: 0).", true)},
        {"four winners on team 1", [](auto& r) { r.players[9].is_winner = false; },
         failure("INCONSISTENT_RESULT", "Match result is inconsistent (team 0 winners: 0, team 1 winners: 4).", true)},
        {"PTR before a missing toon id", [](auto& r) { r.players[2].region = 98; r.players[3].toon_id = 0; },
         failure("PTR_REGION", "PTR replays are not supported.", false)},
        {"missing toon id before PTR", [](auto& r) { r.players[2].toon_id = 0; r.players[3].region = 98; },
         failure("INVALID_TOON", "Player is missing a Battle.net toon id.", true)},
        {"region 4", [](auto& r) { r.players[0].region = 4; },
         failure("INVALID_TOON", "Unsupported player region 4.", true)},
        {"negative toon id", [](auto& r) { r.players[7].toon_id = -5; },
         failure("INVALID_TOON", "Player is missing a Battle.net toon id.", true)},
        {"same toon id in another region", [](auto& r) { r.players[1].toon_id = 1000; r.players[1].region = 1; },
         std::nullopt},
        {"same toon id in another realm", [](auto& r) { r.players[1].toon_id = 1000; r.players[1].realm = 2; },
         std::nullopt},
        {"duplicate toon", [](auto& r) { r.players[6].toon_id = 1000; },
         failure("INVALID_TOON", "Duplicate player toon handle in roster.", true)},
        {"two Valla on one team", [](auto& r) { r.players[1].hero = " Valla "; },
         failure("INVALID_DRAFT", "Hero Valla appears twice on one team.", true)},
        {"Valla and valla", [](auto& r) { r.players[1].hero = "valla"; },
         failure("INVALID_DRAFT", "Hero valla appears twice on one team.", true)},
        {"Valla on each team", [](auto& r) { r.players[5].hero = "Valla"; }, std::nullopt},
        {"two Cho'gall", [](auto& r) { r.players[0].hero = "Cho'gall"; r.players[1].hero = "Cho'gall"; }, std::nullopt},
        {"two unknown heroes", [](auto& r) { r.players[0].hero = "Unknown"; r.players[1].hero = "UNKNOWN"; }, std::nullopt},
        {"two Valla in Quick Match", [](auto& r) { r.game_type = "Quick Match"; r.players[1].hero = "Valla"; },
         std::nullopt},
        {"two Valla in padded storm league", [](auto& r) { r.game_type = " storm LEAGUE "; r.players[1].hero = "Valla"; },
         failure("INVALID_DRAFT", "Hero Valla appears twice on one team.", true)},
        {"length 180", [](auto& r) { r.game_length_secs = 180; }, std::nullopt},
        {"length 5400", [](auto& r) { r.game_length_secs = 5400; }, std::nullopt},
        {"length 179", [](auto& r) { r.game_length_secs = 179; },
         failure("IMPLAUSIBLE_LENGTH", "Game length 179s is outside 180-5400s.", true)},
        {"length 5401", [](auto& r) { r.game_length_secs = 5401; },
         failure("IMPLAUSIBLE_LENGTH", "Game length 5401s is outside 180-5400s.", true)},
        {"no date", [](auto& r) { r.game_date = ""; },
         failure("IMPLAUSIBLE_DATE", "Replay has no valid game date.", true)},
        {"not a date", [](auto& r) { r.game_date = "2025-02-30T00:00:00Z"; },
         failure("IMPLAUSIBLE_DATE", "Replay has no valid game date.", true)},
        {"exactly one day ahead", [](auto& r) { r.game_date = "2025-06-02T12:00:00+00:00"; }, std::nullopt},
        {"one day and a second ahead", [](auto& r) { r.game_date = "2025-06-02T12:00:01+00:00"; },
         failure("IMPLAUSIBLE_DATE", "Game date 2025-06-02T12:00:01+00:00 is in the future.", true)},
        {"ahead only by its offset", [](auto& r) { r.game_date = "2025-06-02T14:00:00+02:00"; }, std::nullopt},
        {"long ago", [](auto& r) { r.game_date = "1971-01-01T00:00:00Z"; }, std::nullopt},
        // Dates beyond what the clock can hold are still dates: far future or far past.
        {"year 2300", [](auto& r) { r.game_date = "2300-01-01T00:00:00+00:00"; },
         failure("IMPLAUSIBLE_DATE", "Game date 2300-01-01T00:00:00+00:00 is in the future.", true)},
        {"year 9999", [](auto& r) { r.game_date = "9999-12-31T23:59:59+00:00"; },
         failure("IMPLAUSIBLE_DATE", "Game date 9999-12-31T23:59:59+00:00 is in the future.", true)},
        {"year 1000", [](auto& r) { r.game_date = "1000-01-01T00:00:00+00:00"; }, std::nullopt},
        {"blank map", [](auto& r) { r.map_name = "   "; },
         failure("UNKNOWN_MAP", "Unrecognized battleground \"Unknown\".", false)},
        {"brawl map", [](auto& r) { r.map_name = " Pull Party "; },
         failure("UNKNOWN_MAP", "Unrecognized battleground \"Pull Party\".", false)},
        {"foreign map title", [](auto& r) { r.map_name = "Le Temple céleste"; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // The record is built anew for each row, so one row's change cannot leak into the next.
        rp::MatchRecord r = plausible_match();
        c.change(r);
        EXPECT_EQ(rp::validate_match_record(r, kToday, kNoon), c.expected) << c.name;
    }
}

TEST(SupportedGameType, DefaultsAndAllowedList) {
    // An empty list does not forbid everything: it selects the built-in modes, which accept Storm
    // League, ARAM and Quick Match but not Hero League.
    const std::vector<std::string> none;
    const std::vector<std::string> hero_league = {"Hero League"};
    struct Case {
        std::string type;
        // Points at one of the two lists above, which must therefore outlive the table.
        const std::vector<std::string>* allowed;
        bool supported;
    };
    // A list that is not empty replaces the built-in modes instead of adding to them, so ARAM is
    // refused once only Hero League is allowed. Names are compared trimmed and without regard to
    // case, and a blank type is refused with either list.
    const std::vector<Case> cases = {
        {"  Storm League ", &none, true}, {"aram", &none, true},           {"Quick Match", &none, true},
        {"Hero League", &none, false},     {"", &none, false},              {"  ", &hero_league, false},
        {"hero league", &hero_league, true}, {"ARAM", &hero_league, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rp::is_supported_game_type(c.type, *c.allowed), c.supported) << c.type;
    }
}

TEST(ParenthesizedLabel, SplitsNameAndDetail) {
    using L = rp::ParenthesizedLabel;
    struct Case {
        std::string text;
        L expected;
    };
    // The detail runs from the first "(" to the last ")", so "a (b) (c)" gives "b) (c". In "Map )
    // (x" the closing mark comes before the opening one, so the text stays whole as the name. A
    // part that is blank after trimming becomes nullopt and not an empty string, which is why
    // "Name ( )" has no detail.
    const std::vector<Case> cases = {
        {"Cursed Hollow (Quick Match)", L{"Cursed Hollow", "Quick Match"}},
        {"Cursed Hollow", L{"Cursed Hollow", std::nullopt}},
        {"Map ) (x", L{"Map ) (x", std::nullopt}},
        {"(x)", L{std::nullopt, "x"}},
        {"a (b) (c)", L{"a", "b) (c"}},
        {"  ", L{std::nullopt, std::nullopt}},
        {"Name ( )", L{"Name", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(rp::split_parenthesized_label(c.text), c.expected) << c.text;
}
