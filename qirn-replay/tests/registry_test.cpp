/*
 * Checks the lookup from a build number to its protocol record, first for the records built into
 * the library, then for a ProtocolRegistry made from documents passed in. Both answer with the
 * greatest build not above the one asked for, and with null below the oldest. The embedded tests
 * compare addresses as well as content, because equal lookups must return one shared record. The
 * document tests feed minimal_document texts through from_documents and pin down which build
 * number decides the lookup, the record and the error text.
 */
#include "qirn_replay/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace qirn_replay {
namespace {

// Every typeid in the text is 0 and the type list has exactly one entry, so each of them points at
// an existing type. The tracker argument is spliced in as raw JSON and has to be a complete array.
std::string minimal_document(std::uint32_t build, const std::string& tracker = "[]") {
    return "{\"build\":" + std::to_string(build) +
           ",\"typeinfos\":[{\"t\":\"int\",\"d\":[0,7]}],\"replay_header_typeid\":0,\"game_details_typeid\":0,"
           "\"replay_initdata_typeid\":0,\"game_eventid_typeid\":0,\"message_eventid_typeid\":0,"
           "\"tracker_eventid_typeid\":0,\"svaruint32_typeid\":0,\"replay_userid_typeid\":0,"
           "\"game_event_types\":[],\"message_event_types\":[],\"tracker_event_types\":" +
           tracker + "}";
}

TEST(EmbeddedRegistry, FindsTheGreatestBuildNotAboveTheRequest) {
    // Pairs of requested and expected build. 30413 sits one below 30414 and must fall back to
    // 29406, while UINT32_MAX shows that a request has no upper bound.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {29406, 29406}, {29407, 29406}, {30413, 29406}, {30414, 30414}, {52100, 52008},
        {96477, 96477}, {96478, 96477}, {UINT32_MAX, 96477},
    };
    for (const auto& [asked, found] : cases) {
        const ProtocolData* p = protocol_for_build(asked);
        ASSERT_NE(p, nullptr) << asked;
        EXPECT_EQ(p->build, found) << asked;
        EXPECT_EQ(p, protocol_for_build(found)) << asked << ": one shared record per build";
    }
    for (const std::uint32_t too_old : {0U, 1U, 29405U}) EXPECT_EQ(protocol_for_build(too_old), nullptr) << too_old;
}

TEST(EmbeddedRegistry, HoldsTheKnownBuilds) {
    const std::vector<std::uint32_t> builds = embedded_builds();
    // ASSERT rather than EXPECT, since stepping 8 entries from either end below needs a list at
    // least that long.
    ASSERT_EQ(builds.size(), 390U);
    EXPECT_TRUE(std::is_sorted(builds.begin(), builds.end()));
    // Sorting alone lets equal neighbours pass; with this check the builds are strictly ascending.
    EXPECT_EQ(std::adjacent_find(builds.begin(), builds.end()), builds.end());
    EXPECT_THAT(std::vector<std::uint32_t>(builds.begin(), builds.begin() + 8),
                testing::ElementsAre(29406, 30414, 30509, 30829, 30948, 31090, 31360, 31566));
    EXPECT_THAT(std::vector<std::uint32_t>(builds.end() - 8, builds.end()),
                testing::ElementsAre(95817, 95918, 96119, 96172, 96216, 96370, 96443, 96477));

    const ProtocolData& oldest = *protocol_for_build(29406);
    EXPECT_EQ(oldest.typeinfos.size(), 193U);
    EXPECT_EQ(oldest.game_event_types.size(), 92U);
    EXPECT_EQ(oldest.message_event_types.size(), 5U);
    EXPECT_EQ(oldest.tracker_event_types.size(), 10U);
    const ProtocolData& newest = *protocol_for_build(96477);
    EXPECT_EQ(newest.typeinfos.size(), 213U);
    EXPECT_EQ(newest.game_event_types.size(), 72U);
    EXPECT_EQ(newest.message_event_types.size(), 6U);
    ASSERT_EQ(newest.tracker_event_types.size(), 15U);
    EXPECT_EQ(newest.tracker_event_types.front().name, "NNet.Replay.Tracker.SUnitBornEvent");
    // A later build can list fewer event types than an earlier one.
    EXPECT_EQ(protocol_for_build(51978)->tracker_event_types.size(), 15U);
    EXPECT_EQ(protocol_for_build(52100)->tracker_event_types.size(), 12U);
    // The header's typeid moves from 17 to 18 between these two builds, so it has to come from the
    // record and can't be a constant.
    EXPECT_EQ(protocol_for_build(31090)->replay_header_typeid, 17U);
    EXPECT_EQ(protocol_for_build(31360)->replay_header_typeid, 18U);
}

