// The retry schedule: the back-off table, due retries, claims and cancels, pending retries by
// path, and forgetting unreadable verdicts.

#include "ledger/path_key.hpp"
#include "ledger_fixture.hpp"

namespace {

using namespace ledger_test;

// ---------------------------------------------------------------------------------------------
// Retry schedule

TEST(LedgerRetry, DelayFollowsTheBackOffTable) {
    struct Case {
        std::uint32_t attempt;
        std::string uid;
        std::int64_t delay;
    };
    // The delay is a base that doubles with each attempt, is capped at 21600 seconds and is then
    // scaled by a jitter taken from the uid. For "abc", attempt 1 gives 120 * 0.95 = 114 and
    // attempt 8 gives 15360 * 0.95 = 14592. Attempt 9 would have a base of 30720, is cut to 21600
    // and gives 20520. Attempt 0 counts as attempt 1, and attempt 40 stays at the cap.
    const std::vector<Case> cases = {
        {0, "", 96},      {1, "", 96},       {2, "", 192},      {9, "", 17280},    {40, "", 17280},
        {1, "abc", 114},  {2, "abc", 228},   {9, "abc", 20520}, {8, "abc", 14592},
        // "a@" hashes to 255, the largest jitter (120 %): capped at 6 hours, not 25920.
        {9, "a@", 21600}, {1, "a@", 144},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ledger::retry_delay_secs(c.attempt, c.uid).count(), c.delay) << c.attempt << " '" << c.uid << "'";
    }
}

