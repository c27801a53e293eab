// The cut-off policy: its version text, the per-replay decision, patch ranking and the JSON form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "policy.hpp"
#include "replay_parser/replay_parser.hpp"

namespace {

using namespace tarvix_uploader_lib;
using model::SkipReason;
using policy::CutoffPolicy;
using policy::default_cutoff_policy;

// A changed version text releases recorded skips, so it has to change with the fields that decide
// about a replay and stay the same for the others.
TEST(PolicyVersion, NamesOnlyTheDecidingFields) {
    const CutoffPolicy base = default_cutoff_policy();
    // The default policy has no label, so its text is derived from the deciding fields. The
    // literal pins the result: changing the derivation or a deciding default fails here.
    EXPECT_EQ(policy::policy_version(base), "h:e5ad623de373375d");

    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*change)(CutoffPolicy&);
        bool same_version;
    };
    const std::vector<Case> cases = {
        {"upload rate", [](CutoffPolicy& p) { p.uploadRatePerMinute = 7; }, true},
        {"window, active patch, toons, dates",
         [](CutoffPolicy& p) {
             p.windowSize = 3;
             p.activeMajorPatch = "9";
             p.maxClaimedToons = std::nullopt;
             p.updatedAt = "yesterday";
             // Five fields change at once; if a single one of them entered the text, the case
             // would fail.
             p.lastFetchedTimestamp = 5;
         },
         true},
        {"blank label", [](CutoffPolicy& p) { p.version = " \t "; }, true},
        {"file size", [](CutoffPolicy& p) { p.maxFileSizeBytes = 1; }, false},
        {"game type order",
         [](CutoffPolicy& p) { std::swap(p.allowedGameTypes[0], p.allowedGameTypes[1]); }, false},
        {"minimum patch", [](CutoffPolicy& p) { p.minMajorPatch = "2.55.5"; }, false},
    };
    for (const auto& c : cases) {
        // A new copy for each case keeps the changes from adding up.
        CutoffPolicy p = base;
        c.change(p);
        EXPECT_EQ(policy::policy_version(p) == "h:e5ad623de373375d", c.same_version) << c.what;
    }
    CutoffPolicy labelled = base;
    // A label is trimmed and replaces the derived text altogether. A label of nothing but white
    // space, as in the table above, counts as none.
    labelled.version = "  spring ";
    EXPECT_EQ(policy::policy_version(labelled), "spring");
}