// The build embeds each distinct text once; every record must still be exactly what reading that
// build's own file gives.
TEST(EmbeddedRegistry, YieldsTheRecordsOfTheDocumentFiles) {
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> files;
    for (const auto& entry : std::filesystem::directory_iterator(QIRN_PROTOCOL_DIR)) {
        const std::string stem = entry.path().stem().string();
        std::uint32_t build = 0;
        // from_chars stops at the first non-digit and still reports success, so a stem such as
        // 123x is caught only by comparing res.ptr with the end.
        const auto res = std::from_chars(stem.data(), stem.data() + stem.size(), build);
        if (entry.path().extension() == ".json" && res.ec == std::errc() && res.ptr == stem.data() + stem.size()) {
            files.emplace_back(build, entry.path());
        }
    }
    // Directory order is unspecified, while embedded_builds() is ascending, so the comparison
    // below needs this sort.
    std::sort(files.begin(), files.end());
    std::vector<std::uint32_t> file_builds;
    for (const auto& f : files) file_builds.push_back(f.first);
    ASSERT_EQ(embedded_builds(), file_builds);

    std::set<const TypeTable*> tables;
    for (const auto& [build, path] : files) {
        // Binary mode keeps line endings as stored; the text is compared byte for byte.
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(embedded_document(build), text) << build;
        const ProtocolData* embedded = protocol_for_build(build);
        ASSERT_NE(embedded, nullptr) << build;
        EXPECT_TRUE(*embedded == parse_protocol_json(text)) << build;
        // Collects addresses, so builds with equal types count once only if they were given the
        // same table object.
        tables.insert(type_table(*embedded).get());
    }
    // Builds with the same types share one decoding table.
    EXPECT_EQ(tables.size(), 32U);
    EXPECT_EQ(embedded_document(29405), std::nullopt);
}

TEST(EmbeddedRegistry, ConcurrentFirstLookupsGetTheSameRecord) {
    const ProtocolData* seen[4] = {};
    {
        // The jthreads join when this scope closes, so every slot is written before the checks
        // read it. Each thread has its own slot and needs no lock.
        std::vector<std::jthread> threads;
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = protocol_for_build(60000); });
    }
    ASSERT_NE(seen[0], nullptr);
    for (const ProtocolData* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(EmbeddedRegistry, SharesDecodingTablesOnlyForItsOwnRecords) {
    const ProtocolData& newest = *protocol_for_build(UINT32_MAX);
    EXPECT_EQ(type_table(newest), type_table(*protocol_for_build(96443)));
    EXPECT_EQ(type_table(newest)->types(), newest.typeinfos);

    const ProtocolData copy = newest;  // same content, not an embedded record
    const auto own = type_table(copy);
    // Equal content is not enough to get the shared table: the copy lives at another address and
    // receives its own.
    EXPECT_NE(own, type_table(newest));
    EXPECT_EQ(own->types(), newest.typeinfos);
    EXPECT_EQ(clone_type_infos(newest), newest.typeinfos);
}

TEST(ProtocolRegistry, LooksUpAndRejectsLikeTheEmbeddedOne) {
    const std::vector<ProtocolDocument> docs = {{10, minimal_document(10)}, {20, minimal_document(20)}};
    const ProtocolRegistry registry = ProtocolRegistry::from_documents(docs);
    EXPECT_EQ(registry.size(), 2U);
    EXPECT_EQ(registry.for_build(9), nullptr);
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{10, 10}, {15, 10}, {20, 20}, {UINT32_MAX, 20}};
    for (const auto& [asked, found] : cases) {
        ASSERT_NE(registry.for_build(asked), nullptr);
        EXPECT_EQ(registry.for_build(asked)->build, found);
    }
    ASSERT_NE(registry.type_table(*registry.for_build(10)), nullptr);
    // A record from elsewhere gives null here, whereas the free type_table() in the test above
    // makes a table for one.
    EXPECT_EQ(registry.type_table(*protocol_for_build(96477)), nullptr);

    // A record keeps the document's own "build"; the filing build only decides the lookup.
    const std::vector<ProtocolDocument> misfiled = {{7, minimal_document(8)}};
    const ProtocolRegistry other = ProtocolRegistry::from_documents(misfiled);
    ASSERT_NE(other.for_build(7), nullptr);
    EXPECT_EQ(other.for_build(7)->build, 8U);
    EXPECT_EQ(other.for_build(6), nullptr);
    EXPECT_NE(other.type_table(*other.for_build(7)), nullptr);

    // The filing build, not the document's own "build", names the faulty document.
    const std::vector<ProtocolDocument> faulty = {
        {5, minimal_document(5)}, {7, "{\"build\":7}"}, {30, "not json"}};
    try {
        (void)ProtocolRegistry::from_documents(faulty);
        ADD_FAILURE() << "a rejected document was accepted";
    } catch (const ProtocolDataError& e) {
        // Build 5 is well formed and build 7 is the first to fail, so 30 is not the one named.
        // Column 11 is the closing brace of the 11-character text.
        EXPECT_STREQ(e.what(), "invalid protocol data for build 7: missing field `typeinfos` at line 1 column 11");
    }
}

}  // namespace
}  // namespace qirn_replay
