// Replay text repair, replay summaries with their fingerprint, and save-file summaries.
#include "replay_parser/text_repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "replay_samples.hpp"
#include "qirn_replay/mpq.hpp"
#include "qirn_replay/registry.hpp"
#include "qirn_replay/replay.hpp"
#include "replay_parser/file_bytes.hpp"
#include "replay_parser/lobby.hpp"
#include "replay_parser/maps.hpp"
#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/save.hpp"
#include "support/test_support.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;
namespace fs = std::filesystem;
namespace qt = qirn_replay::testing;

// The tests feed the replay parser at three levels: single text and id helpers, hand-built JSON
// sections, and whole archives, and compare what comes out with fixed values. For archives,
// parts_of splits a sample replay into its raw sections, rebuild writes them back with some
// dropped, renamed or added, and parse_error_text turns a thrown ParseError into comparable text.
// Tables of cases are run in a loop, so a new case usually needs only a new row. Tests with real
// replays read them from TARVIX_REPLAY_DIR.
TEST(NormalizeReplayText, RepairsLatin1MisdecodedUtf8AndTrims) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each repair maps characters up to U+00FF back to single bytes and reads those bytes as
    // UTF-8. In the Cyrillic row the characters D0 96 D0 B0 become two two-byte sequences, U+0416
    // and U+0430. The unchanged rows matter as much: text that was already right must survive a
    // pass through the function.
    const std::vector<Case> cases = {
        {"\u00C3\u00A9", "\u00E9"},                      // the UTF-8 bytes of é, one character each
        {"  \u00C3\u00A9t\u00C3\u00A9 ", "\u00E9t\u00E9"},
        {"\u00E9", "\u00E9"},                            // byte E9 alone is not UTF-8: unchanged
        {"\u00C3\u00A9\u0416", "\u00C3\u00A9\u0416"},    // a character above U+00FF: unchanged
        {" Plain ASCII\t", "Plain ASCII"},
        {"", ""},
        {" \u00A0\u2003 ", ""},
        {"\u00E2\u0080\u0083x\u00E2\u0080\u0083", "x"},  // repaired text is trimmed again (U+2003)
        {"\u00D0\u0096\u00D0\u00B0", "\u0416\u0430"},    // Cyrillic
    };
    // The input is printed on failure because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(rp::normalize_replay_text(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------------
// Summaries, fingerprints, archives and save files.

namespace {

using Bytes = std::vector<std::uint8_t>;
using qt::read_bytes;
using qt::replay_files;

// The files of a real replay, to rebuild it with parts missing or renamed.
struct ReplayParts {
    // Without this block the replay header cannot be decoded, so rebuild can leave it out to test
    // that failure.
    std::optional<Bytes> user_data;
    // Keyed by the name inside the archive. A section the sample lacks has no entry, and map order
    // makes rebuild write the sections in name order.
    std::map<std::string, Bytes> files;
};

// The archive is opened from memory and the wanted sections are moved out, so the result no longer
// depends on the file or the archive object.
ReplayParts parts_of(const std::string& replay_name) {
    const qirn_replay::Archive a = qirn_replay::open_archive(read_bytes(fs::path(TARVIX_REPLAY_DIR) / replay_name));
    ReplayParts parts;
    parts.user_data = a.user_data;
    for (const char* name : {"replay.details", "replay.initData", "replay.attributes.events", "replay.tracker.events",
                             "replay.server.battlelobby"}) {
        // An absent section is skipped without an error, so a test that depends on one must pick a
        // sample that has it.
        if (auto bytes = qirn_replay::read_file(a, name)) parts.files[name] = std::move(*bytes);
    }
    return parts;
}

// Writes the parts back as an archive, leaving out, renaming or replacing files on the way.
Bytes rebuild(const ReplayParts& parts, const std::map<std::string, std::optional<std::string>>& renames = {},
              bool keep_user_data = true, const std::map<std::string, Bytes>& extra = {}) {
    qt::TestArchive a;
    if (keep_user_data) a.user_data = parts.user_data;
    // The parts are only read here, so one ReplayParts can serve several rebuilds within a test.
    for (const auto& [name, bytes] : parts.files) {
        auto it = renames.find(name);
        // The map has three outcomes for a section: no entry keeps its name, an entry with a
        // string renames it, and an entry holding nullopt drops it.
        if (it != renames.end() && !it->second) continue;
        a.files.push_back(qt::file(it != renames.end() ? *it->second : name, bytes).zlib());
    }
    // Extras are appended after the renames and are not checked against the existing names. To
    // replace a section, drop it through renames and pass its new bytes here, or the archive gets
    // two files of the same name.
    for (const auto& [name, bytes] : extra) a.files.push_back(qt::file(name, bytes));
    return qt::write_archive(a);
}

// Only ParseError is caught, so an exception of another type leaves the helper and fails the test
// instead of being compared as text.
std::string parse_error_text(auto&& call) {
    try {
        (void)call();
    } catch (const rp::ParseError& e) {
        return e.what();
    }
    // This text matches none of the expected messages, so a call that wrongly succeeds shows up as
    // a plain mismatch.
    return "(no error)";
}

// Taking an Object makes a braced list of name and value pairs an object, which keeps the player
// lists below short.
json::Value player(json::Object members) { return json::Value(std::move(members)); }

// The parts appear in a player handle as region, "Hero", realm and id, so toon(2, 2) with the
// default realm becomes "2-Hero-1-2".
json::Value toon(int region, long long id, int realm = 1) {
    return json::Object{{"m_region", region}, {"m_realm", realm}, {"m_id", id}};
}

}  // namespace

