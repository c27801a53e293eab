// The ledger on real database files in a temporary folder: schema and migrations, the merge rules
// of recorded outcomes, dedupe lookups, path keys and crash safety of a batch write.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ledger/path_key.hpp"
#include "ledger/schema.hpp"
#include "ledger_fixture.hpp"
#include "replay_parser/maps.hpp"

namespace {

using namespace ledger_test;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------------------------
// Schema and migrations

/// A database as an older program left it: the migrations up to `version` and one row.
void build_old_database(const fs::path& path, std::int64_t version) {
    auto c = ledger::sqlite::Connection::open(path.string());
    for (const auto& m : ledger::schema::migrations()) {
        // Stopping at the first later version relies on migrations() being sorted by ascending
        // version.
        if (m.version > version) break;
        c->exec(m.sql);
    }
    // The migration SQL is run directly here, so the version has to be stamped by hand; it is what
    // tells the ledger which steps are still to be run.
    c->exec("PRAGMA user_version = " + std::to_string(version));
    // The statement names just columns that exist from version 1 on, so it works for each version
    // built here, and columns added later take their defaults.
    c->exec(
        "INSERT INTO replays (uid, file_hash, file_name, status, updated_at) "
        "VALUES ('old', 'h-old', 'old.StormReplay', 'success', '2023-01-01T00:00:00.000Z')");
}

TEST(LedgerSchema, NewFileInMissingFolderIsCreatedAtTheCurrentVersion) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so opening the ledger has to create the whole chain of
    // folders.
    const fs::path path = dir.path() / "a" / "b" / "ledger.sqlite3";
    LogCapture log;
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    EXPECT_THAT(log.messages("tarvix_uploader_lib::ledger::schema"),
                ElementsAre("Ledger schema migrated to v1", "Ledger schema migrated to v2",
                            "Ledger schema migrated to v3"));
    Probe p(path);
    EXPECT_EQ(p.integer("PRAGMA user_version"), 3);
    // WAL mode is stored in the database file, which is why a separate connection can see that the
    // ledger switched it on.
    EXPECT_EQ(p.text("PRAGMA journal_mode"), "wal");
    EXPECT_THAT(p.texts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                ElementsAre("known_files", "meta", "replays"));
    // SQLite's automatic indexes for primary keys and unique constraints have a NULL sql column;
    // the filter leaves just the indexes the schema creates by name.
    EXPECT_THAT(p.texts("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
                ElementsAre("ix_known_files_replay", "ix_replays_fp", "ix_replays_list", "ix_replays_next_attempt",
                            "ix_replays_status"));
    EXPECT_EQ(l->counts().value(), (ledger::LedgerCounts{0, 0, 0}));

    EXPECT_EQ(l->meta_get("missing").value(), std::nullopt);
    ASSERT_TRUE(l->meta_set("k", "one").ok());
    ASSERT_TRUE(l->meta_set("k", "two").ok());
    EXPECT_EQ(l->meta_get("k").value(), "two");
    // An empty text is stored as such, never as NULL.
    ASSERT_TRUE(l->meta_set("empty", std::string_view{}).ok());
    // A default string_view has a null data pointer, and sqlite3_bind_text binds a null pointer as
    // NULL. Reading back an empty string rather than nullopt shows that this case is handled.
    EXPECT_EQ(l->meta_get("empty").value(), "");
    // The second meta_set replaced the value in place instead of adding a second row for the key.
    EXPECT_EQ(p.integer("SELECT COUNT(*) FROM meta WHERE key = 'k'"), 1);
}

TEST(LedgerSchema, OlderFilesAreMigratedWithOneLogLinePerStep) {
    struct Case {
        std::int64_t from;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {1, {"Ledger schema migrated to v2", "Ledger schema migrated to v3"}},
        {2, {"Ledger schema migrated to v3"}},
        {3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        TempDir dir;
        const fs::path path = dir.path() / "ledger.sqlite3";
        build_old_database(path, c.from);
        // The capture starts after the old file is built, so the messages compared below come from
        // this one open.
        LogCapture log;
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        EXPECT_EQ(log.messages("tarvix_uploader_lib::ledger::schema"), c.logged);
        Probe p(path);
        EXPECT_EQ(p.integer("PRAGMA user_version"), 3);
        // The old row was inserted without these columns. The migrated schema has to give it zero
        // attempts and leave the rest NULL, so that it is neither scheduled for a retry nor shown
        // with invented game details.
        EXPECT_EQ(p.integer("SELECT attempt_count FROM replays WHERE uid = 'old'"), 0);
        EXPECT_EQ(p.opt_integer("SELECT next_attempt_at FROM replays WHERE uid = 'old'"), std::nullopt);
        EXPECT_EQ(p.opt_integer("SELECT game_length_secs FROM replays WHERE uid = 'old'"), std::nullopt);
        EXPECT_EQ(p.opt_integer("SELECT player_winner FROM replays WHERE uid = 'old'"), std::nullopt);
        // The old row is still found by the dedupe lookup after the migration.
        EXPECT_EQ(l->lookup("h-old", std::nullopt), LedgerLookup::Settled);
    }
}

TEST(LedgerSchema, LaterVersionIsLeftAloneAndAFailedStepStaysUncommitted) {
    {
        TempDir dir;
        const fs::path path = dir.path() / "ledger.sqlite3";
        build_old_database(path, 3);
        // The tables have the version 3 layout and just the number is raised, which stands for a
        // file written by a newer program. It must open without a migration and keep its number;
        // lowering it to 3 would make that program repeat its own steps.
        Probe(path).exec("PRAGMA user_version = 7");
        LogCapture log;
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        EXPECT_THAT(log.messages("tarvix_uploader_lib::ledger::schema"), IsEmpty());
        EXPECT_EQ(Probe(path).integer("PRAGMA user_version"), 7);
    }
    {
        TempDir dir;
        const fs::path path = dir.path() / "ledger.sqlite3";
        build_old_database(path, 1);
        // Step 2 adds skip_code itself, so having the column already makes that step fail on a
        // duplicate after some of its statements have run.
        Probe(path).exec("ALTER TABLE replays ADD COLUMN skip_code TEXT");
        auto opened = Ledger::open(path);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "ledger migration v2 failed: duplicate column name: skip_code");
        Probe p(path);
        // The version number belongs to the same transaction as the step. Had it moved to 2, the
        // next open would skip a step whose columns are not there.
        EXPECT_EQ(p.integer("PRAGMA user_version"), 1);
        // The first statements of the failed step were rolled back with it.
        EXPECT_EQ(p.integer("SELECT COUNT(*) FROM pragma_table_info('replays') WHERE name = 'next_attempt_at'"), 0);
    }
}

TEST(LedgerSchema, ANewLedgerAndItsJournalAreTheUsersAlone) {
    TempDir dir;
    const fs::path path = dir.path() / "ledger.sqlite3";
    // The ledger stays open during the checks because SQLite removes the -wal and -shm files when
    // the last connection closes cleanly.
    auto ledger = open_ledger(path);
    ASSERT_TRUE(ledger);
    auto mode_of = [](const fs::path& p) {
        // lstat looks at the entry itself and does not follow a symbolic link, so the mode checked
        // is that of the file at this path.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits and keeps the permission bits, so that the result can
        // be compared with 0600.
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode_of(path), 0600u);
    for (const char* journal : {"-wal", "-shm"}) {
        const fs::path file = path.string() + journal;
        // Whether a journal file exists at this point is up to SQLite, so its mode is checked if
        // it is there and its absence is no failure.
        if (fs::exists(file)) EXPECT_EQ(mode_of(file), 0600u) << file;
    }
}

TEST(LedgerSchema, OpenFailuresReturnTheirErrorText) {
    TempDir dir;
    test_support::write_file(dir.path() / "plain-file", "x");
    // 4096 bytes without the SQLite header give a file that is long enough to be read as a
    // database page but is rejected as not being one.
    test_support::write_file(dir.path() / "garbage.sqlite3", std::string(4096, 'g'));
    struct Case {
        fs::path path;
        std::string error;  // empty: any non-empty text
    };
    const std::vector<Case> cases = {
        {dir.path() / "plain-file" / "sub" / "ledger.sqlite3", ""},  // the folder cannot be made
        {dir.path(), ""},                                             // a folder is no database
        {dir.path() / "garbage.sqlite3", "file is not a database"},
    };
    for (const auto& c : cases) {
        auto opened = Ledger::open(c.path);
        ASSERT_FALSE(opened.ok()) << c.path;
        if (c.error.empty()) {
            EXPECT_FALSE(opened.error().empty()) << c.path;
        } else {
            EXPECT_EQ(opened.error(), c.error);
        }
    }
}

// A file that is no readable ledger is kept aside under the name a broken settings file gets, and
// a new ledger takes its place; one that fails for another reason is left where it is.
TEST(LedgerSchema, UnreadableFileIsSetAsideAndReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool set_aside;
    };
    const std::vector<Case> cases = {
        {"garbage", [](const fs::path& p) { test_support::write_file(p, std::string(4096, 'g')); }, true},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, true},
        {"a damaged database",
         [](const fs::path& p) {
             build_old_database(p, 3);
             // Keep the header, wreck the schema page.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // An SQLite file starts with a 100-byte header. Writing 3000 bytes from offset 100
             // destroys bytes 100 to 3099, within the first page, while the file is still
             // recognised as a database. Opening the stream for both reading and writing keeps the
             // existing content instead of truncating it.
             f.seekp(100);
             f << std::string(3000, '\xFF');
         },
         true},
        {"a ledger with noise after its first page",
         [](const fs::path& p) {
             build_old_database(p, 3);
             // Its first page (header and table list) reads fine: only the quick check sees it.
             test_support::overwrite_with_noise_after(p, 4096);
         },
         true},
        {"a good ledger", [](const fs::path& p) { build_old_database(p, 3); }, false},
        {"nothing yet", [](const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "ledger.sqlite3";
        c.make(path);
        std::string before;
        // The bytes are read before the ledger is opened, since opening may change or move the
        // file. For a folder or a missing file the text stays empty, and the comparison further
        // down is skipped.
        if (fs::is_regular_file(path)) before = test_support::read_file(path);
        auto opened = Ledger::open_replacing_unreadable(path);
        ASSERT_TRUE(opened.ok()) << opened.error();
        ASSERT_TRUE(opened.value().ledger);
        EXPECT_EQ(opened.value().set_aside.has_value(), c.set_aside);
        if (!c.set_aside) continue;
        const fs::path aside = *opened.value().set_aside;
        // The file is kept in its own folder, next to the ledger that replaces it, where a user
        // would look for it.
        EXPECT_EQ(aside.parent_path(), dir.path());
        EXPECT_THAT(aside.filename().string(), MatchesRegex("ledger\\.sqlite3\\.broken-[0-9a-f]{8}"));
        EXPECT_FALSE(opened.value().unreadable_reason.empty());
        if (!before.empty()) {
            // Setting aside must preserve the file byte for byte, so that whatever can still be
            // rescued from it is not lost.
            EXPECT_EQ(test_support::read_file(aside), before);
        }
        // The new ledger is a real file that keeps what is written to it.
        ASSERT_TRUE(opened.value().ledger->record(rec("u", hex64('a'), UploadStatus::success("ok")), std::nullopt).ok());
        // Letting go of the first ledger before the second open makes the row come from the file
        // on disk and not from a connection that is still open.
        opened.value().ledger.reset();
        auto again = Ledger::open_replacing_unreadable(path);
        ASSERT_TRUE(again.ok());
        // The replacement passes the same checks as any other file: a second open accepts it and
        // does not set it aside again.
        EXPECT_FALSE(again.value().set_aside);
        EXPECT_EQ(again.value().ledger->counts().value().rows, 1);
    }
}

/// Damages the pages after the first of the ledger's file while it is open, and makes its
/// connection read them again from the disk, as it does for pages it no longer holds in memory.
void damage_open_ledger(const Ledger& ledger, const fs::path& path) {
    // The checkpoint must come before the damage. It copies all pages from the WAL into the main
    // file and empties the WAL; otherwise later reads could find good pages in the WAL, or a later
    // checkpoint could write them over the noise.
    ledger.with_connection([](ledger::sqlite::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    test_support::overwrite_with_noise_after(path, 4096);
    // Without this the connection could go on using good pages from its cache, and the damage
    // would not be met at a predictable moment.
    ledger.with_connection([](ledger::sqlite::Connection& c) { sqlite3_db_release_memory(c.handle()); });
}

// Damage that SQLite reports only later in the run: the operation that meets it fails, and the
// file is set aside and a new ledger made before any other operation runs on the connection,
// whichever thread asks. Once per run: damage met again is an error and nothing more.
TEST(LedgerSchema, DamageFoundDuringTheRunIsSetAsideOnceAndANewLedgerTakesOver) {
    TempDir dir;
    const fs::path path = dir.path() / "ledger.sqlite3";
    auto opened = Ledger::open_replacing_unreadable(path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::shared_ptr<Ledger> ledger = opened.value().ledger;
    // The rows and their known files give the old ledger content in pages after the first, and
    // they allow the checks below to tell the old file from the new one.
    for (int i = 0; i < 20; ++i) {
        const std::string uid = "old-" + std::to_string(i);
        ASSERT_TRUE(ledger->record(rec(uid, uid, UploadStatus::success("ok")), known("k-" + uid)).ok());
    }
    damage_open_ledger(*ledger, path);
    // Taken after the damage and before the writers start, this is what the set-aside copy has to
    // match exactly.
    const std::string damaged = test_support::read_file(path);

    LogCapture log;
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string uid = "new-" + std::to_string(t) + "-" + std::to_string(i);
                auto written = ledger->record(rec(uid, uid, UploadStatus::success("ok")), known("k-" + uid));
                if (!written.ok()) {
                    // The ledger handles its own locking, but the vector of errors belongs to the
                    // test and is shared by the threads.
                    std::lock_guard lock(errors_mutex);
                    errors.push_back(written.error());
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    // Only the write that met the damage was lost; every other one is in the new file.
    EXPECT_THAT(errors, ElementsAre(HasSubstr("database disk image is malformed")));
    const auto aside = test_support::set_aside_copies(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_support::read_file(aside[0]), damaged);
    // 4 threads with 10 writes each make 40, less the one that failed: 39 rows, 39 listed games
    // and 39 known files. A writer that went on using the old file, or a second replacement, would
    // lower these numbers.
    EXPECT_EQ(ledger->counts().value(), (ledger::LedgerCounts{kThreads * kEach - 1, kThreads * kEach - 1,
                                                              kThreads * kEach - 1}));
    // Opening the path afresh shows that the rows are in the file under the original name, and not
    // in a renamed file that the ledger's connection still holds open.
    EXPECT_EQ(Probe(path).integer("SELECT COUNT(*) FROM replays"), kThreads * kEach - 1);
    EXPECT_EQ(ledger->lookup("old-0", std::nullopt), LedgerLookup::NotFound);
    // The lost write is the first one to run after the damage, and so some thread's write with i =
    // 0. "new-0-1" is a second write and must be there whichever thread came first.
    EXPECT_EQ(ledger->lookup("new-0-1", std::nullopt), LedgerLookup::Settled);
    EXPECT_THAT(log.messages("tarvix_uploader_lib::ledger"),
                ElementsAre(MatchesRegex("Ledger .*ledger\\.sqlite3 is damaged \\(database disk image is "
                                         "malformed\\); kept it as .*ledger\\.sqlite3\\.broken-[0-9a-f]{8} and "
                                         "started a new ledger")));

    // The new file damaged too: its operations fail, and it stays where it is.
    damage_open_ledger(*ledger, path);
    // Two writes are tried because a ledger that replaced its file again would fail the first and
    // accept the second.
    EXPECT_FALSE(ledger->record(rec("late", "late", UploadStatus::success("ok")), std::nullopt).ok());
    EXPECT_FALSE(ledger->record(rec("later", "later", UploadStatus::success("ok")), std::nullopt).ok());
    EXPECT_EQ(test_support::set_aside_copies(path).size(), 1u);
    // The count is still that of the first replacement: the later failures reach the caller as
    // errors and add no message to the log.
    EXPECT_EQ(log.messages("tarvix_uploader_lib::ledger").size(), 1u);
}

TEST(LedgerSchema, OtherOpenFailuresAreNotSetAside) {
    TempDir dir;
    test_support::write_file(dir.path() / "plain-file", "x");
    // The parent is a regular file, so the failure says nothing about the state of a ledger, and
    // moving things aside could not cure it.
    const fs::path path = dir.path() / "plain-file" / "ledger.sqlite3";  // its folder cannot be made
    auto opened = Ledger::open_replacing_unreadable(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().empty());
    EXPECT_EQ(test_support::read_file(dir.path() / "plain-file"), "x");
}

TEST(LedgerSchema, InMemoryLedgersAreIndependent) {
    auto a = Ledger::open_in_memory();
    auto b = Ledger::open_in_memory();
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.value()->record(rec("u", hex64('a'), UploadStatus::success("ok")), std::nullopt).ok());
    // The row count differs between the two, so each call gets a private database and not one
    // shared under a common in-memory name.
    EXPECT_EQ(a.value()->counts().value().rows, 1);
    EXPECT_EQ(b.value()->counts().value().rows, 0);
}

// ---------------------------------------------------------------------------------------------
// Recording outcomes
TEST_F(LedgerFile, OutcomesThatWriteNothing) {
    EXPECT_FALSE(record(rec("f", hex64('a'), UploadStatus::in_flight()), known("k")));
    EXPECT_FALSE(record(rec("e", std::string(), UploadStatus::success("ok"))));
    LedgerRecord no_keys = rec("n", std::nullopt, UploadStatus::success("ok"));
    no_keys.fingerprint = "";
    EXPECT_FALSE(record(no_keys));
    // A false result alone would not prove this, because record also returns false for rows that
    // are stored but not newly listed. The counts show that neither table was touched, even for
    // the in-flight record that came with a known file.
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(known_rows(), 0);
}

TEST_F(LedgerFile, SettledAndRetryableFirstRecords) {
    EXPECT_TRUE(record(rec("s", hex64('a'), UploadStatus::success("ok")), known("c:\\r\\s.stormreplay")));
    EXPECT_EQ(column("s", "attempt_count"), 0);
    EXPECT_EQ(opt_column("s", "next_attempt_at"), std::nullopt);
    // A known file points to the replay row that settles it, so a later check of the path can
    // reach the status of that row.
    EXPECT_EQ(probe_->integer("SELECT replay_id FROM known_files WHERE path_key = 'c:\\r\\s.stormreplay'"),
              probe_->integer("SELECT id FROM replays WHERE uid = 's'"));
    // The file path falls back to the known file's key.
    EXPECT_EQ(text_column("s", "file_path"), "c:\\r\\s.stormreplay");

    // A failure is scheduled from the record's own time and never enters known_files.
    EXPECT_TRUE(record(rec("e", hex64('b'), UploadStatus::error("boom")), known("c:\\r\\e.stormreplay")));
    EXPECT_EQ(column("e", "attempt_count"), 1);
    // The first base is 120 seconds and the jitter runs from 80 % to 120 %, which gives the range
    // of 96 to 144 checked below. The exact value depends on the uid alone and can be repeated.
    const auto first_delay = column("e", "next_attempt_at") - secs(kT0);
    EXPECT_EQ(first_delay, ledger::retry_delay_secs(1, "e").count());
    EXPECT_GE(first_delay, 96);
    EXPECT_LE(first_delay, 144);
    // The one entry is that of the settled file; a failed file must not become known, or it would
    // be passed over instead of being retried.
    EXPECT_EQ(known_rows(), 1);

    // The same file fails again: the count grows and the base doubles.
    const auto t1 = kT0 + 500s;
    // The hash finds the existing row, which is already listed, so the call updates it and returns
    // false. The next time is counted from t1, the time of this failure, and not from the first
    // one.
    EXPECT_FALSE(record(rec("e", hex64('b'), UploadStatus::rate_limited("slow"), t1)));
    EXPECT_EQ(column("e", "attempt_count"), 2);
    EXPECT_EQ(column("e", "next_attempt_at") - secs(t1), ledger::retry_delay_secs(2, "e").count());
    EXPECT_EQ(text_column("e", "status"), "rate_limited");

    // An explicit retry time wins over the back-off.
    LedgerRecord quota = rec("e", hex64('b'), UploadStatus::rate_limited("quota"), t1);
    quota.retry_at = std::chrono::sys_seconds{std::chrono::seconds{1'800'000'000}};
    EXPECT_FALSE(record(quota));
    EXPECT_EQ(column("e", "next_attempt_at"), 1'800'000'000);
    // The explicit time replaces just the computed delay. The attempt still counts, so a later
    // failure without a time of its own backs off from attempt 3 onwards.
    EXPECT_EQ(column("e", "attempt_count"), 3);

    // Then it succeeds: the schedule is cleared and the file becomes known.
    EXPECT_FALSE(record(rec("e", hex64('b'), UploadStatus::success("done"), t1 + 60s), known("c:\\r\\e.stormreplay")));
    // The count returns to zero together with the schedule, so nothing of the earlier failures is
    // left on the settled row.
    EXPECT_EQ(column("e", "attempt_count"), 0);
    EXPECT_EQ(opt_column("e", "next_attempt_at"), std::nullopt);
    EXPECT_EQ(known_rows(), 2);
}

TEST_F(LedgerFile, SettledRowsOnlyTakeWhatTheyLackUnlessANewFinalOutcomeArrives) {
    LedgerRecord first = rec("s", hex64('a'), UploadStatus::success("uploaded"));
    first.player_hero = "Valla";
    ASSERT_TRUE(record(first));

    // The duplicate has another uid but the same hash, so it meets the row of "s". That row keeps
    // its uid, status, message and hero and takes the details it has no value for.
    LedgerRecord dup = rec("s2", hex64('a'), UploadStatus::duplicate(), kT0 + 10s);
    dup.fingerprint = "fp-1";
    dup.player_hero = "Muradin";
    dup.game_length_secs = 1200;
    dup.player_winner = false;
    dup.map_name = "Somewhere Else";
    EXPECT_FALSE(record(dup, known("c:\\dup.stormreplay")));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(text_column("s", "status"), "success");
    EXPECT_EQ(text_column("s", "message"), "uploaded");
    EXPECT_EQ(text_column("s", "player_hero"), "Valla");
    EXPECT_EQ(text_column("s", "fingerprint"), "fp-1");
    EXPECT_EQ(column("s", "game_length_secs"), 1200);
    // A lost game is stored as 0 and not as NULL: false is a known result and has to be told apart
    // from a missing one.
    EXPECT_EQ(column("s", "player_winner"), 0);
    // The map name is an exception to filling gaps: the settled row has none, and the duplicate's
    // name is still not taken over.
    EXPECT_EQ(text_column("s", "map_name"), std::nullopt);
    // The file is known now: the settled row answers for it.
    EXPECT_EQ(known_rows(), 1);

    // A retryable outcome never downgrades a final row.
    EXPECT_FALSE(record(rec("s", hex64('a'), UploadStatus::error("late failure"))));
    EXPECT_EQ(text_column("s", "status"), "success");

    // A final outcome other than a duplicate overwrites it.
    EXPECT_FALSE(record(rec("s", hex64('a'), UploadStatus::skipped(model::SkipReason::TooLarge))));
    EXPECT_EQ(text_column("s", "status"), "skipped");
    EXPECT_EQ(text_column("s", "skip_reason"), "too_large");
    // Status, skip reason and message are replaced together. Keeping "uploaded" would leave a
    // skipped row with the message of its earlier success.
    EXPECT_EQ(text_column("s", "message"), std::nullopt);
    EXPECT_EQ(text_column("s", "player_hero"), "Valla");  // kept by COALESCE
}

TEST_F(LedgerFile, ListingAndMatchingByGame) {
    // One game, two files: the first is listed, a skipped or duplicate second file is stored
    // unlisted, while a new success of the second file is listed.
    LedgerRecord a = rec("a", hex64('a'), UploadStatus::success("ok"));
    // All records of this test share this fingerprint while their hashes differ, so they count as
    // separate files of one game.
    a.fingerprint = "game";
    EXPECT_TRUE(record(a));
    LedgerRecord b = rec("b", hex64('b'), UploadStatus::skipped(model::SkipReason::Brawl));
    b.fingerprint = "game";
    EXPECT_FALSE(record(b));
    // The row exists and its hash can be found by later lookups, but listing it would show the
    // same game twice in the history.
    EXPECT_EQ(column("b", "listed"), 0);
    LedgerRecord c = rec("c", hex64('c'), UploadStatus::duplicate());
    c.fingerprint = "game";
    EXPECT_FALSE(record(c));
    EXPECT_EQ(column("c", "listed"), 0);
    LedgerRecord d = rec("d", hex64('d'), UploadStatus::success("ok"));
    d.fingerprint = "game";
    EXPECT_TRUE(record(d));

    // Without a hash a record only matches a hashless row of its game.
    LedgerRecord hashless = rec("h1", std::nullopt, UploadStatus::error("x"));
    hashless.fingerprint = "game";
    // The failure gets a row of its own. Matching by fingerprint alone would have hit one of the
    // four rows with hashes and mixed the outcomes of different files.
    EXPECT_TRUE(record(hashless));
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(text_column("a", "status"), "success");
    LedgerRecord hashless_again = rec("h2", std::nullopt, UploadStatus::unreadable("bad"));
    hashless_again.fingerprint = "game";
    EXPECT_FALSE(record(hashless_again));
    EXPECT_EQ(rows(), 5);
    // The row count stayed at 5 and the status is found under "h2", so the retryable row of "h1"
    // was overwritten along with its uid. A settled row keeps its uid when a duplicate meets it.
    EXPECT_EQ(text_column("h2", "status"), "unreadable");

    // An unlisted row becomes listed by a later listed outcome and reports it once.
    LedgerRecord scan = rec("x", hex64('e'), UploadStatus::success("ok"), kT0, false);
    // The last argument marks the record as unlisted. The row is written, but false is returned
    // because nothing new appears in the list.
    EXPECT_FALSE(record(scan));
    LedgerRecord again = rec("x", hex64('e'), UploadStatus::success("ok"));
    EXPECT_TRUE(record(again));
    // The row is listed by now, so recording the same outcome again must not announce it a second
    // time.
    EXPECT_FALSE(record(again));
}

TEST_F(LedgerFile, MapNamesAndOwnerDetailsAreNormalised) {
    LedgerRecord blank = rec("blank", hex64('a'), UploadStatus::success("ok"));
    blank.map_name = "   ";
    blank.player_hero = "  ";
    blank.game_length_secs = 0;
    ASSERT_TRUE(record(blank));
    // A blank map name is stored as it came, while a blank hero and a length of zero count as
    // unknown and become NULL.
    EXPECT_EQ(text_column("blank", "map_name"), "   ");
    EXPECT_EQ(text_column("blank", "player_hero"), std::nullopt);
    EXPECT_EQ(opt_column("blank", "game_length_secs"), std::nullopt);

    LedgerRecord padded = rec("padded", hex64('b'), UploadStatus::success("ok"));
    padded.map_name = "  Cursed Hollow ";
    padded.player_hero = " Jaina ";
    ASSERT_TRUE(record(padded));
    // The name is trimmed and then put into its canonical form, so spellings that differ in outer
    // spaces end up as one map.
    EXPECT_EQ(text_column("padded", "map_name"), replay_parser::canonical_map_name("Cursed Hollow"));
    EXPECT_EQ(text_column("padded", "player_hero"), "Jaina");
}

TEST_F(LedgerFile, KnownFileStates) {
    ASSERT_TRUE(record(rec("s", hex64('a'), UploadStatus::success("ok")), known("k-s", 10, 20)));
    LedgerRecord skipped = rec("k", hex64('b'), UploadStatus::skipped(model::SkipReason::OldPatch));
    // The key below is "k-k". The two agree once the stored path is normalised, and that marks
    // this file as the one the row was written for.
    skipped.file_path = "K-K";  // the path of the file the row was written for
    ASSERT_TRUE(record(skipped, known("k-k", 10, 20)));
    ASSERT_TRUE(record(rec("z", hex64('c'), UploadStatus::success("ok")), known("k-zero", 0, 20)));
    ASSERT_TRUE(record(rec("t", hex64('d'), UploadStatus::success("ok")), known("k-time", 10, 0)));
    // The entries are "k-s" and "k-k". A size or an mtime of zero cannot show later whether a file
    // has changed, so those two files get a replay row but no known_files entry.
    EXPECT_EQ(known_rows(), 2);
    // A copy of the skipped file was a duplicate when it was met, and stays one.
    ASSERT_FALSE(record(rec("copy", hex64('b'), UploadStatus::duplicate(), kT0, false), known("k-copy", 10, 20)));
    // Another file of a game the history shows: its own row is skipped, but unlisted.
    LedgerRecord other = rec("other", hex64('e'), UploadStatus::skipped(model::SkipReason::OldPatch), kT0, false);
    other.file_path = "k-other";
    ASSERT_FALSE(record(other, known("k-other", 10, 20)));

    struct Case {
        std::string key;
        std::uint64_t size;
        std::uint64_t mtime;
        KnownFileState expected;
    };
    // Both size and mtime must match, or the file is unknown. Skipped is returned for "k-k", whose
    // row is skipped, listed and written for that very path. "k-copy" points to the same row but
    // has another path, and the row of "k-other" is unlisted, so both of them read as settled.
    const std::vector<Case> cases = {
        {"k-s", 10, 20, KnownFileState::Settled},   {"k-k", 10, 20, KnownFileState::Skipped},
        {"k-s", 11, 20, KnownFileState::Unknown},   {"k-s", 10, 21, KnownFileState::Unknown},
        {"k-s", 0, 20, KnownFileState::Unknown},    {"k-zero", 0, 20, KnownFileState::Unknown},
        {"missing", 10, 20, KnownFileState::Unknown},
        {"k-copy", 10, 20, KnownFileState::Settled},  {"k-other", 10, 20, KnownFileState::Settled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ledger_->known_file_state(c.key, c.size, c.mtime), c.expected) << c.key << ' ' << c.size;
    }
}

TEST_F(LedgerFile, BatchIsAllOrNothing) {
    // An empty batch is a success that wrote nothing, and not an error.
    EXPECT_EQ(ledger_->record_batch({}).value(), 0u);
    // The trigger makes the last item fail after the first two have been inserted, which is the
    // case where a missing rollback would leave rows behind.
    probe_->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON replays WHEN NEW.uid = 'third' "
        "BEGIN SELECT RAISE(ABORT, 'third refused'); END");
    std::vector<ledger::BatchItem> items = {
        {rec("first", hex64('a'), UploadStatus::duplicate()), known("k1")},
        {rec("second", hex64('b'), UploadStatus::success("ok")), known("k2")},
        {rec("third", hex64('c'), UploadStatus::success("ok")), known("k3")},
    };
    auto failed = ledger_->record_batch(items);
    ASSERT_FALSE(failed.ok());
    // The trigger's own text comes through unchanged, so the caller sees the reason SQLite gave.
    EXPECT_EQ(failed.error(), "third refused");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(known_rows(), 0);

    // Without the refused item the same records go in, so the failed attempt left no open
    // transaction and no trace that blocks a second try.
    items.pop_back();
    EXPECT_EQ(ledger_->record_batch(items).value(), 2u);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(known_rows(), 2);
}

TEST_F(LedgerFile, LookupByHashFingerprintAndLegacyKeys) {
    LedgerRecord ok = rec("ok", hex64('a'), UploadStatus::success("ok"));
    ok.fingerprint = "fp-ok";
    ASSERT_TRUE(record(ok));
    ASSERT_TRUE(record(rec("err", hex64('b'), UploadStatus::error("x"))));
    // Hashes and fingerprints go into one set of legacy keys, and a lookup by either kind can
    // match them without any row in the database.
    ledger_->set_legacy_keys({hex64('c'), "fp-legacy"});

    struct Case {
        std::optional<std::string> hash;
        std::optional<std::string> fingerprint;
        LedgerLookup expected;
    };
    // A settled match wins over an unsettled one: in the fourth case the hash leads to the failed
    // row, yet the fingerprint leads to a settled game, so the answer is Settled. A failed row on
    // its own gives Unsettled, which differs from NotFound because the file has been seen.
    const std::vector<Case> cases = {
        {hex64('a'), std::nullopt, LedgerLookup::Settled},
        {std::nullopt, "fp-ok", LedgerLookup::Settled},
        {hex64('b'), std::nullopt, LedgerLookup::Unsettled},
        {hex64('b'), "fp-ok", LedgerLookup::Settled},
        {hex64('c'), std::nullopt, LedgerLookup::Settled},
        {std::nullopt, "fp-legacy", LedgerLookup::Settled},
        {hex64('d'), std::nullopt, LedgerLookup::NotFound},
        {std::string(), std::string(), LedgerLookup::NotFound},
        {std::nullopt, std::nullopt, LedgerLookup::NotFound},
    };
    for (const auto& c : cases) {
        // The views point into the strings of the case, which outlives the call, so nothing is
        // copied and nothing dangles.
        const auto h = c.hash ? std::optional<std::string_view>(*c.hash) : std::nullopt;
        const auto f = c.fingerprint ? std::optional<std::string_view>(*c.fingerprint) : std::nullopt;
        EXPECT_EQ(ledger_->lookup(h, f), c.expected) << c.hash.value_or("-") << ' ' << c.fingerprint.value_or("-");
    }
}

TEST_F(LedgerFile, BrokenDatabaseCountsAsNoMatchAndLogsOnlyTheLookup) {
    ASSERT_TRUE(record(rec("s", hex64('a'), UploadStatus::success("ok")), known("k-s", 10, 20)));
    ledger_->set_legacy_keys({hex64('c')});
    // The table is renamed through the test's own connection, so the ledger's connection is not
    // told and finds out when it next uses the table.
    probe_->exec("ALTER TABLE replays RENAME TO replays_gone");
    LogCapture log;
    // The failed write also makes the ledger's connection see the changed schema, so that the
    // lookup fails already when its statement is prepared.
    auto recorded = ledger_->record(rec("t", hex64('b'), UploadStatus::success("ok")), std::nullopt);
    ASSERT_FALSE(recorded.ok());
    EXPECT_THAT(recorded.error(), HasSubstr("no such table: replays"));
    EXPECT_EQ(ledger_->lookup(hex64('a'), std::nullopt), LedgerLookup::NotFound);
    // The legacy keys are held in memory, so they can still answer when the query has failed. The
    // query is tried first, which is why this call logs a message as well.
    EXPECT_EQ(ledger_->lookup(hex64('c'), std::nullopt), LedgerLookup::Settled);
    EXPECT_EQ(ledger_->known_file_state("k-s", 10, 20), KnownFileState::Unknown);
    EXPECT_FALSE(ledger_->has_pending_retry("k-s", 10, 20, std::chrono::sys_seconds{}));
    // One message for each of the two lookups. The known file check and the pending retry check
    // give their negative answers without logging.
    EXPECT_THAT(log.messages("tarvix_uploader_lib::ledger"),
                ElementsAre("ledger lookup failed: no such table: replays",
                            "ledger lookup failed: no such table: replays"));
}

TEST_F(LedgerFile, ConcurrentWritersOfOneFileAreAppliedOneAfterTheOther) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread writes the same hash with a failure, so each write has to read the
                // attempt count and raise it. Two writers that read the same count would lose an
                // attempt.
                if (!ledger_->record(rec("same", hex64('a'), UploadStatus::error("x")), std::nullopt).ok()) ++failures;
                // The row must exist by now, as this thread has just written it, and since only
                // failures are recorded it can never be settled.
                if (ledger_->lookup(hex64('a'), std::nullopt) != LedgerLookup::Unsettled) ++failures;
                // One thread mixes in a third kind of call. Its result does not matter; the call
                // is there to run against the writers.
                if (t == 0) (void)ledger_->due_retries(std::chrono::sys_seconds{});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rows(), 1);
    // Every failure saw the row its predecessor wrote.
    EXPECT_EQ(column("same", "attempt_count"), kThreads * kEach);
}

TEST(LedgerStatusColumns, EveryStatusRoundTripsAndOddTextsReadSafely) {
    const std::vector<UploadStatus> statuses = {
        UploadStatus::queued("q"),           UploadStatus::duplicate(),
        UploadStatus::skipped(model::SkipReason::NoWinner), UploadStatus::rejected("r"),
        UploadStatus::rate_limited("rl"),   UploadStatus::unauthorized("u"),
        UploadStatus::forbidden("f"),        UploadStatus::error("e"),
        UploadStatus::success("s"),          UploadStatus::unreadable("x"),
        UploadStatus::in_flight(),
    };
    // Converting to columns and back must give an equal status, including the skip reason and the
    // message. A status whose text is missing from one of the two directions would show up here.
    for (const auto& s : statuses) {
        const auto cols = ledger::status_to_columns(s);
        EXPECT_EQ(ledger::status_from_columns(cols.status, cols.skip_reason, cols.message), s) << cols.status;
    }
    // A skipped row without a reason, or with an unknown one, still reads as skipped and falls
    // back to OldPatch, so it does not turn into a failure that is tried again.
    EXPECT_EQ(ledger::status_from_columns("skipped", std::nullopt, std::nullopt),
              UploadStatus::skipped(model::SkipReason::OldPatch));
    EXPECT_EQ(ledger::status_from_columns("skipped", std::string("nonsense"), std::nullopt),
              UploadStatus::skipped(model::SkipReason::OldPatch));
    // An unknown status text becomes an error and keeps its message, and is_settled_status says no
    // to the same text, so the two functions agree that such a row is not final.
    EXPECT_EQ(ledger::status_from_columns("mystery", std::nullopt, std::string("kept")), UploadStatus::error("kept"));
    EXPECT_EQ(ledger::status_from_columns("success", std::nullopt, std::nullopt), UploadStatus::success(""));
    EXPECT_FALSE(ledger::is_settled_status("error"));
    EXPECT_FALSE(ledger::is_settled_status("in_flight"));
    EXPECT_FALSE(ledger::is_settled_status("mystery"));
    EXPECT_TRUE(ledger::is_settled_status("forbidden"));
}

TEST(LedgerPathKey, NormalisesSeparatorsCaseAndTheLongPathPrefix) {
    // Separators become backslashes and letters are lowered beyond ASCII; the last sigma of a word
    // takes its final form. The long path prefix is removed but "unc" stays, so a network share
    // cannot be mistaken for a local path. The invalid byte 0xFF becomes U+FFFD, written as EF BF
    // BD, which keeps the key valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:/Games/Replays/A.StormReplay", "c:\\games\\replays\\a.stormreplay"},
        {"\\\\?\\c:\\games\\replays\\a.stormreplay", "c:\\games\\replays\\a.stormreplay"},
        {"//?/C:/A.StormReplay", "c:\\a.stormreplay"},
        {"\\\\?\\UNC\\Server\\Share", "unc\\server\\share"},
        {"/Ünïcode/ΣΑΣ", "\\ünïcode\\σας"},
        {std::string("bad\xff/X"), "bad\xef\xbf\xbd\\x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ledger::path_key(in), out) << in;
}

// ---------------------------------------------------------------------------------------------
// Crash safety

// The child blocks inside the batch (a trigger calls this function), so the parent kills it
// with the batch half written, deterministically.
void stall_forever(sqlite3_context* ctx, int, sqlite3_value**) {
    // The pointer given at registration is no address but the write end of the pipe, stored as an
    // integer.
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
    // The byte tells the parent that the insert of the last row has been reached; its value is not
    // looked at.
    const char byte = 'x';
    (void)!write(fd, &byte, 1);
    // pause returns after a handled signal, so the loop keeps the transaction open until the
    // process is killed.
    for (;;) pause();
}

TEST(LedgerDurability, KilledBatchLeavesAllOrNothing) {
    constexpr int kBatch = 5000;
    for (const bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "killed mid-batch" : "batch completed");
        TempDir dir;
        const fs::path path = dir.path() / "ledger.sqlite3";
        {
            // The inner block closes this ledger before the fork, because an SQLite connection
            // must not be carried over into a child process.
            auto l = open_ledger(path);
            ASSERT_TRUE(l);
            ASSERT_TRUE(l->record(rec("before", hex64('a'), UploadStatus::success("ok")), std::nullopt).ok());
        }
        if (stall) {
            // The trigger fires on the last row, when the other 4999 are already inserted but not
            // committed. SQLite accepts the unknown function here and looks it up when an insert
            // on the table is prepared, which happens in the child.
            Probe(path).exec(
                "CREATE TRIGGER stall_here AFTER INSERT ON replays WHEN NEW.uid = 'last' "
                "BEGIN SELECT stall_forever(); END");
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            auto opened = Ledger::open(path);
            // _exit ends the child without running the exit handlers and buffered output it
            // inherited from the test program. The codes tell the parent what failed: 2 for
            // opening, 3 for writing.
            if (!opened.ok()) _exit(2);
            auto l = opened.value();
            l->with_connection([&](ledger::sqlite::Connection& c) {
                // The function exists on this one connection, so it has to be registered before
                // the batch prepares its insert; otherwise the trigger would fail the batch
                // instead of stalling it.
                sqlite3_create_function_v2(c.handle(), "stall_forever", 0, SQLITE_UTF8,
                                           reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[1])), &stall_forever,
                                           nullptr, nullptr, nullptr);
            });
            std::vector<ledger::BatchItem> items;
            for (int i = 0; i < kBatch; ++i) {
                // The last item, i = 4999, gets the uid the trigger waits for; the others are "b0"
                // to "b4998".
                const std::string uid = i + 1 == kBatch ? "last" : "b" + std::to_string(i);
                items.push_back({rec(uid, "hash-" + std::to_string(i), UploadStatus::success("ok")),
                                 known("c:\\r\\" + uid, 10, 20)});
            }
            const auto written = l->record_batch(items);
            _exit(written.ok() ? 0 : 3);
        }
        // The parent must give up its copy of the write end. If the child died early, the read
        // below would otherwise wait forever instead of reporting the end of the pipe.
        close(fds[1]);
        if (stall) {
            char byte = 0;
            // Waiting for the byte replaces any sleep: the kill can come neither before the rows
            // are inserted nor after the commit.
            ASSERT_EQ(read(fds[0], &byte, 1), 1);
            kill(child, SIGKILL);
        }
        int status = 0;
        // The child has to be gone before the file is opened again, so that its locks are released
        // and the ledger recovers from what is on disk.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);
        if (stall) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        auto reopened = open_ledger(path);
        ASSERT_TRUE(reopened);
        Probe p(path);
        EXPECT_EQ(p.text("PRAGMA integrity_check"), "ok");
        const auto counts = reopened->counts().value();
        // A killed batch leaves just the row "before", a completed one leaves 1 + 5000 = 5001. Any
        // number in between would be a partly written batch.
        const std::int64_t expected = stall ? 1 : 1 + kBatch;
        EXPECT_EQ(counts.rows, expected);
        // "before" was recorded without a known file, so there is one entry fewer than rows: 0 or
        // 5000. This shows that both tables are committed or dropped together.
        EXPECT_EQ(counts.known_files, expected - 1);
        // "hash-0" belongs to the first item, inserted long before the kill, so finding it in the
        // stalled run would mean that part of the batch had reached the file for good.
        EXPECT_EQ(reopened->lookup("hash-0", std::nullopt), stall ? LedgerLookup::NotFound : LedgerLookup::Settled);
    }
}

}  // namespace