TEST(PolicyVersion, PatchPartsAndRanking) {
    // Pieces that are no number are dropped rather than read as 0, so "2.x.4" gives {2, 4}. Outer
    // white space and a leading plus are accepted, but the inner space in " +2. 3.4 " makes the 3
    // drop out. The twenty nines exceed 64 bits and are dropped as well, leaving {1}.
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> parts = {
        {"2.55.4", {2, 55, 4}}, {"2.55.4-ptr", {2, 55, 4}}, {"2.x.4", {2, 4}}, {"", {}},
        {" +2. 3.4 ", {2, 4}},  {"2..+4", {2, 4}},           {"+", {}},      {"99999999999999999999.1", {1}},
    };
    for (const auto& [text, expected] : parts) EXPECT_EQ(policy::parse_version_parts(text), expected) << text;

    struct Case {
        std::string a;
        std::string b;
        // The order is newest first: greater means that a is the older patch and sorts after b.
        std::strong_ordering expected;
    };
    const std::vector<Case> cases = {
        {"2.55.3", "2.55.4", std::strong_ordering::greater},
        {"2.56.0", "2.55.4", std::strong_ordering::less},
        {"2.55.4", "2.55.4", std::strong_ordering::equal},
        {"2.55.4-PTR", "2.55.4", std::strong_ordering::greater},
        {"2.55.4", "2.55.4-ptr", std::strong_ordering::less},
        {"2.55.4.0", "2.55.4", std::strong_ordering::less},
        {"2.55", "2.55.0", std::strong_ordering::greater},
        {"2.55.4-ptr", "2.55.4.ptr", std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::compare_patch_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

// By default a summary has a winner and an ordinary map, so a case fails only for the type or
// patch it names.
replay_parser::ReplaySummary summary(std::string game_type, std::string patch, bool has_winner = true) {
    replay_parser::ReplaySummary s;
    s.game_type = std::move(game_type);
    s.major_patch = std::move(patch);
    s.has_winner = has_winner;
    s.map_name = "Cursed Hollow";
    return s;
}

// A replay may fail several tests at once, and the first one reports the reason. Size comes before
// the handling of unreadable replays, the Unknown mode before patch and winner, and patch before
// winner.
TEST(PolicyDecision, FirstApplicableTestDecides) {
    const CutoffPolicy def = default_cutoff_policy();
    CutoffPolicy storm_only = def;
    storm_only.allowedGameTypes = {"Storm League"};
    CutoffPolicy any_type = def;
    // An empty list allows every ordinary game type, though Brawl is still skipped. The size limit
    // of 0 below means no limit, so even the largest 64-bit size passes.
    any_type.allowedGameTypes.clear();
    any_type.maxFileSizeBytes = 0;
    CutoffPolicy min_2550 = def;
    min_2550.minMajorPatch = "2.55.0";
    CutoffPolicy listed_old = def;
    // 2.55.3 is below the minimum of 2.55.4, but being listed is enough to let it through.
    listed_old.allowedMajorPatches.push_back("2.55.3");
    const std::uint64_t limit = def.maxFileSizeBytes;

    struct Case {
        const char* what;
        // Empty stands for a replay that could not be read. The separate map name is then used: a
        // brawl map gives Brawl, while another or blank map gives no reason to skip.
        std::optional<replay_parser::ReplaySummary> s;
        std::string map_name;
        std::uint64_t size;
        const CutoffPolicy* policy;
        // Empty means that the replay is wanted.
        std::optional<SkipReason> expected;
    };
    const std::vector<Case> cases = {
        {"wanted", summary("Storm League", "2.56.0"), "", 100, &def, std::nullopt},
        {"exactly the limit", summary("ARAM", "2.56.0"), "", limit, &def, std::nullopt},
        {"one byte over", summary("ARAM", "2.56.0"), "", limit + 1, &def, SkipReason::TooLarge},
        {"too large beats unreadable", std::nullopt, "Escape From Braxis", limit + 1, &def, SkipReason::TooLarge},
        {"no limit", summary("ARAM", "2.56.0"), "", ~0ull, &any_type, std::nullopt},
        {"unreadable brawl map", std::nullopt, "Escape From Braxis", 1, &def, SkipReason::Brawl},
        {"unreadable other map", std::nullopt, "Cursed Hollow", 1, &def, std::nullopt},
        {"unreadable blank map", std::nullopt, "  ", 1, &def, std::nullopt},
        {"Unknown mode", summary("Unknown", "2.10.0", false), "", 1, &def, SkipReason::UnknownMode},
        {"lower-case unknown is just a type", summary("unknown", "2.56.0"), "", 1, &def, SkipReason::DisallowedMode},
        {"lower-case unknown, any type", summary("unknown", "2.56.0"), "", 1, &any_type, std::nullopt},
        {"Brawl mode", summary("Brawl", "2.56.0"), "", 1, &any_type, SkipReason::Brawl},
        {"type in other case", summary("storm league", "2.56.0"), "", 1, &storm_only, std::nullopt},
        {"type not allowed", summary("Quick Match", "2.56.0"), "", 1, &storm_only, SkipReason::DisallowedMode},
        {"old patch", summary("ARAM", "2.55.3"), "", 1, &def, SkipReason::OldPatch},
        {"old but listed", summary("ARAM", "2.55.3"), "", 1, &listed_old, std::nullopt},
        {"ptr below its release", summary("ARAM", "2.55.4-PTR"), "", 1, &def, SkipReason::OldPatch},
        {"more parts rank higher", summary("ARAM", "2.55.4.0"), "", 1, &def, std::nullopt},
        {"fewer parts rank lower", summary("ARAM", "2.55"), "", 1, &min_2550, SkipReason::OldPatch},
        {"old patch beats no winner", summary("ARAM", "2.40.0", false), "", 1, &def, SkipReason::OldPatch},
        {"no winner", summary("ARAM", "2.56.0", false), "", 1, &def, SkipReason::NoWinner},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::evaluate_policy(c.s, c.map_name, c.size, *c.policy), c.expected) << c.what;
    }
}

TEST(PolicyJson, WritesAllKeysAndReadsBothForms) {
    const CutoffPolicy def = default_cutoff_policy();
    const std::string text = json::to_string(def);
    // rfind with position 0 matches only at the start of the text, so this also fixes the order of
    // the first keys.
    EXPECT_EQ(text.rfind(R"({"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.55.4",)", 0), 0u);
    // Unset optional fields are written as null rather than left out.
    EXPECT_NE(text.find(R"("version":null,"updatedAt":null,"lastFetchedTimestamp":0})"), std::string::npos);
    EXPECT_EQ(json::from_str<CutoffPolicy>(text), def);

    // Left-out optional keys become empty or 0, not the values of the default policy; a
    // maxFileSizeBytes of 0 therefore means no limit. The unknown key is passed over together with
    // its nested object.
    const auto minimal = json::from_str<CutoffPolicy>(
        R"({"windowSize":5,"activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[],)"
        R"("uploadRatePerMinute":null,"unknown":{"x":1}})");
    EXPECT_TRUE(minimal.allowedGameTypes.empty());
    EXPECT_EQ(minimal.maxFileSizeBytes, 0u);
    EXPECT_EQ(minimal.uploadRatePerMinute, std::nullopt);
    EXPECT_EQ(minimal.lastFetchedTimestamp, 0);

    // The array form assigns values by position, in the order in which the object form writes its
    // keys. Values missing at the end are treated like left-out keys.
    const auto array = json::from_str<CutoffPolicy>(R"([5,"a","b",["2.1"],["ARAM"],7,30])");
    EXPECT_EQ(array.allowedMajorPatches, std::vector<std::string>{"2.1"});
    EXPECT_EQ(array.maxFileSizeBytes, 7u);
    EXPECT_EQ(array.uploadRatePerMinute, 30u);
    EXPECT_EQ(array.maxClaimedToons, std::nullopt);
}

TEST(PolicyJson, RejectsWhatBreaksTheRules) {
    // The four required fields without braces, so that a case can append one more field, including
    // a second windowSize.
    const std::string head = R"("windowSize":1,"activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[])";
    struct Case {
        std::string text;
        // Matching a part leaves the rest of the message free to change.
        std::string error;  // a part of the message
    };
    // Leaving out maxFileSizeBytes is allowed, but null is not, unlike for uploadRatePerMinute.
    // 5000000000 is beyond the 32-bit maximum of 4294967295. An array needs at least the four
    // required values and holds at most eleven, so three are too few and the twelfth, "extra", is
    // trailing.
    const std::vector<Case> cases = {
        {"{" + head + R"(,"maxFileSizeBytes":null})", "invalid type: null"},
        {R"({"windowSize":-1,"activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[]})", "-1"},
        {"{" + head + R"(,"maxClaimedToons":5000000000})", "5000000000"},
        {"{" + head + R"(,"uploadRatePerMinute":1.5})", "1.5"},
        {"{" + head + R"(,"windowSize":2})", "duplicate field `windowSize`"},
        {R"({"activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[]})", "missing field `windowSize`"},
        {R"({"windowSize":1,"activeMajorPatch":"a","minMajorPatch":"b"})", "missing field `allowedMajorPatches`"},
        {R"({"windowSize":"1","activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[]})", "invalid type"},
        {R"([1,"a","b"])", "invalid length"},
        {R"([1,"a","b",[],[],0,null,null,null,null,0,"extra"])", "trailing characters"},
        {R"("policy")", "struct CutoffPolicy"},
    };
    for (const auto& c : cases) {
        try {
            (void)json::from_str<CutoffPolicy>(c.text);
            // Reached only if parsing did not throw. ADD_FAILURE does not end the test, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const json::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what() << " for " << c.text;
        }
    }
}

}  // namespace
