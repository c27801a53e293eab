// The lobby file reader: marker records, the loose scan, parties, region, hash and the replay road.
#include "replay_parser/lobby.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/lobby_files.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

/// For the tests of the searches themselves, which want every tag of a large crafted file.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

using test_support::append;
using test_support::lobby_of;
using test_support::party_record;
using test_support::plain_record;

// Keeps only the tags, in the order of `players`, so one vector comparison checks which tags were
// found, their order and that none is repeated.
std::vector<std::string> tags(const rp::BattlelobbySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& p : s.players) out.push_back(p.battletag);
    return out;
}

}  // namespace

TEST(Battlelobby, RegionHashAndShortInput) {
    const Bytes tiny = {'s', '2', 'm'};
    // Three bytes cannot hold the "s2ma" pattern, so the region comes out as 1 and no player is
    // found, yet the hash is still taken over the input as it is.
    const auto s = rp::parse_battlelobby(tiny);
    EXPECT_EQ(s.region, 1);
    EXPECT_TRUE(s.players.empty());
    EXPECT_EQ(s.lobby_hash, tarvix_uploader_lib::util::sha256_hex(std::string_view("s2m")));

    struct Case {
        std::string text;
        std::uint8_t region;
    };
    using namespace std::string_literals;
    // The `s` suffix keeps the zero bytes: a plain literal turned into a std::string would end at
    // the first one, leaving "xx s2ma" of the first row. The region is read from the two letters
    // after "s2ma" and exactly two zeros. 1 stands for US and is also the result when no region
    // can be read, as in the last two rows, where a letter or a zero is lacking.
    const std::vector<Case> cases = {
        {"xx s2ma\0\0EU rest"s, 2}, {"s2ma\0\0CN"s, 5}, {"s2ma\0\0KR"s, 3}, {"s2ma\0\0US"s, 1},
        {"s2ma\0\0US s2ma\0\0EU"s, 1},  // only the first pattern counts
        {"s2ma\0\0E"s, 1},               // too near the end
        {"s2ma\0EU"s, 1},
    };
    for (const auto& c : cases) {
        const Bytes b(c.text.begin(), c.text.end());
        EXPECT_EQ(rp::parse_battlelobby(b).region, c.region) << c.text;
    }
}

