/*
 * Exercises the lobby scouting functions against a rig that stands in for the app, the clock and
 * the web service. One group of tests runs a whole scout: a lobby snapshot goes in, a loading
 * lobby is published, the service is asked, and the finished lobby is stored, sent and returned.
 * The others call the pure merging steps directly on hand-built lobbies, snapshots and save
 * summaries. What links them is the lobby hash and the player name: a scout or merge for a
 * different hash must not touch the stored lobby, and players are paired by tag, name or slot.
 */
#include "lobby/scout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lobby_fixture.hpp"
#include "model/lobby.hpp"

namespace lobby_test {
namespace {

using lib::model::ActiveLobby;
using lib::model::LobbyPlayerScout;
using lib::replay_parser::BattlelobbySnapshot;
using lib::replay_parser::LobbyPlayer;
using lib::replay_parser::SavePlayer;
using lib::replay_parser::SaveSummary;
using testing::ElementsAre;

// Slots count up from 0 and the first five players get team 0, so a snapshot of two has both on
// team 0, while one of ten is split five and five. Tags follow the index: player 1 is
// "Player1#1001" and player 10 is "Player10#10010". Several tests spell these tags out, so
// changing the pattern breaks them.
BattlelobbySnapshot snapshot_of(std::size_t players, std::string hash = "hash-a", std::uint8_t region = 2) {
    BattlelobbySnapshot s;
    s.lobby_hash = std::move(hash);
    s.region = region;
    for (std::size_t i = 0; i < players; ++i) {
        s.players.push_back(LobbyPlayer{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i < 5 ? 0 : 1),
                                        "Player" + std::to_string(i) + "#100" + std::to_string(i), std::nullopt, 1});
    }
    return s;
}

LobbyPlayerScout player(std::uint8_t slot, std::uint8_t team, std::string tag, std::optional<std::string> hero = {}) {
    LobbyPlayerScout p;
    p.slot = slot;
    p.team = team;
    p.battletag = std::move(tag);
    p.hero = std::move(hero);
    return p;
}

// Shares its default hash with snapshot_of, so a lobby and a snapshot built without an explicit
// hash count as the same lobby. The preset "Storm League" gives tests a known value for seeing
// whether a merge replaced the recommended mode.
ActiveLobby lobby_with(std::vector<LobbyPlayerScout> players, std::string hash = "hash-a") {
    ActiveLobby l;
    l.lobbyHash = std::move(hash);
    l.recommendedMode = "Storm League";
    l.players = std::move(players);
    return l;
}

// Blocks until the service has answered or failed, and returns the finished lobby. The snapshot is
// taken by value, so a caller's own copy stays intact for comparing with the stored one.
ActiveLobby scout(LobbyRig& rig, BattlelobbySnapshot snapshot, std::string_view source) {
    return lib::lobby::scout_lobby(*rig.app, *rig.api, std::move(snapshot), source);
}

TEST(ScoutLobby, PublishesLoadingThenAnswerAndOpensTheScreenOnlyForAFullLiveLobby) {
    struct Case {
        std::size_t players;
        std::string source;
        bool auto_open;
        bool navigates;
    };
    // The first row meets each condition for opening the screen; each later row breaks exactly
    // one: player count, source, then the setting.
    const Case cases[] = {
        {10, "live", true, true},
        {9, "live", true, false},
        {10, "replay", true, false},
        {10, "live", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.players) + " " + c.source + (c.auto_open ? " auto-open" : ""));
        LobbyRig rig;
        rig.change_settings([&](auto& s) { s.auto_open_lobby_scout = c.auto_open; }, [] {});
        const BattlelobbySnapshot snap = snapshot_of(c.players);
        const ActiveLobby result = scout(rig, snap, c.source);

        std::vector<std::string> names;
        for (const auto& e : rig.app->emitted()) {
            // ElementsAre demands the exact list in order, so settings events are left out to keep
            // the comparison on what the scout sent.
            if (e.name != "config-changed") names.push_back(e.name);
        }
        if (c.navigates) {
            EXPECT_THAT(names, ElementsAre("lobby-updated", "navigate-to-lobby", "lobby-updated"));
        } else {
            EXPECT_THAT(names, ElementsAre("lobby-updated", "lobby-updated"));
        }
        const auto updates = rig.payloads("lobby-updated");
        // Guards the indexing below. A failed ASSERT leaves the whole test function, so the
        // remaining cases would not run either.
        ASSERT_EQ(updates.size(), 2u);
        // The loading update already carries the snapshot's players and a default mode, so there
        // is something to show before the service replies.
        EXPECT_TRUE(updates[0].find("loading")->as_bool());
        EXPECT_EQ(text_of(updates[0], "recommendedMode"), "Storm League");
        EXPECT_EQ(text_of(updates[0], "source"), c.source);
        EXPECT_EQ(updates[0].find("players")->array().size(), c.players);
        EXPECT_FALSE(updates[1].find("loading")->as_bool());
        EXPECT_EQ(text_of(updates[1], "recommendedMode"), "Quick Match");
        // The error key is present with a null value, unlike includeLegacy further down, which
        // must be missing from the request altogether.
        EXPECT_TRUE(updates[1].find("error")->is_null());
        // The sent payload, the returned lobby and the stored lobby must agree; a field set after
        // publishing would show up here.
        EXPECT_EQ(updates[1], lib::model::to_json(result));
        EXPECT_EQ(rig.shared().active_lobby.get(), result);
        EXPECT_EQ(rig.shared().lobby_snapshot.get(), snap);
        EXPECT_EQ(lib::util::format_rfc3339(result.detectedAt), lib::util::format_rfc3339(rig.clock->now()));

        const auto seen = rig.service.requests(kScoutRoute);
        ASSERT_EQ(seen.size(), 1u);
        const json::Value body = json::parse(seen[0].body);
        EXPECT_EQ(body.find("region")->as_u64(), 2u);
        EXPECT_EQ(body.find("players")->array().size(), c.players);
        EXPECT_EQ(body.find("includeLegacy"), nullptr);
    }
}