TEST_F(LedgerFile, DueRetriesClaimsAndCancels) {
    const auto now = std::chrono::sys_seconds{std::chrono::seconds{secs(kT0) + 10'000}};
    // The explicit retry_at replaces the computed back-off, so each row falls due at exactly the
    // second the test names.
    auto failing = [&](std::string uid, char h, std::int64_t due_at, std::string path) {
        LedgerRecord r = rec(uid, hex64(h), UploadStatus::error("x"));
        r.file_path = path;
        r.retry_at = std::chrono::sys_seconds{std::chrono::seconds{due_at}};
        EXPECT_TRUE(record(r));
    };
    failing("late", 'a', now.time_since_epoch().count(), "/r/late.StormReplay");
    failing("early", 'b', now.time_since_epoch().count() - 50, "/r/early.StormReplay");
    failing("future", 'c', now.time_since_epoch().count() + 1, "/r/future.StormReplay");
    failing("blank", 'd', now.time_since_epoch().count() - 10, "/r/blank.StormReplay");
    probe_->exec("UPDATE replays SET file_path = '' WHERE uid = 'blank'");
    ASSERT_TRUE(record(rec("done", hex64('e'), UploadStatus::success("ok"))));
    // A recorded success has no retry time, so one is put in by SQL to show that the status, and
    // not just the time, decides what is due.
    probe_->exec("UPDATE replays SET next_attempt_at = 1, file_path = '/r/done' WHERE uid = 'done'");

    auto due = ledger_->due_retries(now);
    ASSERT_TRUE(due.ok()) << due.error();
    const auto id = [&](std::string_view uid) { return column(uid, "id"); };
    // The earliest retry comes first although "late" was recorded before it. A retry due exactly
    // at now is included, one due a second later is not, and the row without a path is left out.
    EXPECT_THAT(due.value(), ElementsAre(ledger::DueRetry{id("early"), "/r/early.StormReplay"},
                                         ledger::DueRetry{id("late"), "/r/late.StormReplay"}));

    // A claim after the job answered backs the row off once; a second claim finds it not due.
    EXPECT_TRUE(ledger_->claim_due_retry(id("late"), now).value());
    EXPECT_EQ(column("late", "attempt_count"), 2);
    EXPECT_EQ(column("late", "next_attempt_at"),
              now.time_since_epoch().count() + ledger::retry_delay_secs(2, "late").count());
    EXPECT_FALSE(ledger_->claim_due_retry(id("late"), now).value());
    EXPECT_FALSE(ledger_->claim_due_retry(id("future"), now).value());
    EXPECT_FALSE(ledger_->claim_due_retry(id("done"), now).value());

    ASSERT_TRUE(ledger_->cancel_retry(id("early")).ok());
    // Cancelling clears the time but keeps the error status: the row stays a failure that no
    // longer comes up for retry.
    EXPECT_EQ(opt_column("early", "next_attempt_at"), std::nullopt);
    EXPECT_EQ(text_column("early", "status"), "error");
    EXPECT_FALSE(ledger_->claim_due_retry(id("early"), now).value());
    EXPECT_THAT(ledger_->due_retries(now).value(), IsEmpty());
}

TEST_F(LedgerFile, PendingRetryComparesStoredPathsThroughThePathKey) {
    const std::int64_t now = secs(kT0) + 1000;
    const auto at = [](std::int64_t s) { return std::chrono::sys_seconds{std::chrono::seconds{s}}; };
    auto failing = [&](std::string uid, char h, std::string path, std::int64_t next) {
        LedgerRecord r = rec(uid, hex64(h), UploadStatus::error("x"));
        r.file_path = path;
        r.retry_at = at(next);
        EXPECT_TRUE(record(r));
    };
    // The failing rows have no known_files entry, so the size and mtime of 1 in their cases play
    // no part; they are found by comparing their stored path in its normalised form.
    failing("ascii", 'a', "C:/Replays/A.StormReplay", now + 60);
    failing("accents", 'b', "C:/Répliques/ÄÖ.StormReplay", now + 60);
    failing("prefix", 'c', "//?/C:/Long/B.StormReplay", now + 60);
    failing("now", 'd', "C:/Replays/Now.StormReplay", now);
    ASSERT_TRUE(record(rec("settled", hex64('e'), UploadStatus::success("ok")), known("c:\\replays\\s.stormreplay", 5, 6)));

    struct Case {
        std::string path;
        std::uint64_t size;
        std::uint64_t mtime;
        bool pending;
    };
    // A match comes either from a failing row with a later retry or from a known file whose size
    // and mtime both agree. At now itself a retry is no longer pending, which is the very moment
    // due_retries starts to return it.
    const std::vector<Case> cases = {
        {"C:/Replays/A.StormReplay", 1, 1, true},
        {"C:/Répliques/ÄÖ.StormReplay", 1, 1, true},
        {"\\\\?\\c:\\long\\b.stormreplay", 1, 1, true},
        {"C:/Replays/Now.StormReplay", 1, 1, false},  // only a retry strictly in the future counts
        {"C:/Replays/Other.StormReplay", 1, 1, false},
        {"C:/Replays/S.StormReplay", 5, 6, true},     // known and settled
        {"C:/Replays/S.StormReplay", 5, 7, false},    // changed on disk
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ledger_->has_pending_retry(ledger::path_key(c.path), c.size, c.mtime, at(now)), c.pending) << c.path;
    }
}

TEST_F(LedgerFile, ForgetUnreadableDeletesOnlyUnreadableRows) {
    ASSERT_TRUE(record(rec("bad", hex64('a'), UploadStatus::unreadable("x")), known("k-bad")));
    ASSERT_TRUE(record(rec("good", hex64('b'), UploadStatus::success("ok")), known("k-good")));
    EXPECT_FALSE(ledger_->forget_unreadable(hex64('b')).value());
    EXPECT_TRUE(ledger_->forget_unreadable(hex64('a')).value());
    EXPECT_FALSE(ledger_->forget_unreadable(hex64('a')).value());
    EXPECT_EQ(rows(), 1);
    // The entry left is that of the good row; nothing in known_files may go on answering for the
    // forgotten file.
    EXPECT_EQ(known_rows(), 1);
    EXPECT_EQ(ledger_->lookup(hex64('a'), std::nullopt), LedgerLookup::NotFound);
}

}  // namespace