TEST(Battlelobby, MarkerRecordsAcceptOnlyBattleTags) {
    struct Case {
        std::string name;
        Bytes record;
        bool accepted;
    };
    // A name has 2 to 16 characters and is followed by one "#" and 4 to 8 digits. The
    // one-character name carries seven digits so that its tag is 9 bytes long and cannot be
    // refused merely for the length 6 that a later row tests. The last two rows pass a length of 6
    // and of 41 beside a tag of 7 bytes. In "\xFFme" the hex escape ends at "m" because that is no
    // hex digit; a letter from a to f there would be drawn into it.
    const std::vector<Case> cases = {
        {"plain", plain_record("Player#1234"), true},
        {"eight digits", plain_record("Player#12345678"), true},
        {"utf-8 name", plain_record("Jösé#1234"), true},
        {"one-character name", plain_record("A#1234567"), false},
        {"three digits", plain_record("Name#123"), false},
        {"nine digits", plain_record("Name#123456789"), false},
        {"two hashes", plain_record("Na#me#1234"), false},
        {"forbidden character", plain_record("Na/me#1234"), false},
        {"seventeen characters", plain_record("ABCDEFGHIJKLMNOPQ#1234"), false},
        {"sixteen characters", plain_record("ABCDEFGHIJKLMNOP#1234"), true},
        {"invalid utf-8", plain_record("Na\xFFme#1234"), false},
        {"control character", plain_record("Na\001me#1234"), false},
        {"length 6", plain_record("Ab#1234", 6), false},
        {"length 41", plain_record("Ab#1234", 41), false},
    };
    for (const auto& c : cases) {
        // One marker player only would start the loose scan; a second record keeps it off.
        const auto s = rp::parse_battlelobby(lobby_of({c.record, plain_record("Other#5555")}));
        const auto found = tags(s);
        // Only the front is compared, not the number of tags. When the record is refused,
        // Other#5555 is the single marker player, so the loose scan may run, but what it adds
        // comes after the marker players. The test for empty must come first, as front() on an
        // empty vector is undefined.
        const bool accepted = !found.empty() && found.front() != "Other#5555";
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(Battlelobby, SlotsTeamsAndParties) {
    // Slots count distinct tags, not records: the repeated Ann takes none, so Eve, the sixth
    // record, has slot 4. Slots 0 to 4 are team 0 and later ones team 1. Players share a party
    // when both team and key match, and a group of one gets no party and size 1. Such a group uses
    // up no number either: Cid and Eve are alone, so Gus and Ivy become "party-2", and the
    // numbering runs on across the teams.
    const auto s = rp::parse_battlelobby(lobby_of({
        party_record("Ann#1111", 7),   // slot 0, party 7 of team 0
        plain_record("Bob#2222"),
        party_record("Cid#3333", 8),   // slot 2: alone in team 0 with key 8
        party_record("Dan#4444", 7),   // slot 3: with Ann
        plain_record("Ann#1111"),      // repeated tag: listed once
        party_record("Eve#5555", 9),   // slot 4
        plain_record("Fay#6666"),      // slot 5, team 1
        party_record("Gus#7777", 8),   // slot 6: key 8 but team 1, so not with Cid
        party_record("Hal#8888", 9),   // slot 7: key 9 of team 1, not with Eve
        party_record("Ivy#9999", 8),   // slot 8: with Gus
    }));
    struct Row {
        std::string tag;
        std::uint8_t team;
        std::optional<std::string> party;
        std::uint8_t size;
    };
    const std::vector<Row> expected = {
        {"Ann#1111", 0, "party-1", 2}, {"Bob#2222", 0, std::nullopt, 1}, {"Cid#3333", 0, std::nullopt, 1},
        {"Dan#4444", 0, "party-1", 2}, {"Eve#5555", 0, std::nullopt, 1}, {"Fay#6666", 1, std::nullopt, 1},
        {"Gus#7777", 1, "party-2", 2}, {"Hal#8888", 1, std::nullopt, 1}, {"Ivy#9999", 1, "party-2", 2},
    };
    // Must stop the test on a mismatch, because the loop below indexes `s.players` up to the
    // length of `expected`.
    ASSERT_EQ(s.players.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& p = s.players[i];
        EXPECT_EQ(p.slot, i);
        EXPECT_EQ(p.battletag, expected[i].tag);
        EXPECT_EQ(p.team, expected[i].team) << p.battletag;
        EXPECT_EQ(p.partyId, expected[i].party) << p.battletag;
        EXPECT_EQ(p.partySize, expected[i].size) << p.battletag;
    }
}

TEST(Battlelobby, LargeLobbiesKeepTheOrderOfDiscovery) {
    // Parties are numbered by their first member, whatever their keys.
    EXPECT_EQ(rp::parse_battlelobby(lobby_of({party_record("Ann#1111", 9), party_record("Bob#2222", 3),
                                              party_record("Cid#3333", 9), party_record("Dan#4444", 3)}))
                  .players,
              (std::vector<rp::LobbyPlayer>{{0, 0, "Ann#1111", "party-1", 2},
                                            {1, 0, "Bob#2222", "party-2", 2},
                                            {2, 0, "Cid#3333", "party-1", 2},
                                            {3, 0, "Dan#4444", "party-2", 2}}));

    // Thousands of loose tags come in file order after the one marker player, which the loose
    // scan finds again but does not repeat.
    const auto loose = tags(rp::parse_battlelobby(test_support::loose_tag_lobby(64 * 1024), kNoLimit));
    // The floor keeps the loop below from passing on a short list that would prove little. It also
    // shows that `kNoLimit` lifted the limit at which the search would otherwise stop.
    ASSERT_GT(loose.size(), 5000u);
    EXPECT_EQ(loose.front(), "Marker#1111");
    // The marker player holds index 0, so the loose tags are shifted by one: loose[1] is
    // crafted_tag(0).
    for (std::size_t n = 1; n < loose.size(); ++n) ASSERT_EQ(loose[n], test_support::crafted_tag(n - 1)) << n;

    // Thousands of parties of two, numbered in order; the pair that straddles the teams is none.
    const auto parties = rp::parse_battlelobby(test_support::party_lobby(64 * 1024), kNoLimit).players;
    ASSERT_GT(parties.size(), 1000u);
    // Players 0 to 3 form party-1 and party-2, and 4 and 5 sit on either side of the team border
    // and take no number. Players 6 and 7 are therefore party-3, which is 6 / 2 and 7 / 2 in whole
    // numbers; without the skipped pair it would be n / 2 + 1. Rounding the size down to an even
    // number leaves out a last player whose partner is lacking, so 1001 players are checked up to
    // index 999.
    for (std::size_t n = 6; n < parties.size() / 2 * 2; ++n) {
        ASSERT_EQ(parties[n].partyId, "party-" + std::to_string(n / 2)) << n;
        ASSERT_EQ(parties[n].partySize, 2) << n;
    }
    EXPECT_EQ(parties[4].partyId, std::nullopt);
    EXPECT_EQ(parties[5].partyId, std::nullopt);
}

TEST(Battlelobby, AFileOfMorePlayersThanALobbyHoldsIsToldApartCheaply) {
    std::vector<Bytes> sixteen;
    std::vector<Bytes> seventeen;
    // Runs one step past the limit, so that `seventeen` gets one record more than `sixteen`. The
    // tags have to differ, since a repeated one would be listed once and the count would fall
    // short.
    for (std::size_t n = 0; n < rp::kMaxLobbyPlayers + 1; ++n) {
        if (n < rp::kMaxLobbyPlayers) sixteen.push_back(plain_record(test_support::crafted_tag(n)));
        seventeen.push_back(plain_record(test_support::crafted_tag(n)));
    }
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t players;
    };
    const std::vector<Case> cases = {
        {"a full lobby with observers", lobby_of(sixteen), rp::kMaxLobbyPlayers},
        {"one marker player too many", lobby_of(seventeen), rp::kMaxLobbyPlayers + 1},
        {"megabytes of loose tags", test_support::loose_tag_lobby(4 << 20), rp::kMaxLobbyPlayers + 1},
        {"megabytes of parties", test_support::party_lobby(4 << 20), rp::kMaxLobbyPlayers + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rp::BattlelobbySnapshot s = rp::parse_battlelobby(c.bytes);
        // The searches stop one player past the limit: enough to refuse the file, nothing more.
        ASSERT_EQ(s.players.size(), c.players);
        // Exactly the limit is still accepted. Above it the size only says "too many": a file of
        // megabytes gives the same limit + 1 as one with a single extra record, so it must not be
        // read as the real number of players.
        EXPECT_EQ(rp::names_too_many_players(s), c.players > rp::kMaxLobbyPlayers);
        // The hash covers all the bytes, also those after the point where the search stopped.
        EXPECT_EQ(s.lobby_hash, tarvix_uploader_lib::util::sha256_hex(c.bytes));
        for (std::size_t i = 0; i < s.players.size(); ++i) EXPECT_EQ(s.players[i].slot, i);
    }
}

TEST(Battlelobby, LooseScanRunsOnlyWithFewerThanTwoMarkerPlayers) {
    using namespace std::string_literals;
    // The text goes behind the records, at the very end of the bytes. Without records there is no
    // marker player, so the loose scan runs on the text alone, which is how the table below uses
    // it.
    auto loose = [](const std::string& text, std::vector<Bytes> records = {}) {
        Bytes b = lobby_of(records);
        append(b, text);
        return tags(rp::parse_battlelobby(b));
    };
    // With two marker players the loose texts are ignored.
    EXPECT_EQ(loose("\001Loose#4321\001"s, {plain_record("Ann#1111"), plain_record("Bob#2222")}),
              (std::vector<std::string>{"Ann#1111", "Bob#2222"}));
    // With one, the loose scan adds its tags but not the marker player's again.
    EXPECT_EQ(loose("\001Ann#1111\001Loose#4321\001"s, {plain_record("Ann#1111")}),
              (std::vector<std::string>{"Ann#1111", "Loose#4321"}));

    struct Case {
        std::string text;
        std::vector<std::string> found;
    };
    // The scan works backwards from each "#". It takes at most 16 characters, so 30 letters leave
    // the last 16, and it stops earlier at a character such as "[", while "]" and "-" are taken
    // in. The digits are never cut to fit: nine give no tag at all rather than one with eight. A
    // tag may also end with the data, as in the "--Joe--" row, which has no closing byte.
    const std::vector<Case> cases = {
        {"\001" + std::string(30, 'a') + "#1234\001", {std::string(16, 'a') + "#1234"}},
        {"\0[Tag]Name#1234\0"s, {"Tag]Name#1234"}},
        {"\001Name#123456789\001"s, {}},     // nine digits
        {"\001Name#123\001"s, {}},           // three digits
        {"\001Name#12345678\001"s, {"Name#12345678"}},
        {"\001Dup#1234\001Dup#1234\001"s, {"Dup#1234"}},
        {"\001X#1234\001"s, {}},             // one-character name
        {"a/b:Zed#7777"s, {"Zed#7777"}},     // the look-back stops at "/" and ":"
        {"\001--Joe--#1234"s, {"--Joe--#1234"}},
        {"\001#1234"s, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(loose(c.text), c.found) << c.text;
}

TEST(Battlelobby, SerializedPlayers) {
    const std::vector<rp::LobbyPlayer> players = {{0, 0, "Ann#1111", "party-1", 2}, {5, 1, "Bob#2222", std::nullopt, 1}};
    // The two raw literals join into one string, so key order and the lack of spaces are checked
    // too. A player without a party keeps the key `partyId` with the value null, and `partySize`
    // stays 1.
    EXPECT_EQ(json::write(rp::serialize_lobby_players(players)),
              R"([{"slot":0,"team":0,"battletag":"Ann#1111","partyId":"party-1","partySize":2},)"
              R"({"slot":5,"team":1,"battletag":"Bob#2222","partyId":null,"partySize":1}])");
    EXPECT_EQ(json::write(rp::serialize_lobby_players({})), "[]");
}

TEST(Battlelobby, ReadFromReplayFileReportsEachFailure) {
    const test_support::TempDir dir("lobby_test");
    auto write = [&](const std::string& name, const std::string& content) {
        test_support::write_file(dir.path() / name, content);
        return dir.path() / name;
    };
    // Gives "" when nothing is thrown, so a read that unexpectedly succeeds fails the comparison
    // with the message. Exceptions of other types are not caught here and fail the test
    // themselves.
    auto error_of = [](const fs::path& p) -> std::string {
        try {
            (void)rp::read_replay_battlelobby(p);
        } catch (const rp::LobbyFileError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of(write("bad.StormReplay", "not an archive")),
              "Invalid MPQ archive: InvalidArchive(\"bad magic\")");
    // rfind with position 0 tries the start of the string only, so 0 means "begins with this text"
    // and anything else gives npos. What follows the system's message is left open.
    EXPECT_EQ(error_of(dir.path() / "missing.StormReplay")
                  .rfind("Failed to read replay file: No such file or directory", 0),
              0u);
    // A link is not followed, whatever it points to.
    fs::create_symlink(fs::path(TARVIX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay", dir.path() / "link.StormReplay");
    // Following the link would give a read replay or some other message, so this exact text shows
    // that the link itself was refused.
    EXPECT_EQ(error_of(dir.path() / "link.StormReplay"), "Failed to read replay file: Not a regular file");
}

TEST(Battlelobby, RealLobbyFilesGiveTheirPlayers) {
    struct Case {
        std::string file;
        std::string hash;
        std::vector<std::string> tags;
    };
    // The hash pins the content of each sample: if it fails as well, the file differs, and if only
    // the tags fail, the parser's result has changed. The second sample has one marker player,
    // which is few enough for the loose scan to run too, so its single expected tag also checks
    // that the scan adds nothing false.
    const std::vector<Case> cases = {
        {"ARAM1_89754.battlelobby", "b2360245375f1e4411145845e04571e39d72f1fcf12df48c6614689da6b91408",
         {"Aster#11507", "TwoMitt#1117", "Gudeathertz#1800", "BouncyBear#160522", "Blimphead316#1226",
          "Zhaoerlengzi#2450", "SilentBoom#1725", "DeLaRaine#1926", "Edimus#1325", "CruttBack#1600"}},
        // A custom game against the computer: one human player, found by the marker search.
        {"Custom1_90670.battlelobby", "4ad54ea0a493a88758040ba14fe61b1b36d6be7c3c52129ffea5e9a4324be7ab",
         {"lavakill#1316"}},
    };
    for (const auto& c : cases) {
        const std::string content = test_support::read_file(fs::path(TARVIX_REPLAY_DIR) / c.file);
        // An empty read ends the test here, with the file's name, instead of as a row of puzzling
        // mismatches below.
        ASSERT_FALSE(content.empty()) << c.file;
        const Bytes bytes(content.begin(), content.end());
        const auto s = rp::parse_battlelobby(bytes);
        EXPECT_EQ(s.lobby_hash, c.hash) << c.file;
        EXPECT_EQ(s.region, 1) << c.file;  // "s2ma" 00 00 "US"
        EXPECT_EQ(tags(s), c.tags) << c.file;
        for (std::size_t i = 0; i < s.players.size(); ++i) {
            EXPECT_EQ(s.players[i].slot, i);
            // Ten players split into slots 0 to 4 for team 0 and 5 to 9 for team 1; the single
            // player of the custom game is slot 0 and so team 0.
            EXPECT_EQ(s.players[i].team, i < 5 ? 0 : 1);
            EXPECT_EQ(s.players[i].partyId, std::nullopt);  // solo queue: no party records
            EXPECT_EQ(s.players[i].partySize, 1);
        }
    }
}