TEST(ScoutLobby, ServicePlayersReplaceTheLobbyFilesOnlyWhenThereAreSome) {
    LobbyRig rig;
    rig.scout_route.answer(200, R"({"recommendedMode":"ARAM","players":[)"
                                R"({"slot":0,"team":0,"battletag":"Player0#1000","partySize":1,"gamesPlayed":40,"wins":22,"losses":18,"winRate":0.55}]})");
    ActiveLobby answered = scout(rig, snapshot_of(2), "replay");
    ASSERT_EQ(answered.players.size(), 1u);
    EXPECT_EQ(answered.players[0].gamesPlayed, 40u);
    EXPECT_EQ(answered.recommendedMode, "ARAM");

    // Same rig and same hash, so the lobby stored by the first answer is still active. With an
    // empty player list the two snapshot players stay; player 1 was absent from the first answer
    // and so has 0 games played.
    rig.scout_route.answer(200, R"({"recommendedMode":"Storm League","players":[]})");
    ActiveLobby kept = scout(rig, snapshot_of(2), "replay");
    ASSERT_EQ(kept.players.size(), 2u);
    EXPECT_EQ(kept.players[1].battletag, "Player1#1001");
    EXPECT_EQ(kept.players[1].gamesPlayed, 0u);
}

TEST(ScoutLobby, AFailedLookupIsStoredWithItsErrorAndTheLobbyFilesPlayers) {
    LobbyRig rig;
    rig.scout_route.answer(500, "{}");
    const ActiveLobby result = scout(rig, snapshot_of(10), "live");
    // The same text has to reach three places: the lobby's error field, the last update sent and,
    // behind a prefix, the log.
    const std::string error =
        "Tarvix (" + rig.service.base_url() + kScoutRoute + ") returned HTTP 500 Internal Server Error";
    EXPECT_EQ(result.error, error);
    EXPECT_FALSE(result.loading);
    // With no answer to take a mode from, the default from the loading phase remains.
    EXPECT_EQ(result.recommendedMode, "Storm League");
    ASSERT_EQ(result.players.size(), 10u);
    EXPECT_EQ(result.players[9].battletag, "Player9#1009");
    EXPECT_EQ(rig.shared().active_lobby.get(), result);
    EXPECT_EQ(text_of(rig.payloads("lobby-updated").back(), "error"), error);
    EXPECT_THAT(rig.log_lines(), testing::Contains("Live lobby scout API lookup failed: " + error));
}

// A stored lobby with the same hash passes its hero, side, map and detected mode to the new scout.
// The source is not carried over: "live" is stored, yet the result says "replay".
TEST(ScoutLobby, ScoutingTheSameLobbyAgainKeepsWhatSaveFilesTaughtIt) {
    struct Case {
        std::string mode;
        std::string loading_recommended;  // recommended mode shown while loading
        std::string final_recommended;    // and after the service ("Quick Match") answered
    };
    // "ARAM" can itself be recommended, so the detected mode shows while loading and then outranks
    // the service's "Quick Match". "Custom" cannot, so it stays a detected mode while the
    // recommendation goes from the default to the service's answer.
    const Case cases[] = {{"ARAM", "ARAM", "ARAM"}, {"Custom", "Storm League", "Quick Match"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LobbyRig rig;
        // The upper-case tag checks that letter case is ignored when pairing. The snapshot puts
        // player 0 on team 0, so ending on team 1 proves the side came from the stored lobby.
        ActiveLobby enriched = lobby_with({player(0, 1, "PLAYER0#1000", "Zeratul"), player(1, 0, "Player1#1001")});
        enriched.detectedMode = c.mode;
        enriched.gameMap = "Towers of Doom";
        enriched.source = "live";
        rig.shared().active_lobby.set(enriched);

        const ActiveLobby result = scout(rig, snapshot_of(2, "hash-a"), "replay");
        const auto updates = rig.payloads("lobby-updated");
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(text_of(updates[0], "detectedMode"), c.mode);
        EXPECT_EQ(text_of(updates[0], "gameMap"), "Towers of Doom");
        EXPECT_EQ(text_of(updates[0], "recommendedMode"), c.loading_recommended);
        EXPECT_EQ(result.detectedMode, c.mode);
        EXPECT_EQ(result.recommendedMode, c.final_recommended);
        EXPECT_EQ(result.players[0].hero, "Zeratul");
        EXPECT_EQ(result.players[0].team, 1);  // the side the save file saw the hero on
        EXPECT_EQ(result.players[1].hero, std::nullopt);
        EXPECT_EQ(result.source, "replay");
    }
}

TEST(ScoutLobby, AnAnswerForALobbyNoLongerShownIsReturnedButNeitherStoredNorSent) {
    LobbyRig rig;
    rig.scout_route.hold();
    ActiveLobby first;
    // Each scout needs its own thread because it blocks while the route is held. Waiting for the
    // first request before starting the second fixes the order: "first" is published as loading,
    // then "second" replaces it as the active lobby.
    std::thread a([&] { first = scout(rig, snapshot_of(10, "first"), "live"); });
    rig.scout_route.wait_arrived(1);
    ActiveLobby second;
    std::thread b([&] { second = scout(rig, snapshot_of(10, "second"), "live"); });
    rig.scout_route.wait_arrived(2);
    // Both answers are let go together, and the outcome must not depend on which is handled first:
    // "first" is no longer active either way. The joins come before the reads because the threads
    // write first and second by reference.
    rig.scout_route.release();
    a.join();
    b.join();

    EXPECT_EQ(first.lobbyHash, "first");
    EXPECT_FALSE(first.loading);
    EXPECT_EQ(rig.shared().active_lobby.get(), second);
    std::vector<std::pair<std::string, bool>> updates;  // hash, loading
    for (const auto& p : rig.payloads("lobby-updated")) updates.emplace_back(text_of(p, "lobbyHash"), p.find("loading")->as_bool());
    // Three updates rather than four: the finished "first" lobby goes back to its caller but is
    // never sent.
    EXPECT_THAT(updates, ElementsAre(std::pair{"first", true}, std::pair{"second", true}, std::pair{"second", false}));
    EXPECT_EQ(rig.shared().lobby_snapshot.get()->lobby_hash, "second");
}

TEST(CarryOverLobbyEnrichment, FindsEachPlayerByBattleTagThenBySlot) {
    // The third player has an empty tag, so it can be found by its slot, 7, but not by tag.
    const ActiveLobby previous = lobby_with({player(0, 1, "Alpha#1", "Li Li"), player(1, 0, "Beta#2", "Muradin"),
                                             player(7, 1, "", "Zagara"), player(3, 2, "Delta#4", "Abathur")});
    ActiveLobby next = lobby_with({player(4, 0, "alpha#1"),       // by tag, any case: hero and side
                                   player(7, 0, "Gamma#3"),       // by slot
                                   player(1, 1, "Beta#2", "Kerrigan"),  // own hero kept, side follows
                                   player(3, 0, "Delta#4"),       // team 2 is no side: team kept
                                   player(9, 1, "Nobody#9")});
    lib::lobby::carry_over_lobby_enrichment(next, previous);
    EXPECT_EQ(next.players[0].hero, "Li Li");
    EXPECT_EQ(next.players[0].team, 1);
    EXPECT_EQ(next.players[1].hero, "Zagara");
    EXPECT_EQ(next.players[1].team, 1);
    EXPECT_EQ(next.players[2].hero, "Kerrigan");
    EXPECT_EQ(next.players[2].team, 0);
    EXPECT_EQ(next.players[3].hero, "Abathur");
    EXPECT_EQ(next.players[3].team, 0);
    EXPECT_EQ(next.players[4].hero, std::nullopt);

    // Tag and slot both match a player in the earlier lobby, so the differing hash alone must stop
    // the copy, including that of the detected mode.
    ActiveLobby other = lobby_with({player(0, 0, "Alpha#1")}, "hash-b");
    const ActiveLobby before = other;
    ActiveLobby enriched = previous;
    enriched.detectedMode = "ARAM";
    lib::lobby::carry_over_lobby_enrichment(other, enriched);
    EXPECT_EQ(other, before);  // another lobby learns nothing
}

// The default map is padded with spaces so that a test can see it arrive trimmed.
SaveSummary summary_of(std::vector<SavePlayer> players, std::string mode = "Quick Match",
                       std::string map = " Braxis Holdout ") {
    return SaveSummary{std::move(mode), std::move(map), std::move(players)};
}

TEST(MatchLobbyPlayers, PairsByNameKeySameTeamFirstAndCopiesWhatTheSummaryKnows) {
    // The key is the name before '#', trimmed and compared without regard to case, so " Ana#1234"
    // and "ana#999" share one. Each summary row serves one lobby player: the two same-team rows go
    // to players 0 and 1, which leaves no one for the "ANA" row on the other team. Ben finds no
    // row on team 1 and is paired in the second pass. Cy has no row and keeps his old hero.
    ActiveLobby lobby = lobby_with({player(0, 0, " Ana#1234"), player(1, 0, "ana#999"), player(2, 1, "Ben#1"),
                                    player(3, 1, "Cy#5", "Old")});
    const SaveSummary summary = summary_of({
        {"ANA", "Ana Hero B", 1, false},   // same key, other team: taken only in the second pass
        {"Ana", "Ana Hero A", 0, false},   // first same-team match for lobby player 0
        {"ana ", "  ", 0, false},          // second same-team match; blank hero changes nothing
        {"Ben", "Tassadar", 2, false},     // team 2: hero copied, team kept
        {"", "Nobody", 1, false},          // empty key never matches
    });
    ASSERT_TRUE(lib::lobby::match_lobby_players(lobby, summary));
    EXPECT_EQ(lobby.gameMap, "Braxis Holdout");
    EXPECT_EQ(lobby.detectedMode, "Quick Match");
    EXPECT_EQ(lobby.recommendedMode, "Quick Match");
    EXPECT_EQ(lobby.players[0].hero, "Ana Hero A");
    EXPECT_EQ(lobby.players[0].team, 0);
    EXPECT_EQ(lobby.players[1].hero, std::nullopt);
    EXPECT_EQ(lobby.players[2].hero, "Tassadar");
    EXPECT_EQ(lobby.players[2].team, 1);
    EXPECT_EQ(lobby.players[3].hero, "Old");

    // Unpaired lobby players find a match on any team in the second pass.
    ActiveLobby swapped = lobby_with({player(0, 0, "Ana#1"), player(1, 0, "Ben#2")});
    // The rows are in the opposite order to the lobby, so pairing by position would swap the
    // heroes. Both lobby players start on team 0 and the rows say team 1, so the first pass pairs
    // nobody.
    ASSERT_TRUE(lib::lobby::match_lobby_players(swapped, summary_of({{"ben", "Uther", 1, false}, {"ana", "Jaina", 1, false}})));
    EXPECT_EQ(swapped.players[0].hero, "Jaina");
    EXPECT_EQ(swapped.players[0].team, 1);
    EXPECT_EQ(swapped.players[1].hero, "Uther");

    // Matching again changes nothing more.
    EXPECT_FALSE(lib::lobby::match_lobby_players(swapped, summary_of({{"ben", "Uther", 1, false}, {"ana", "Jaina", 1, false}})));
}

TEST(KeepMatchPlayers, DropsWhoTheReplaysDetailsDoNotListUnlessTheListsDisagree) {
    // Eleven names in the lobby file, ten players in the details: the one left over only watched.
    BattlelobbySnapshot snapshot = snapshot_of(11);
    std::vector<SavePlayer> players;
    for (std::size_t i = 0; i < 11; ++i) {
        // Leaves out index 4, so "Player4#1004" is the one tag without a matching name. The names
        // are lower case and have no number part, so they match by name key.
        if (i != 4) players.push_back({"player" + std::to_string(i), "Hero", static_cast<std::uint8_t>(i < 6 ? 0 : 1), false});
    }
    EXPECT_TRUE(lib::lobby::keep_match_players(snapshot, summary_of(players)));
    ASSERT_EQ(snapshot.players.size(), 10U);
    for (const auto& p : snapshot.players) EXPECT_NE(p.battletag, "Player4#1004");
    // Dropping Player4 moves Player5 to index 4 while its slot stays 5, so index and slot no
    // longer agree after a drop.
    EXPECT_EQ(snapshot.players[4].slot, 5);  // the rest keep their slots

    // Every name listed: nothing to drop.
    EXPECT_FALSE(lib::lobby::keep_match_players(snapshot, summary_of(players)));
    EXPECT_EQ(snapshot.players.size(), 10U);

    // Details naming fewer than two of the lobby's players describe another match: keep everyone.
    BattlelobbySnapshot other = snapshot_of(10);
    // Only player1 is in both lists, one short of the two needed. Without that minimum, the call
    // would drop the nine others.
    EXPECT_FALSE(lib::lobby::keep_match_players(other, summary_of({{"player1", "Jaina", 0, false}, {"Zed", "Uther", 1, false}})));
    EXPECT_EQ(other.players.size(), 10U);
    EXPECT_FALSE(lib::lobby::keep_match_players(other, summary_of({})));
    EXPECT_EQ(other.players.size(), 10U);
}

TEST(MatchLobbyPlayers, ChangesNothingBelowTwoPairsAndIgnoresUnknownMapAndMode) {
    ActiveLobby lobby = lobby_with({player(0, 0, "Ana#1"), player(1, 0, "Ben#2")});
    const ActiveLobby before = lobby;
    // Ana is the one pair, and that is too few to trust the summary: even its mode and map, which
    // need no pairing, are not copied.
    EXPECT_FALSE(lib::lobby::match_lobby_players(lobby, summary_of({{"Ana", "Jaina", 0, false}, {"Zed", "Uther", 0, false}})));
    EXPECT_EQ(lobby, before);

    lobby.gameMap = "Cursed Hollow";
    // Returns true because the two heroes are new. The placeholder is recognised in any letter
    // case, so the known map is not overwritten and no mode is recorded.
    EXPECT_TRUE(lib::lobby::match_lobby_players(
        lobby, summary_of({{"Ana", "Jaina", 0, false}, {"Ben", "Uther", 0, false}}, "UNKNOWN", "Unknown")));
    EXPECT_EQ(lobby.gameMap, "Cursed Hollow");
    EXPECT_EQ(lobby.detectedMode, std::nullopt);
    EXPECT_EQ(lobby.recommendedMode, "Storm League");

    // A mode that is no recommended mode is detected but not recommended.
    EXPECT_TRUE(lib::lobby::match_lobby_players(
        lobby, summary_of({{"Ana", "Jaina", 0, false}, {"Ben", "Uther", 0, false}}, "Custom", "Cursed Hollow")));
    EXPECT_EQ(lobby.detectedMode, "Custom");
    EXPECT_EQ(lobby.recommendedMode, "Storm League");
}

}  // namespace
}  // namespace lobby_test