// The ids are sorted, joined without separators and followed by the random value, and the MD5 of
// that text is laid out as a GUID. For "123" the digest starts 20 2c b9 62 ac 59 07 5b. The first
// group is byte-reversed to 62b92c20 and the next two to 59ac and 5b07, while the last eight bytes
// keep their order.
TEST(Fingerprint, SortedIdsAndRandomValueAsLittleEndianGuid) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::int64_t random;
        std::string guid;
    };
    // The first row gives the ids out of order to prove the sorting, and the last shows that a
    // negative random value keeps its minus sign in the text.
    const std::vector<Case> cases = {
        {{2, 1}, 3, "62b92c20-59ac-5b07-964b-07152d234b70"},   // text "123"
        {{1, 2}, 0, "c6b54fda-3ee9-d374-df85-27599fa62642"},   // text "120": no random value anywhere
        {{2, 1}, -7, "61648f62-267c-235b-5820-8f8e8c96c9dd"},  // text "12-7"
    };
    for (const auto& c : cases) EXPECT_EQ(rp::fingerprint_guid(c.ids, c.random), c.guid);
}

TEST(ReplaySummary, FieldsFromDecodedSections) {
    // The 31 loops are just short of two seconds at 16 loops a second, so the expected length of 1
    // proves that the fraction is dropped.
    const json::Value header = json::Object{
        {"m_version", json::Object{{"m_major", 2}, {"m_minor", 49}, {"m_revision", 1}, {"m_build", 77548}}},
        {"m_elapsedGameLoops", 31}};
    // The title arrives misdecoded and must be repaired before the lookup can turn the French map
    // name into "Sky Temple". The time counts 100 ns steps from 1601, and this value is one step
    // past the Unix epoch, which is the smallest that still gives a date.
    const json::Value details = json::Object{
        {"m_title", "Le Temple c\u00C3\u00A9leste"},
        {"m_timeUTC", 116444736000000001LL},
        {"m_playerList",
         json::Array{
             player({{"m_toon", toon(2, 2)}, {"m_name", "J\u00C3\u00B6rg"}, {"m_hero", "Valla"}, {"m_result", 1}}),
             // m_toon without an id: the fingerprint falls back to m_bnetId.
             player({{"m_toon", json::Object{{"m_region", 2}}}, {"m_bnetId", json::Object{{"m_id", 1}}},
                     {"m_name", "Ann"}, {"m_hero", "Uther"}, {"m_result", 2}}),
             // An AI: no id, left out of the players, but its result still counts.
             player({{"m_toon", toon(2, 0)}, {"m_bnetId", toon(2, 9)}, {"m_name", "AI"}, {"m_hero", "Raynor"}}),
             // No hero: left out of the players, its id still feeds the fingerprint.
             player({{"m_toon", toon(2, 5)}, {"m_name", "Observer"}}),
         }}};
    const json::Value init = json::Object{
        {"m_syncLobbyState",
         json::Object{{"m_gameDescription",
                       json::Object{{"m_randomValue", 3}, {"m_gameOptions", json::Object{{"m_ammId", 50091}}}}}}}};
    const rp::ReplaySummary s = rp::summarize_replay(header, details, init, 77548, "x.StormReplay");
    // The ids come from the first, second and fourth entries. The AI adds nothing although its
    // m_bnetId holds 9, because the fallback applies when m_toon has no id, not when the id is 0.
    EXPECT_EQ(s.fingerprint, rp::fingerprint_guid({2, 1, 5}, 3));
    EXPECT_EQ(s.game_version, "2.49.1.77548");
    // The patch is the version without its build number, so replays of different builds of one
    // patch share it.
    EXPECT_EQ(s.major_patch, "2.49.1");
    // The mode follows from m_ammId in the init data, since neither the title nor the file name
    // passed here names one.
    EXPECT_EQ(s.game_type, "Storm League");
    EXPECT_EQ(s.map_name, "Sky Temple");
    EXPECT_EQ(s.game_date, "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(s.base_build, 77548u);
    EXPECT_EQ(s.game_length_secs, 1u);
    EXPECT_FALSE(s.is_brawl);
    EXPECT_TRUE(s.has_winner);
    // Ann's m_toon has no id: the fingerprint falls back to m_bnetId, the player list does not.
    const std::vector<rp::SummaryPlayer> players = {{"2-Hero-1-2", "J\u00F6rg", "Valla", true}};
    EXPECT_EQ(s.players, players);
}

// Each row removes or damages one input and checks only the fields that depend on it. A missing
// member must lead to a default and never to an exception.
TEST(ReplaySummary, DefaultsForMissingMembers) {
    struct Case {
        // Shown through SCOPED_TRACE, as the checks run inside lambdas whose failure lines alone
        // do not name the row.
        std::string name;
        json::Value header;
        json::Value details;
        json::Value init;
        std::string file_name;
        // A callback instead of an expected summary, so that a row does not have to spell out
        // fields it is not about.
        std::function<void(const rp::ReplaySummary&)> check;
    };
    // One player with id 7, without a name or a result. Rows that use it therefore expect a
    // fingerprint built from {7}.
    const json::Value one_player = json::Array{player({{"m_toon", toon(1, 7)}, {"m_hero", "Nova"}})};
    // In the row with nested random values the first candidate is the string "x", which is no
    // integer, so the search goes on to the 9 further down. In the dated row, subtracting
    // 116444736000000000 and dividing by ten million leaves 1690240985 seconds, which is
    // 2023-07-24T23:23:05 UTC.
    const std::vector<Case> cases = {
        {"no version, negative length", json::Object{{"m_elapsedGameLoops", -40}},
         json::Object{{"m_playerList", one_player}}, json::Value(), "a.StormReplay",
         [](const rp::ReplaySummary& s) {
             // With no m_version the first three parts fall back to 2.55.0, and the last comes
             // from the build number given to summarize_replay, here 90000.
             EXPECT_EQ(s.game_version, "2.55.0.90000");
             EXPECT_EQ(s.major_patch, "2.55.0");
             // The field is unsigned, so a negative loop count has to be clamped to 0 before it
             // could wrap to a huge length.
             EXPECT_EQ(s.game_length_secs, 0u);
             // The init data is null here, so the random value counts as 0 and still goes into the
             // hash.
             EXPECT_EQ(s.fingerprint, rp::fingerprint_guid({7}, 0));
         }},
        {"no player list", json::Object{}, json::Object{{"m_title", "Cursed Hollow"}}, json::Value(), "a",
         [](const rp::ReplaySummary& s) {
             // Without ids there is no hash of the random value alone. The empty string marks a
             // replay that cannot be identified.
             EXPECT_EQ(s.fingerprint, "");
             EXPECT_TRUE(s.players.empty());
             EXPECT_FALSE(s.has_winner);
         }},
        {"player details list and the epoch itself", json::Object{},
         json::Object{{"m_playerDetails", one_player}, {"m_timeUTC", 116444736000000000LL}}, json::Value(), "a",
         [](const rp::ReplaySummary& s) {
             // The list is also accepted under the name m_playerDetails when m_playerList is
             // missing.
             EXPECT_EQ(s.players.size(), 1u);
             // A time equal to the epoch counts as not set. One step later, as in the test above,
             // gives a date.
             EXPECT_EQ(s.game_date, std::nullopt);
         }},
        {"missing title: Unknown map, file name as mode candidate", json::Object{},
         json::Object{{"m_playerList", one_player}}, json::Value(), "folder/Pull Party 3.StormReplay",
         [](const rp::ReplaySummary& s) {
             // An absent title gives "Unknown", and the mode is then looked for in the file name
             // without its folder.
             EXPECT_EQ(s.map_name, "Unknown");
             EXPECT_EQ(s.game_type, "Brawl");
             EXPECT_TRUE(s.is_brawl);
         }},
        {"empty title", json::Object{}, json::Object{{"m_title", "  "}}, json::Value(), "Pull Party.StormReplay",
         [](const rp::ReplaySummary& s) {
             // A title that is present but blank stays an empty string after trimming, unlike the
             // absent title in the row above.
             EXPECT_EQ(s.map_name, "");
             EXPECT_EQ(s.game_type, "Brawl");
         }},
        {"random value found deeper in the init data", json::Object{},
         json::Object{{"m_playerList", one_player}},
         json::Object{{"m_other", json::Array{json::Object{{"m_randomValue", "x"}},
                                              json::Object{{"m_deep", json::Object{{"m_randomValue", 9}}}}}}},
         "a",
         [](const rp::ReplaySummary& s) { EXPECT_EQ(s.fingerprint, rp::fingerprint_guid({7}, 9)); }},
        {"date in 2023", json::Object{}, json::Object{{"m_timeUTC", 133347145850000000LL}}, json::Value(), "a",
         [](const rp::ReplaySummary& s) { EXPECT_EQ(s.game_date, "2023-07-24T23:23:05+00:00"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The build 90000 is shared by the whole table and shows up only in the row without a
        // version.
        c.check(rp::summarize_replay(c.header, c.details, c.init, 90000, c.file_name));
    }
}

// Only a few fields are set, so the text also pins down how defaults are written: empty strings,
// zeros, false, and null for the missing date.
TEST(ReplaySummary, JsonFormRoundTrips) {
    rp::ReplaySummary s;
    s.fingerprint = "f";
    s.players = {{"1-Hero-1-2", "n", "h", true}};
    s.base_build = 7;
    const json::Value v = rp::to_json(s);
    // Comparing the written text fixes the member names and their order, so renaming or reordering
    // a field breaks this test even if reading and writing still agree with each other.
    EXPECT_EQ(json::write(v),
              R"({"fingerprint":"f","game_version":"","major_patch":"","game_type":"","map_name":"",)"
              R"("players":[{"toon_handle":"1-Hero-1-2","name":"n","hero":"h","is_winner":true}],)"
              R"("game_date":null,"base_build":7,"game_length_secs":0,"is_brawl":false,"has_winner":false})");
    // Reading back must turn the null date into an empty optional, or the equality fails.
    EXPECT_EQ(json::from_value<rp::ReplaySummary>(v), s);
}

TEST(InitData, PruningRandomValueAndAttributes) {
    using qirn_replay::DecodedValue;
    auto bytes = [](std::string_view t) { return DecodedValue::bytes(t); };
    // m_gameDescription occurs twice on purpose, to settle which of the two survives the
    // conversion to JSON.
    const DecodedValue init = DecodedValue::structure({
        {"m_syncLobbyState",
         DecodedValue::structure({{"m_userInitialData", DecodedValue::array({})},
                                  {"m_gameDescription", DecodedValue::structure({{"m_randomValue", DecodedValue::integer(5)}})},
                                  {"m_gameDescription", DecodedValue::integer(1)}})},
    });
    // The bulky m_userInitialData is gone, and of the duplicate members the first is kept, so the
    // random value 5 is not replaced by the later 1.
    EXPECT_EQ(json::write(rp::prune_init_data(init)),
              R"({"m_syncLobbyState":{"m_gameDescription":{"m_randomValue":5}}})");
    // When m_syncLobbyState is not a structure there is nothing to prune, and the value is
    // converted as it is.
    const DecodedValue other = DecodedValue::structure({{"m_syncLobbyState", bytes("x")}});
    EXPECT_EQ(json::write(rp::prune_init_data(other)), R"({"m_syncLobbyState":"x"})");

    // The search goes down into the first list element before it looks at the second, so the
    // nested -2 wins over the shallower 1.
    EXPECT_EQ(rp::find_random_value(json::parse(R"([{"a":{"m_randomValue":-2}},{"m_randomValue":1}])")), -2);
    // A fraction is not accepted or rounded. With no other candidate the result is empty.
    EXPECT_EQ(rp::find_random_value(json::parse(R"({"m_randomValue":1.5,"b":[]})")), std::nullopt);

    // The scope covers the shapes an attribute can have: a list of entries, an empty list, a
    // single entry without a list, and an entry whose value is not text.
    const json::Value scope = json::parse(R"({"4023":[{"value":" Valla "},{"value":"x"}],"4025":[],)"
                                          R"("4043":{"value":"Uther"},"4018":[{"value":3}]})");
    // Only the first list entry counts, and its text is trimmed.
    EXPECT_EQ(rp::attribute_value(scope, "4023"), "Valla");
    EXPECT_EQ(rp::attribute_value(scope, "4025"), std::nullopt);
    EXPECT_EQ(rp::attribute_value(scope, "4043"), "Uther");
    // A number is not converted to text, so the attribute counts as absent.
    EXPECT_EQ(rp::attribute_value(scope, "4018"), std::nullopt);
    EXPECT_EQ(rp::attribute_value(scope, "9999"), std::nullopt);
}

// The failures follow the order of parsing: opening the archive, then its header, then the
// details. The prefix of each message tells which stage gave up, and the tests compare it because
// it is part of what callers see.
TEST(ParseReplay, ArchiveAndSectionFailures) {
    const ReplayParts parts = parts_of("HanamuraSL1_89566.StormReplay");
    EXPECT_EQ(parse_error_text([] { return rp::parse_replay_summary(Bytes{'a', 'b', 'c', 'd'}, "x"); }),
              "Not a readable replay archive: MPQ: invalid MPQ archive: bad magic");
    EXPECT_EQ(parse_error_text([&] { return rp::parse_replay_summary(rebuild(parts, {}, false), "x"); }),
              "Not a readable replay archive: replay section user data header is missing");
    EXPECT_EQ(parse_error_text([&] {
                  return rp::parse_replay_summary(rebuild(parts, {{"replay.details", std::nullopt}}), "x");
              }),
              "Could not decode replay details: replay section replay.details is missing");
    // The intact details are dropped and a one-byte section of the same name is added. Only the
    // start of the message is compared, so the test does not depend on which type id the decoder
    // had reached.
    EXPECT_EQ(parse_error_text([&] {
                  return rp::parse_replay_summary(
                      rebuild(parts, {{"replay.details", std::nullopt}}, true, {{"replay.details", Bytes{5}}}), "x");
              }).rfind("Could not decode replay details: truncated protocol data: (typeid ", 0),
              0u);
    // An upload whose 2 KB details file expands to 1 GiB: a parse error, without the expansion.
    qt::TestArchive hostile;
    // The real header is needed so that parsing gets past the header stage and reaches the details
    // at all.
    hostile.user_data = parts.user_data;
    // The declared size is 1 << 30 = 1073741824 bytes, eight times the limit of 134217728, so the
    // size check refuses it before anything is unpacked.
    hostile.files.push_back(qt::file("replay.details").bzip2().stored_as(qt::gibibyte_bomb_piece()).declaring(1U << 30));
    EXPECT_EQ(parse_error_text([&] { return rp::parse_replay_summary(qt::write_archive(hostile), "x"); }),
              "Could not decode replay details: MPQ: unsupported MPQ feature: declared size 1073741824 is above the "
              "134217728-byte limit");

    // Without init data the replay still parses; the mode is unknown and the random value 0.
    const rp::ParsedReplay p = rp::parse_replay(rebuild(parts, {{"replay.initData", std::nullopt}}), "x", false);
    // A missing init section gives null here, while missing details end in a ParseError, because
    // only the details are required.
    EXPECT_TRUE(p.init_data_json.is_null());
    EXPECT_EQ(p.summary.game_type, "Unknown");
    EXPECT_EQ(p.summary.map_name, "Hanamura Temple");
    EXPECT_EQ(p.summary.players.size(), 10u);
    // 32 hex digits and four hyphens. The fingerprint exists because the player ids alone are
    // enough for it.
    EXPECT_EQ(p.summary.fingerprint.size(), 36u);
}

// Each sample is parsed by the summary path, the full path and the validation path, and the
// results must agree. Samples listed in known must match exactly, while any other replay in the
// folder only has to meet the general rules, so the folder can be swapped for a larger one.
TEST(ParseReplay, RealReplaysGiveTheirSummaryAndMatchRecord) {
    // Mode and map of the sample replays, as their file names say.
    const std::map<std::string, std::pair<std::string, std::string>> known = {
        {"AIBraxisHoldout1_90670.StormReplay", {"Versus AI", "Braxis Holdout"}},
        {"AIDragonShire1_75589.StormReplay", {"Versus AI", "Dragon Shire"}},
        {"CustomBattlefieldofEternity1_65006.StormReplay", {"Custom", "Battlefield of Eternity"}},
        {"EscapeFromBraxis(Heroic)1_70200.StormReplay", {"Brawl", "Escape From Braxis (Heroic)"}},
        {"HanamuraSL1_89566.StormReplay", {"Storm League", "Hanamura Temple"}},
        {"HanamuraTemple2_67679.StormReplay", {"Quick Match", "Hanamura Temple"}},
        {"IndustrialDistrictMacPlayers1_91418.StormReplay", {"ARAM", "Industrial District"}},
        {"LostCavernTeamAllLeft1.StormReplay", {"ARAM", "Lost Cavern"}},
        {"MissingWorkSetSlotId1.StormReplay", {"Quick Match", "Blackheart's Bay"}},
        {"SilverCity1_85267.StormReplay", {"ARAM", "Silver City"}},
        // Its init data decodes, but the game options of that build have "m_amm" true and no queue id.
        {"TowersofDoom1_39445.StormReplay", {"Unknown", "Towers of Doom"}},
        {"VolskayaFoundry1_77548.StormReplay", {"Storm League", "Volskaya Foundry"}},
    };
    // Why a sample gives no match record; every other known sample gives one.
    const std::map<std::string, std::string> record_errors = {
        {"TowersofDoom1_39445.StormReplay", "Replay has no end-of-game scoreboard"},  // a build without score results
    };
    // Replays of another folder may fail only with these.
    const std::vector<std::string> allowed_errors = {"Replay has no player Battle.net ids", "Replay has no game date",
                                                     "Replay has no end-of-game scoreboard",
                                                     "Replay event stream is incomplete: "};
    const auto files = replay_files();
    // An empty folder would make the loop pass without checking anything.
    ASSERT_FALSE(files.empty());
    for (const fs::path& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes bytes = read_bytes(path);
        const rp::ReplaySummary s = rp::parse_replay_summary(bytes, name);
        // The summary path converts only part of the details; it must agree with the full parse.
        const rp::ParsedReplay full = rp::parse_replay(bytes, name, true);
        // Every field is compared, so a member that the shorter summary path forgets to convert is
        // found here.
        EXPECT_EQ(full.summary, s);
        // The init data decodes (the oldest build's holds bit arrays wider than 128 bits), so the
        // mode and the fingerprint's random value come from it.
        EXPECT_FALSE(full.init_data_json.is_null());
        EXPECT_TRUE(rp::find_random_value(full.init_data_json).has_value());
        EXPECT_TRUE(s.game_date.has_value());
        EXPECT_EQ(s.fingerprint.size(), 36u);
        EXPECT_FALSE(s.players.empty());
        // A map name outside the canonical list is accepted only for a brawl.
        EXPECT_TRUE(rp::lookup_canonical_map(s.map_name) || s.is_brawl) << s.map_name;
        if (auto it = known.find(name); it != known.end()) {
            EXPECT_EQ(s.game_type, it->second.first);
            EXPECT_EQ(s.map_name, it->second.second);
        }
        // Looked up before the try block because both the success and the failure branch need it.
        const auto expected_error = record_errors.find(name);
        try {
            const rp::MatchRecord r = rp::parse_replay_for_validation(bytes, name);
            EXPECT_EQ(r.fingerprint, s.fingerprint);
            EXPECT_EQ(r.game_date, *s.game_date);
            EXPECT_FALSE(r.players.empty());
            // A sample that is listed with an error but produces a record also fails, which keeps
            // the table of errors up to date.
            EXPECT_TRUE(expected_error == record_errors.end()) << "no error";
        } catch (const rp::ParseError& e) {
            const std::string text = e.what();
            // The checks go from strict to loose: a listed error must match word for word, a known
            // sample without one must not fail, and an unknown sample may fail only in an allowed
            // way.
            if (expected_error != record_errors.end()) {
                EXPECT_EQ(text, expected_error->second);
            } else if (known.contains(name)) {
                ADD_FAILURE() << text;
            } else {
                // Only the start is compared, since the message about an incomplete event stream
                // goes on with details after its colon.
                EXPECT_TRUE(std::any_of(allowed_errors.begin(), allowed_errors.end(),
                                        [&](const std::string& a) { return text.rfind(a, 0) == 0; }))
                    << text;
            }
        }
    }
}

// Saves are read more leniently than replays: they may use save.* or replay.* names, need no
// header and tolerate undecodable init data. from_replay is the reference that the rebuilt
// archives are compared with.
TEST(SaveSummary, ArchiveFilesAndFailures) {
    const ReplayParts parts = parts_of("SilverCity1_85267.StormReplay");
    // A replay reads like a save file.
    const rp::SaveSummary from_replay = rp::parse_save_summary(read_bytes(fs::path(TARVIX_REPLAY_DIR) / "SilverCity1_85267.StormReplay"));
    EXPECT_EQ(from_replay.game_mode, "ARAM");
    EXPECT_EQ(from_replay.map_name, "Silver City");
    EXPECT_EQ(from_replay.players.size(), 10u);

    // save.details with replay.initData beside it.
    const rp::SaveSummary save = rp::parse_save_summary(rebuild(parts, {{"replay.details", "save.details"}}));
    EXPECT_EQ(save, from_replay);
    // A save.initData that does not decode gives null init data; replay.initData is not tried.
    const rp::SaveSummary broken_init =
        rp::parse_save_summary(rebuild(parts, {{"replay.details", "save.details"}}, true, {{"save.initData", Bytes{}}}));
    EXPECT_EQ(broken_init.game_mode, "ARAM");  // from the title alone
    // The same archive without user data is refused by parse_replay_summary, but a save can still
    // be summarised.
    const rp::SaveSummary no_header = rp::parse_save_summary(rebuild(parts, {}, false));
    EXPECT_EQ(no_header.map_name, "Silver City");

    // A header naming a build older than every embedded protocol is read with the newest one.
    ReplayParts old_build = parts;
    // A reference into the copy, so the edits below change old_build and leave parts intact for
    // the later checks.
    Bytes& header = *old_build.user_data;
    const Bytes build_85267 = {0x09, 0xA6, 0xB4, 0x0A};  // versioned integers: 85267 and 1000
    const Bytes build_1000 = {0x09, 0xD0, 0x0F};
    // Each match of four bytes is replaced by three, and the iterator moves past the new bytes
    // before the search resumes. erase and insert invalidate iterators, so their return values are
    // used and header.end() is fetched anew each time.
    for (auto it = std::search(header.begin(), header.end(), build_85267.begin(), build_85267.end());
         it != header.end(); it = std::search(it, header.end(), build_85267.begin(), build_85267.end())) {
        it = header.insert(header.erase(it, it + 4), build_1000.begin(), build_1000.end()) + 3;
    }
    const qirn_replay::Archive old_archive = qirn_replay::open_archive(rebuild(old_build));
    const qirn_replay::DecodedValue old_header =
        qirn_replay::decode_header(old_archive, *qirn_replay::protocol_for_build(UINT32_MAX));
    // Proves that the byte replacement hit the field and the header still decodes. Otherwise the
    // next check could pass while the old build number was still in place.
    ASSERT_EQ(*old_header.find("m_version")->find("m_baseBuild")->as_int(), 1000);
    EXPECT_EQ(rp::parse_save_summary(rebuild(old_build)), from_replay);

    EXPECT_EQ(parse_error_text([] { return rp::parse_save_summary(Bytes{'a', 'b', 'c', 'd'}); }),
              "Not a readable replay archive: invalid MPQ archive: bad magic");
    // The message names both accepted files, since either would have done.
    EXPECT_EQ(parse_error_text([&] { return rp::parse_save_summary(rebuild(parts, {{"replay.details", std::nullopt}})); }),
              "Could not decode replay details: Archive does not contain save.details or replay.details");
    // The file variant reports a path it cannot read as an empty result and does not throw.
    EXPECT_EQ(rp::read_save_summary_file(fs::path(TARVIX_REPLAY_DIR) / "no such file"), std::nullopt);
}

// The rows separate what makes an entry an AI from what drops it. Only the last one, with a blank
// name and no hero, is dropped, while Nova stays because a hero alone is enough.
TEST(SaveSummary, PlayersFromDetails) {
    const json::Value details = json::Object{
        {"m_playerList",
         json::Array{
             player({{"m_name", "Ann"}, {"m_hero", "Valla"}, {"m_toon", toon(1, 5)}, {"m_teamId", 257}}),
             player({{"m_name", "Bot"}, {"m_hero", "Uther"}, {"m_toon", toon(1, 6)}, {"m_control", 3}}),
             player({{"m_name", "Zero"}, {"m_toon", toon(1, 0)}}),
             player({{"m_name", "Neg"}, {"m_bnetId", toon(1, -4)}}),
             player({{"m_hero", "Nova"}}),
             player({{"m_name", " "}, {"m_toon", toon(1, 8)}}),
         }}};
    const rp::SaveSummary s = rp::summarize_save(details, json::Value());
    // Ann's m_teamId 257 becomes 1, its low byte, and a missing one becomes 0. Bot is an AI
    // through m_control despite its valid id, Zero through the id 0 and Nova through having no id,
    // whereas the negative id of Neg does not count as an AI.
    const std::vector<rp::SavePlayer> expected = {
        {"Ann", "Valla", 1, false}, {"Bot", "Uther", 0, true}, {"Zero", "", 0, true},
        {"Neg", "", 0, false},      {"", "Nova", 0, true},
    };
    EXPECT_EQ(s.players, expected);
    EXPECT_EQ(s.map_name, "");  // no title: empty, not "Unknown"
    EXPECT_EQ(s.game_mode, "Unknown");
}

TEST(LobbyInReplay, ReadFromReplayFile) {
    const test_support::TempDir dir("parser_test");
    const ReplayParts parts = parts_of("HanamuraSL1_89566.StormReplay");
    const auto snapshot = rp::read_replay_battlelobby(fs::path(TARVIX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay");
    EXPECT_EQ(snapshot.players.size(), 10u);
    const Bytes b = rebuild(parts, {{"replay.server.battlelobby", std::nullopt}});
    // The length is passed explicitly because an archive contains zero bytes, which would end the
    // text early.
    test_support::write_file(dir.path() / "no_lobby.StormReplay",
                             std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    try {
        (void)rp::read_replay_battlelobby(dir.path() / "no_lobby.StormReplay");
        ADD_FAILURE() << "no error";
    } catch (const rp::LobbyFileError& e) {
        EXPECT_STREQ(e.what(), "Replay archive does not contain replay.server.battlelobby");
    }

    // A file beyond what is ever held is refused before it is read, whatever it claims to be.
    const fs::path huge = dir.path() / "huge.StormReplay";
    // One byte past the limit. The file is sparse, so it has the size without that much data being
    // written.
    ASSERT_TRUE(test_support::sparse_file(huge, rp::kMaxReplayBytes + 1));
    try {
        (void)rp::read_replay_battlelobby(huge);
        ADD_FAILURE() << "no error";
    } catch (const rp::LobbyFileError& e) {
        EXPECT_STREQ(e.what(), "Failed to read replay file: File too large (os error 27)");
    }
    // The same oversized file gives an empty result here, where the lobby reader throws.
    EXPECT_EQ(rp::read_save_summary_file(huge), std::nullopt);
    // Exactly the limit is still allowed, so the error must now come from the archive check and
    // not from the size check.
    ASSERT_TRUE(test_support::sparse_file(huge, rp::kMaxReplayBytes));
    try {
        (void)rp::read_replay_battlelobby(huge);  // read, then found not to be an archive
        ADD_FAILURE() << "no error";
    } catch (const rp::LobbyFileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid MPQ archive", 0), 0u) << e.what();
    }
}
