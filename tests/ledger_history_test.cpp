// History pages, search, tabs, counters and the clean-up operations.

#include <time.h>

#include "ledger_fixture.hpp"

namespace {

using namespace ledger_test;

// ---------------------------------------------------------------------------------------------
// History, statistics and clean-up

TEST_F(LedgerFile, HistoryPagesAreNewestFirstAndBounded) {
    // Record i is dated kT0 plus i seconds, so newest first means descending index: the row at
    // offset n is r(599 - n). There are 600 rows so that a full page cannot hold them all.
    std::vector<ledger::BatchItem> items;
    for (int i = 0; i < 600; ++i) {
        items.push_back({rec("r" + std::to_string(i), "h" + std::to_string(i), UploadStatus::success("ok"),
                             kT0 + std::chrono::seconds(i)),
                         std::nullopt});
    }
    // Uids and hashes are all distinct, so no item merges with another and the batch reports all
    // 600.
    ASSERT_EQ(ledger_->record_batch(items).value(), 600u);

    struct Case {
        std::uint32_t offset;
        std::uint32_t limit;
        std::size_t items;
        std::string first;
    };
    // A limit of 0 is raised to 1 and a limit of 1000 is cut to 500. Offset 590 leaves only r9
    // down to r0, so 10 items answer a request for 20; offset 10 starts at r589. An offset past
    // the end gives an empty page, not an error.
    const std::vector<Case> cases = {
        {0, 0, 1, "r599"}, {0, 1000, 500, "r599"}, {590, 20, 10, "r9"}, {10, 5, 5, "r589"}, {700, 5, 0, ""},
    };
    for (const auto& c : cases) {
        model::HistoryQuery q;
        q.offset = c.offset;
        q.limit = c.limit;
        auto page = ledger_->history_page(q);
        ASSERT_TRUE(page.ok()) << page.error();
        // The total counts every match and not the page, so it stays 600 even at offset 700.
        EXPECT_EQ(page.value().total, 600u);
        ASSERT_EQ(page.value().items.size(), c.items) << c.offset << '+' << c.limit;
        // An empty name marks the case without items, where front() would be undefined.
        if (!c.first.empty()) {
            EXPECT_EQ(page.value().items.front().id, c.first);
        }
    }
}

TEST_F(LedgerFile, SearchTreatsWildcardsAsPlainText) {
    // Each row gets a hash made from its uid, so the rows stay apart. All of them carry the same
    // time, kT0.
    auto add = [&](std::string uid, std::string file_name, std::optional<std::string> map, std::optional<std::string> hero) {
        LedgerRecord r = rec(uid, "h-" + uid, UploadStatus::success("ok"));
        r.file_name = std::move(file_name);
        r.map_name = std::move(map);
        r.player_hero = std::move(hero);
        ASSERT_TRUE(record(r));
    };
    add("pct", "game 50% done.StormReplay", std::nullopt, std::nullopt);
    add("num", "game 500.StormReplay", std::nullopt, std::nullopt);
    add("under", "my_game.StormReplay", std::nullopt, std::nullopt);
    add("plain", "mygame.StormReplay", "Cursed Hollow", std::nullopt);
    add("slash", "back\\slash.StormReplay", std::nullopt, "Li-Ming");

    struct Case {
        std::optional<std::string> search;
        std::vector<std::string> ids;
    };
    // As LIKE patterns, "50%" would also find "game 500" and "_" would find every row; as plain
    // text each finds one. A lone backslash must work too, although it is a common escape
    // character. "CURSED" matches a map and "li-m" a hero, both regardless of case. Blank text
    // filters nothing, like no search at all. With equal times the row added last comes first,
    // which is why the full lists run backwards from the order of the add calls.
    const std::vector<Case> cases = {
        {"50%", {"pct"}},
        {"_", {"under"}},
        {"\\", {"slash"}},
        {"CURSED", {"plain"}},
        {"li-m", {"slash"}},
        {"   ", {"slash", "plain", "under", "num", "pct"}},
        {std::nullopt, {"slash", "plain", "under", "num", "pct"}},
        {"x' OR 1=1 --", {}},
    };
    for (const auto& c : cases) {
        model::HistoryQuery q;
        q.search = c.search;
        auto page = ledger_->history_page(q);
        ASSERT_TRUE(page.ok()) << page.error();
        std::vector<std::string> ids;
        for (const auto& item : page.value().items) ids.push_back(item.id);
        EXPECT_EQ(ids, c.ids) << c.search.value_or("<none>");
        // The total follows the search, so it equals the number of matches and not the five stored
        // rows.
        EXPECT_EQ(page.value().total, c.ids.size());
    }
}

TEST_F(LedgerFile, TabsAndCountersGroupStatusesAndIgnoreUnlistedRows) {
    const std::vector<std::pair<std::string, UploadStatus>> statuses = {
        {"queued", UploadStatus::queued("q")},     {"success", UploadStatus::success("s")},
        {"duplicate", UploadStatus::duplicate()},  {"skipped", UploadStatus::skipped(model::SkipReason::Brawl)},
        {"rejected", UploadStatus::rejected("r")}, {"forbidden", UploadStatus::forbidden("f")},
        {"rate_limited", UploadStatus::rate_limited("l")}, {"unauthorized", UploadStatus::unauthorized("u")},
        {"error", UploadStatus::error("e")},       {"unreadable", UploadStatus::unreadable("x")},
    };
    int n = 0;
    for (const auto& [uid, status] : statuses) {
        // Times rise by one second per row, from queued at kT0 + 1s to unreadable at kT0 + 10s.
        // The lists expected below therefore run in reverse of this table.
        ASSERT_TRUE(record(rec(uid, "h" + uid, status, kT0 + std::chrono::seconds(++n))));
    }
    // An unlisted success is stored although record gives false. It would show up in the Success
    // tab and in the counters if either forgot the listed flag.
    ASSERT_FALSE(record(rec("hidden", "h-hidden", UploadStatus::success("s"), kT0, false)));

    // A queued upload is shown under Success, and six different statuses share the Failed tab.
    const std::vector<std::pair<model::HistoryTab, std::vector<std::string>>> tabs = {
        {model::HistoryTab::Success, {"success", "queued"}},
        {model::HistoryTab::Duplicate, {"duplicate"}},
        {model::HistoryTab::Skipped, {"skipped"}},
        {model::HistoryTab::Failed, {"unreadable", "error", "unauthorized", "rate_limited", "forbidden", "rejected"}},
    };
    for (const auto& [tab, expected] : tabs) {
        model::HistoryQuery q;
        q.tab = tab;
        std::vector<std::string> ids;
        for (const auto& item : ledger_->history_page(q).value().items) ids.push_back(item.id);
        EXPECT_EQ(ids, expected) << static_cast<int>(tab);
    }
    // A query without a tab covers all the groups: ten rows, although eleven are stored.
    model::HistoryQuery all;
    EXPECT_EQ(ledger_->history_page(all).value().total, 10u);

    const auto s = ledger_->stats().value();
    // The figures are 10 rows in total, 2 successful (success and queued), 6 failed, and 1 each
    // for duplicate and skipped. The value of today is taken from the result itself and so is not
    // checked here; the start of the day has its own test.
    EXPECT_EQ(s, (model::UploadStats{10, 2, 6, 1, 1, s.today}));

    // Removes exactly what the Failed tab lists, which leaves 10 - 6 = 4 rows.
    EXPECT_EQ(ledger_->clear_failed().value(), 6u);
    EXPECT_EQ(ledger_->stats().value().total, 4u);
    ASSERT_TRUE(ledger_->clear_all().ok());
    EXPECT_EQ(rows(), 0);  // the unlisted row too
    EXPECT_EQ(ledger_->stats().value(), model::UploadStats{});
}

TEST_F(LedgerFile, HistoryEntriesCarryTheStoredDetails) {
    LedgerRecord full = rec("full", hex64('a'), UploadStatus::success("ok"), kT0 + 2s);
    full.game_type = "Storm League";
    full.major_patch = "2.55.4";
    full.fingerprint = "fp";
    full.game_length_secs = 900;
    full.player_hero = "Abathur";
    full.player_winner = true;
    full.batch_mode = true;
    ASSERT_TRUE(record(full));
    LedgerRecord mode_only = rec("mode", hex64('b'), UploadStatus::skipped(model::SkipReason::UnknownMode), kT0 + 1s);
    mode_only.game_type = "ARAM";
    ASSERT_TRUE(record(mode_only));
    // A record without a hash gives false here and does not reach the history: the total below is
    // 4, not 5.
    EXPECT_FALSE(record(rec("bare", std::nullopt, UploadStatus::error("e"), kT0)));
    LedgerRecord odd = rec("odd", hex64('c'), UploadStatus::duplicate(), kT0);
    ASSERT_TRUE(record(odd));
    // Written through the probe to plant a time text that cannot be parsed. The row also gets a
    // patch but no game type, for the check of game_result.
    probe_->exec("UPDATE replays SET updated_at = 'not a time', major_patch = '2.0' WHERE uid = 'odd'");
    // A row whose identifier is not a text cannot become an entry: it is left out but counted.
    ASSERT_TRUE(record(rec("blob", hex64('d'), UploadStatus::success("ok"), kT0 - 1s)));
    probe_->exec("UPDATE replays SET uid = X'00ff' WHERE uid = 'blob'");
    // Moved after the writes, so that a time filled in while reading (kT0 + 99s) differs from each
    // stored one, which lie between kT0 - 1s and kT0 + 2s.
    clock_->set(kT0 + 99s);

    const auto page = ledger_->history_page(model::HistoryQuery{}).value();
    EXPECT_EQ(page.total, 4u);
    const auto& items = page.items;
    // Fatal, because the checks below index into the items.
    ASSERT_EQ(items.size(), 3u);
    // "not a time" sorts above every RFC 3339 text and reads back as the current time.
    EXPECT_EQ(items[0].id, "odd");
    // A patch alone gives no result text. The game type is required and the patch optional: the
    // other two rows read "Storm League (2.55.4)" and "ARAM".
    EXPECT_EQ(items[0].game_result, std::nullopt);
    EXPECT_EQ(items[0].uploaded_at, kT0 + 99s);
    EXPECT_EQ(items[1].id, "full");
    EXPECT_EQ(items[1].game_result, "Storm League (2.55.4)");
    EXPECT_EQ(items[1].file_hash, hex64('a'));
    EXPECT_EQ(items[1].fingerprint, "fp");
    EXPECT_EQ(items[1].game_length_secs, 900u);
    EXPECT_EQ(items[1].player_hero, "Abathur");
    EXPECT_EQ(items[1].player_winner, true);
    EXPECT_TRUE(items[1].batch_mode);
    EXPECT_EQ(items[1].uploaded_at, kT0 + 2s);
    EXPECT_EQ(items[2].id, "mode");
    EXPECT_EQ(items[2].game_result, "ARAM");
    EXPECT_EQ(items[2].tarvix_status, UploadStatus::skipped(model::SkipReason::UnknownMode));
}

TEST(LedgerStats, TodayCountsSuccessesSinceLocalMidnight) {
    struct Case {
        const char* zone;
        const char* now;
        const char* before_midnight;  // a success just before the day began
        const char* after_midnight;   // and one just after
    };
    // Each case has one success on either side of the day's start. In Havana the later one,
    // 04:30Z, lies between the two midnights (04:00Z and 05:00Z), so starting the day at the
    // second would lose it. In São Paulo it falls exactly on the start, which shows that the
    // boundary itself belongs to the day.
    const std::vector<Case> cases = {
        // 00:30 in Berlin (UTC+2); midnight was 22:00Z.
        {"Europe/Berlin", "2024-05-01T22:30:00Z", "2024-05-01T21:59:00Z", "2024-05-01T22:01:00Z"},
        // Clocks go back from 01:00 to 00:00: midnight happens twice and the earlier one (04:00Z) counts.
        {"America/Havana", "2023-11-05T06:30:00Z", "2023-11-05T03:59:00Z", "2023-11-05T04:30:00Z"},
        // Clocks jump from 00:00 to 01:00: the day begins with its first existing time, 03:00Z.
        {"America/Sao_Paulo", "2018-11-04T05:00:00Z", "2018-11-04T02:59:00Z", "2018-11-04T03:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const test_support::ScopedEnv tz("TZ", c.zone);
        // The C library keeps the zone it last read, and localtime_r is not required to look at TZ
        // again. Without this call a case could be judged in the zone of the one before.
        tzset();
        auto clock = std::make_shared<runtime::ManualClock>(*util::parse_rfc3339(c.now));
        // A fresh ledger in memory for each zone keeps the rows of one case out of the counts of
        // the next.
        auto l = Ledger::open_in_memory(clock).value();
        ASSERT_TRUE(l->record(rec("before", "h1", UploadStatus::success("ok"), *util::parse_rfc3339(c.before_midnight)),
                              std::nullopt)
                        .ok());
        ASSERT_TRUE(l->record(rec("after", "h2", UploadStatus::success("ok"), *util::parse_rfc3339(c.after_midnight)),
                              std::nullopt)
                        .ok());
        // A duplicate dated now lies within the day but must raise neither counter, since both
        // count successes only.
        ASSERT_TRUE(l->record(rec("dup", "h3", UploadStatus::duplicate(), *util::parse_rfc3339(c.now)), std::nullopt).ok());
        const auto s = l->stats().value();
        EXPECT_EQ(s.successful, 2u);
        EXPECT_EQ(s.today, 1u);
    }
    // Needed after the loop: the last ScopedEnv has ended by then, and this makes the C library
    // read TZ again.
    tzset();  // the zone the process had before
}

TEST_F(LedgerFile, PurgesReleaseOnlyTheDecisionsOfTheirKind) {
    auto add = [&](std::string uid, UploadStatus status, std::optional<std::string> policy,
                   std::optional<std::uint32_t> parser, std::optional<std::string> skip_code = std::nullopt) {
        LedgerRecord r = rec(uid, "h-" + uid, std::move(status));
        r.policy_version = std::move(policy);
        r.parser_version = parser;
        r.skip_code = std::move(skip_code);
        // Every row gets a known file of its own, so the number of known files left at the end
        // must equal the number of rows left.
        ASSERT_TRUE(ledger_->record(r, known("k-" + uid)).ok());
    };
    using model::SkipReason;
    add("old-same", UploadStatus::skipped(SkipReason::OldPatch), "v2", std::nullopt);
    add("old-other", UploadStatus::skipped(SkipReason::OldPatch), "v1", std::nullopt);
    add("mode-null", UploadStatus::skipped(SkipReason::DisallowedMode), std::nullopt, std::nullopt);
    add("server-large", UploadStatus::skipped(SkipReason::ServerSkipped), std::nullopt, std::nullopt, "TOO_LARGE");
    add("brawl-old", UploadStatus::skipped(SkipReason::Brawl), "v1", 1);
    add("brawl-new", UploadStatus::skipped(SkipReason::Brawl), "v1", 5);
    add("bad-4", UploadStatus::unreadable("x"), std::nullopt, 4);
    add("bad-null", UploadStatus::unreadable("x"), std::nullopt, std::nullopt);
    add("bad-6", UploadStatus::unreadable("x"), std::nullopt, 6);
    add("winner-old", UploadStatus::skipped(SkipReason::NoWinner), std::nullopt, 2);
    add("fine", UploadStatus::success("ok"), std::nullopt, std::nullopt);

    // Releases old-other (judged under v1) and mode-null and server-large (no policy version).
    // old-same was judged under v2 and stays. The brawl rows also carry v1, but a brawl is not a
    // policy decision, so the version does not matter for them.
    EXPECT_EQ(ledger_->purge_policy_skips("v2").value().size(), 3u);
    // A second run with the same version finds nothing more to release.
    EXPECT_EQ(ledger_->purge_policy_skips("v2").value().size(), 0u);
    // Releases brawl-old (1), winner-old (2), bad-4 and bad-null, as a missing version counts as
    // older. Version 5 itself is current, so brawl-new stays, and so does bad-6. The rows fine and
    // old-same have no parser version either, but they are not parser decisions. Of 11 rows, 11 -
    // 3 - 4 = 4 remain.
    EXPECT_EQ(ledger_->purge_parser_decisions(5).value(), 4u);
    EXPECT_THAT(probe_->texts("SELECT uid FROM replays ORDER BY uid"),
                ElementsAre("bad-6", "brawl-new", "fine", "old-same"));
    // Deleted rows take their known files with them.
    EXPECT_EQ(known_rows(), 4);
}

TEST_F(LedgerFile, ClearAllIsOneTransaction) {
    ASSERT_TRUE(record(rec("a", hex64('a'), UploadStatus::success("ok")), known("k-a")));
    // The trigger is part of the database file and not of the probe's connection, so it also stops
    // the ledger's own deletes from replays.
    probe_->exec("CREATE TRIGGER keep BEFORE DELETE ON replays BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto failed = ledger_->clear_all();
    ASSERT_FALSE(failed.ok());
    // The text given to RAISE comes back unchanged as the error.
    EXPECT_EQ(failed.error(), "kept");
    // The known files were not deleted on their own: the file is still known as settled.
    EXPECT_EQ(known_rows(), 1);
    // Size and mtime repeat the defaults of known(), under which the file was recorded.
    EXPECT_EQ(ledger_->known_file_state("k-a", 1000, 1'700'000'000'000), KnownFileState::Settled);
    probe_->exec("DROP TRIGGER keep");
    // The import mark has to outlive the clean-up. If clear_all removed it, the legacy history
    // could be imported again into the emptied ledger.
    ASSERT_TRUE(ledger_->meta_set("json_import_done", "1").ok());
    ASSERT_TRUE(ledger_->clear_all().ok());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(known_rows(), 0);
    EXPECT_EQ(ledger_->meta_get("json_import_done").value(), "1");
}

}  // namespace
