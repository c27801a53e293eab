// The ledger on real database files in a temporary folder: schema and migrations, the merge rules
// of recorded outcomes, dedupe lookups, the retry schedule, history pages and counters, clean-up,
// the legacy import and crash safety of a batch write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "ledger/ledger.hpp"
#include "ledger/legacy_import.hpp"
#include "ledger/path_key.hpp"
#include "ledger/schema.hpp"
#include "ledger/sqlite.hpp"
#include "logging.hpp"
#include "policy.hpp"
#include "replay_parser/maps.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvix_uploader_lib;
using ledger::KnownFileEntry;
using ledger::KnownFileState;
using ledger::Ledger;
using ledger::LedgerLookup;
using ledger::LedgerRecord;
using model::UploadStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// 2023-11-14T22:13:20Z
const util::SysTime kT0{std::chrono::seconds{1'700'000'000}};

std::int64_t secs(util::SysTime t) { return util::unix_seconds(t); }

/// A private folder for one test's database files, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ledger-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Log lines written while it lives: the process-wide logger sends them to a file we read back.
class LogCapture {
public:
    LogCapture() {
        static TempDir* dir = [] {
            auto* d = new TempDir();
            logging::install_logger();
            logging::init_logging(d->path());
            return d;
        }();
        file_ = dir->path() / "logs" / "tarvix-uploader.log";
        start_ = fs::exists(file_) ? fs::file_size(file_) : 0;
    }
    /// The messages logged since construction under `target`.
    [[nodiscard]] std::vector<std::string> messages(std::string_view target) const {
        std::ifstream in(file_);
        in.seekg(static_cast<std::streamoff>(start_));
        std::vector<std::string> out;
        std::string line;
        const std::string marker = std::string(target) + "] ";
        while (std::getline(in, line)) {
            const auto at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

private:
    fs::path file_;
    std::uintmax_t start_ = 0;
};

std::shared_ptr<Ledger> open_ledger(const fs::path& path, std::shared_ptr<runtime::Clock> clock = nullptr) {
    auto opened = clock ? Ledger::open(path, clock) : Ledger::open(path);
    if (!opened.ok()) ADD_FAILURE() << opened.error();
    return opened.ok() ? opened.value() : nullptr;
}

/// A second connection on the same file, for arranging rows and reading them back.
class Probe {
public:
    explicit Probe(const fs::path& path) : c_(ledger::sqlite::Connection::open(path.string())) {
        c_->exec("PRAGMA busy_timeout = 5000");
    }
    void exec(std::string_view sql) { c_->exec(sql); }
    [[nodiscard]] std::int64_t integer(std::string_view sql) {
        auto s = c_->prepare(sql);
        EXPECT_TRUE(s.step()) << sql;
        return s.column_int(0);
    }
    [[nodiscard]] std::optional<std::string> text(std::string_view sql) {
        auto s = c_->prepare(sql);
        if (!s.step()) return std::nullopt;
        return s.column_opt_text(0);
    }
    [[nodiscard]] std::optional<std::int64_t> opt_integer(std::string_view sql) {
        auto s = c_->prepare(sql);
        if (!s.step()) return std::nullopt;
        return s.column_opt_int(0);
    }
    [[nodiscard]] std::vector<std::string> texts(std::string_view sql) {
        auto s = c_->prepare(sql);
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.column_text(0));
        return out;
    }

private:
    std::unique_ptr<ledger::sqlite::Connection> c_;
};

LedgerRecord rec(std::string uid, std::optional<std::string> hash, UploadStatus status,
                 util::SysTime at = kT0, bool listed = true) {
    LedgerRecord r;
    r.uid = uid;
    r.file_name = uid + ".StormReplay";
    r.file_hash = std::move(hash);
    r.status = std::move(status);
    r.listed = listed;
    r.updated_at = at;
    return r;
}

KnownFileEntry known(std::string key, std::uint64_t size = 1000, std::uint64_t mtime = 1'700'000'000'000) {
    return KnownFileEntry{std::move(key), size, mtime};
}

std::string hex64(char c) { return std::string(64, c); }

// ---------------------------------------------------------------------------------------------
// Schema and migrations

/// A database as an older program left it: the migrations up to `version` and one row.
void build_old_database(const fs::path& path, std::int64_t version) {
    auto c = ledger::sqlite::Connection::open(path.string());
    for (const auto& m : ledger::schema::migrations()) {
        if (m.version > version) break;
        c->exec(m.sql);
    }
    c->exec("PRAGMA user_version = " + std::to_string(version));
    c->exec(
        "INSERT INTO replays (uid, file_hash, file_name, status, updated_at) "
        "VALUES ('old', 'h-old', 'old.StormReplay', 'success', '2023-01-01T00:00:00.000Z')");
}

TEST(LedgerSchema, NewFileInMissingFolderIsCreatedAtTheCurrentVersion) {
    TempDir dir;
    const fs::path path = dir.path() / "a" / "b" / "ledger.sqlite3";
    LogCapture log;
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    EXPECT_THAT(log.messages("tarvix_uploader_lib::ledger::schema"),
                ElementsAre("Ledger schema migrated to v1", "Ledger schema migrated to v2",
                            "Ledger schema migrated to v3"));
    Probe p(path);
    EXPECT_EQ(p.integer("PRAGMA user_version"), 3);
    EXPECT_EQ(p.text("PRAGMA journal_mode"), "wal");
    EXPECT_THAT(p.texts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                ElementsAre("known_files", "meta", "replays"));
    EXPECT_THAT(p.texts("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
                ElementsAre("ix_known_files_replay", "ix_replays_fp", "ix_replays_list", "ix_replays_next_attempt",
                            "ix_replays_status"));
    EXPECT_EQ(l->counts().value(), (ledger::LedgerCounts{0, 0, 0}));

    EXPECT_EQ(l->meta_get("missing").value(), std::nullopt);
    ASSERT_TRUE(l->meta_set("k", "one").ok());
    ASSERT_TRUE(l->meta_set("k", "two").ok());
    EXPECT_EQ(l->meta_get("k").value(), "two");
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
        LogCapture log;
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        EXPECT_EQ(log.messages("tarvix_uploader_lib::ledger::schema"), c.logged);
        Probe p(path);
        EXPECT_EQ(p.integer("PRAGMA user_version"), 3);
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
        Probe(path).exec("ALTER TABLE replays ADD COLUMN skip_code TEXT");
        auto opened = Ledger::open(path);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "ledger migration v2 failed: duplicate column name: skip_code");
        Probe p(path);
        EXPECT_EQ(p.integer("PRAGMA user_version"), 1);
        // The first statements of the failed step were rolled back with it.
        EXPECT_EQ(p.integer("SELECT COUNT(*) FROM pragma_table_info('replays') WHERE name = 'next_attempt_at'"), 0);
    }
}

TEST(LedgerSchema, InMemoryLedgersAreIndependent) {
    auto a = Ledger::open_in_memory();
    auto b = Ledger::open_in_memory();
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.value()->record(rec("u", hex64('a'), UploadStatus::success("ok")), std::nullopt).ok());
    EXPECT_EQ(a.value()->counts().value().rows, 1);
    EXPECT_EQ(b.value()->counts().value().rows, 0);
}

// ---------------------------------------------------------------------------------------------
// Recording outcomes

class LedgerFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "ledger.sqlite3";
        clock_ = std::make_shared<runtime::ManualClock>(kT0);
        ledger_ = open_ledger(path_, clock_);
        ASSERT_TRUE(ledger_);
        probe_ = std::make_unique<Probe>(path_);
    }

    bool record(const LedgerRecord& r, const std::optional<KnownFileEntry>& k = std::nullopt) {
        auto result = ledger_->record(r, k);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() && result.value();
    }
    std::int64_t column(std::string_view uid, std::string_view col) {
        return probe_->integer("SELECT " + std::string(col) + " FROM replays WHERE uid = '" + std::string(uid) + "'");
    }
    std::optional<std::int64_t> opt_column(std::string_view uid, std::string_view col) {
        return probe_->opt_integer("SELECT " + std::string(col) + " FROM replays WHERE uid = '" + std::string(uid) +
                                   "'");
    }
    std::optional<std::string> text_column(std::string_view uid, std::string_view col) {
        return probe_->text("SELECT " + std::string(col) + " FROM replays WHERE uid = '" + std::string(uid) + "'");
    }
    std::int64_t rows() { return probe_->integer("SELECT COUNT(*) FROM replays"); }
    std::int64_t known_rows() { return probe_->integer("SELECT COUNT(*) FROM known_files"); }

    TempDir dir_;
    fs::path path_;
    std::shared_ptr<runtime::ManualClock> clock_;
    std::shared_ptr<Ledger> ledger_;
    std::unique_ptr<Probe> probe_;
};

TEST_F(LedgerFile, OutcomesThatWriteNothing) {
    EXPECT_FALSE(record(rec("f", hex64('a'), UploadStatus::in_flight()), known("k")));
    EXPECT_FALSE(record(rec("e", std::string(), UploadStatus::success("ok"))));
    LedgerRecord no_keys = rec("n", std::nullopt, UploadStatus::success("ok"));
    no_keys.fingerprint = "";
    EXPECT_FALSE(record(no_keys));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(known_rows(), 0);
}

TEST_F(LedgerFile, SettledAndRetryableFirstRecords) {
    EXPECT_TRUE(record(rec("s", hex64('a'), UploadStatus::success("ok")), known("c:\\r\\s.stormreplay")));
    EXPECT_EQ(column("s", "attempt_count"), 0);
    EXPECT_EQ(opt_column("s", "next_attempt_at"), std::nullopt);
    EXPECT_EQ(probe_->integer("SELECT replay_id FROM known_files WHERE path_key = 'c:\\r\\s.stormreplay'"),
              probe_->integer("SELECT id FROM replays WHERE uid = 's'"));
    // The file path falls back to the known file's key.
    EXPECT_EQ(text_column("s", "file_path"), "c:\\r\\s.stormreplay");

    // A failure is scheduled from the record's own time and never enters known_files.
    EXPECT_TRUE(record(rec("e", hex64('b'), UploadStatus::error("boom")), known("c:\\r\\e.stormreplay")));
    EXPECT_EQ(column("e", "attempt_count"), 1);
    const auto first_delay = column("e", "next_attempt_at") - secs(kT0);
    EXPECT_EQ(first_delay, ledger::retry_delay_secs(1, "e").count());
    EXPECT_GE(first_delay, 96);
    EXPECT_LE(first_delay, 144);
    EXPECT_EQ(known_rows(), 1);

    // The same file fails again: the count grows and the base doubles.
    const auto t1 = kT0 + 500s;
    EXPECT_FALSE(record(rec("e", hex64('b'), UploadStatus::rate_limited("slow"), t1)));
    EXPECT_EQ(column("e", "attempt_count"), 2);
    EXPECT_EQ(column("e", "next_attempt_at") - secs(t1), ledger::retry_delay_secs(2, "e").count());
    EXPECT_EQ(text_column("e", "status"), "rate_limited");

    // An explicit retry time wins over the back-off.
    LedgerRecord quota = rec("e", hex64('b'), UploadStatus::rate_limited("quota"), t1);
    quota.retry_at = std::chrono::sys_seconds{std::chrono::seconds{1'800'000'000}};
    EXPECT_FALSE(record(quota));
    EXPECT_EQ(column("e", "next_attempt_at"), 1'800'000'000);
    EXPECT_EQ(column("e", "attempt_count"), 3);

    // Then it succeeds: the schedule is cleared and the file becomes known.
    EXPECT_FALSE(record(rec("e", hex64('b'), UploadStatus::success("done"), t1 + 60s), known("c:\\r\\e.stormreplay")));
    EXPECT_EQ(column("e", "attempt_count"), 0);
    EXPECT_EQ(opt_column("e", "next_attempt_at"), std::nullopt);
    EXPECT_EQ(known_rows(), 2);
}

TEST_F(LedgerFile, SettledRowsOnlyTakeWhatTheyLackUnlessANewFinalOutcomeArrives) {
    LedgerRecord first = rec("s", hex64('a'), UploadStatus::success("uploaded"));
    first.player_hero = "Valla";
    ASSERT_TRUE(record(first));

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
    EXPECT_EQ(column("s", "player_winner"), 0);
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
    EXPECT_EQ(text_column("s", "message"), std::nullopt);
    EXPECT_EQ(text_column("s", "player_hero"), "Valla");  // kept by COALESCE
}

TEST_F(LedgerFile, ListingAndMatchingByGame) {
    // One game, two files: the first is listed, a skipped or duplicate second file is stored
    // unlisted, while a new success of the second file is listed.
    LedgerRecord a = rec("a", hex64('a'), UploadStatus::success("ok"));
    a.fingerprint = "game";
    EXPECT_TRUE(record(a));
    LedgerRecord b = rec("b", hex64('b'), UploadStatus::skipped(model::SkipReason::Brawl));
    b.fingerprint = "game";
    EXPECT_FALSE(record(b));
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
    EXPECT_TRUE(record(hashless));
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(text_column("a", "status"), "success");
    LedgerRecord hashless_again = rec("h2", std::nullopt, UploadStatus::unreadable("bad"));
    hashless_again.fingerprint = "game";
    EXPECT_FALSE(record(hashless_again));
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(text_column("h2", "status"), "unreadable");

    // An unlisted row becomes listed by a later listed outcome and reports it once.
    LedgerRecord scan = rec("x", hex64('e'), UploadStatus::success("ok"), kT0, false);
    EXPECT_FALSE(record(scan));
    LedgerRecord again = rec("x", hex64('e'), UploadStatus::success("ok"));
    EXPECT_TRUE(record(again));
    EXPECT_FALSE(record(again));
}

TEST_F(LedgerFile, MapNamesAndOwnerDetailsAreNormalised) {
    LedgerRecord blank = rec("blank", hex64('a'), UploadStatus::success("ok"));
    blank.map_name = "   ";
    blank.player_hero = "  ";
    blank.game_length_secs = 0;
    ASSERT_TRUE(record(blank));
    EXPECT_EQ(text_column("blank", "map_name"), "   ");
    EXPECT_EQ(text_column("blank", "player_hero"), std::nullopt);
    EXPECT_EQ(opt_column("blank", "game_length_secs"), std::nullopt);

    LedgerRecord padded = rec("padded", hex64('b'), UploadStatus::success("ok"));
    padded.map_name = "  Cursed Hollow ";
    padded.player_hero = " Jaina ";
    ASSERT_TRUE(record(padded));
    EXPECT_EQ(text_column("padded", "map_name"), replay_parser::canonical_map_name("Cursed Hollow"));
    EXPECT_EQ(text_column("padded", "player_hero"), "Jaina");
}

TEST_F(LedgerFile, KnownFileStates) {
    ASSERT_TRUE(record(rec("s", hex64('a'), UploadStatus::success("ok")), known("k-s", 10, 20)));
    ASSERT_TRUE(record(rec("k", hex64('b'), UploadStatus::skipped(model::SkipReason::OldPatch)), known("k-k", 10, 20)));
    ASSERT_TRUE(record(rec("z", hex64('c'), UploadStatus::success("ok")), known("k-zero", 0, 20)));
    ASSERT_TRUE(record(rec("t", hex64('d'), UploadStatus::success("ok")), known("k-time", 10, 0)));
    EXPECT_EQ(known_rows(), 2);

    struct Case {
        std::string key;
        std::uint64_t size;
        std::uint64_t mtime;
        KnownFileState expected;
    };
    const std::vector<Case> cases = {
        {"k-s", 10, 20, KnownFileState::Settled},   {"k-k", 10, 20, KnownFileState::Skipped},
        {"k-s", 11, 20, KnownFileState::Unknown},   {"k-s", 10, 21, KnownFileState::Unknown},
        {"k-s", 0, 20, KnownFileState::Unknown},    {"k-zero", 0, 20, KnownFileState::Unknown},
        {"missing", 10, 20, KnownFileState::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ledger_->known_file_state(c.key, c.size, c.mtime), c.expected) << c.key << ' ' << c.size;
    }
}

TEST_F(LedgerFile, BatchIsAllOrNothing) {
    EXPECT_EQ(ledger_->record_batch({}).value(), 0u);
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
    EXPECT_EQ(failed.error(), "third refused");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(known_rows(), 0);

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
    ledger_->set_legacy_keys({hex64('c'), "fp-legacy"});

    struct Case {
        std::optional<std::string> hash;
        std::optional<std::string> fingerprint;
        LedgerLookup expected;
    };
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
        const auto h = c.hash ? std::optional<std::string_view>(*c.hash) : std::nullopt;
        const auto f = c.fingerprint ? std::optional<std::string_view>(*c.fingerprint) : std::nullopt;
        EXPECT_EQ(ledger_->lookup(h, f), c.expected) << c.hash.value_or("-") << ' ' << c.fingerprint.value_or("-");
    }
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
    for (const auto& s : statuses) {
        const auto cols = ledger::status_to_columns(s);
        EXPECT_EQ(ledger::status_from_columns(cols.status, cols.skip_reason, cols.message), s) << cols.status;
    }
    EXPECT_EQ(ledger::status_from_columns("skipped", std::nullopt, std::nullopt),
              UploadStatus::skipped(model::SkipReason::OldPatch));
    EXPECT_EQ(ledger::status_from_columns("skipped", std::string("nonsense"), std::nullopt),
              UploadStatus::skipped(model::SkipReason::OldPatch));
    EXPECT_EQ(ledger::status_from_columns("mystery", std::nullopt, std::string("kept")), UploadStatus::error("kept"));
    EXPECT_EQ(ledger::status_from_columns("success", std::nullopt, std::nullopt), UploadStatus::success(""));
    EXPECT_FALSE(ledger::is_settled_status("error"));
    EXPECT_FALSE(ledger::is_settled_status("in_flight"));
    EXPECT_FALSE(ledger::is_settled_status("mystery"));
    EXPECT_TRUE(ledger::is_settled_status("forbidden"));
}

// ---------------------------------------------------------------------------------------------
// Retry schedule

TEST(LedgerRetry, DelayFollowsTheBackOffTable) {
    struct Case {
        std::uint32_t attempt;
        std::string uid;
        std::int64_t delay;
    };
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
    probe_->exec("UPDATE replays SET next_attempt_at = 1, file_path = '/r/done' WHERE uid = 'done'");

    auto due = ledger_->due_retries(now);
    ASSERT_TRUE(due.ok()) << due.error();
    const auto id = [&](std::string_view uid) { return column(uid, "id"); };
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
    EXPECT_EQ(known_rows(), 1);
    EXPECT_EQ(ledger_->lookup(hex64('a'), std::nullopt), LedgerLookup::NotFound);
}

TEST(LedgerPathKey, NormalisesSeparatorsCaseAndTheLongPathPrefix) {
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
// History, statistics and clean-up

TEST_F(LedgerFile, HistoryPagesAreNewestFirstAndBounded) {
    std::vector<ledger::BatchItem> items;
    for (int i = 0; i < 600; ++i) {
        items.push_back({rec("r" + std::to_string(i), "h" + std::to_string(i), UploadStatus::success("ok"),
                             kT0 + std::chrono::seconds(i)),
                         std::nullopt});
    }
    ASSERT_EQ(ledger_->record_batch(items).value(), 600u);

    struct Case {
        std::uint32_t offset;
        std::uint32_t limit;
        std::size_t items;
        std::string first;
    };
    const std::vector<Case> cases = {
        {0, 0, 1, "r599"}, {0, 1000, 500, "r599"}, {590, 20, 10, "r9"}, {10, 5, 5, "r589"}, {700, 5, 0, ""},
    };
    for (const auto& c : cases) {
        model::HistoryQuery q;
        q.offset = c.offset;
        q.limit = c.limit;
        auto page = ledger_->history_page(q);
        ASSERT_TRUE(page.ok()) << page.error();
        EXPECT_EQ(page.value().total, 600u);
        ASSERT_EQ(page.value().items.size(), c.items) << c.offset << '+' << c.limit;
        if (!c.first.empty()) {
            EXPECT_EQ(page.value().items.front().id, c.first);
        }
    }
}

TEST_F(LedgerFile, SearchTreatsWildcardsAsPlainText) {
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
        ASSERT_TRUE(record(rec(uid, "h" + uid, status, kT0 + std::chrono::seconds(++n))));
    }
    ASSERT_FALSE(record(rec("hidden", "h-hidden", UploadStatus::success("s"), kT0, false)));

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
    model::HistoryQuery all;
    EXPECT_EQ(ledger_->history_page(all).value().total, 10u);

    const auto s = ledger_->stats().value();
    EXPECT_EQ(s, (model::UploadStats{10, 2, 6, 1, 1, s.today}));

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
    EXPECT_FALSE(record(rec("bare", std::nullopt, UploadStatus::error("e"), kT0)));
    LedgerRecord odd = rec("odd", hex64('c'), UploadStatus::duplicate(), kT0);
    ASSERT_TRUE(record(odd));
    probe_->exec("UPDATE replays SET updated_at = 'not a time', major_patch = '2.0' WHERE uid = 'odd'");
    clock_->set(kT0 + 99s);

    const auto items = ledger_->history_page(model::HistoryQuery{}).value().items;
    ASSERT_EQ(items.size(), 3u);
    // "not a time" sorts above every RFC 3339 text and reads back as the current time.
    EXPECT_EQ(items[0].id, "odd");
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

TEST_F(LedgerFile, TodayCountsSuccessesSinceLocalMidnight) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2024-05-02 00:30 in Berlin (UTC+2) is 2024-05-01T22:30Z.
    const util::SysTime now = *util::parse_rfc3339("2024-05-01T22:30:00Z");
    clock_->set(now);
    ASSERT_TRUE(record(rec("yesterday", "h1", UploadStatus::success("ok"), now - 31min)));
    ASSERT_TRUE(record(rec("today", "h2", UploadStatus::success("ok"), now - 29min)));
    ASSERT_TRUE(record(rec("queued", "h3", UploadStatus::queued("q"), now - 1min)));
    ASSERT_TRUE(record(rec("dup", "h4", UploadStatus::duplicate(), now - 1min)));
    const auto s = ledger_->stats().value();
    EXPECT_EQ(s.successful, 3u);
    EXPECT_EQ(s.today, 2u);
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(LedgerFile, PurgesReleaseOnlyTheDecisionsOfTheirKind) {
    auto add = [&](std::string uid, UploadStatus status, std::optional<std::string> policy,
                   std::optional<std::uint32_t> parser, std::optional<std::string> skip_code = std::nullopt) {
        LedgerRecord r = rec(uid, "h-" + uid, std::move(status));
        r.policy_version = std::move(policy);
        r.parser_version = parser;
        r.skip_code = std::move(skip_code);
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

    EXPECT_EQ(ledger_->purge_policy_skips("v2").value(), 3u);
    EXPECT_EQ(ledger_->purge_policy_skips("v2").value(), 0u);
    EXPECT_EQ(ledger_->purge_parser_decisions(5).value(), 4u);
    EXPECT_THAT(probe_->texts("SELECT uid FROM replays ORDER BY uid"),
                ElementsAre("bad-6", "brawl-new", "fine", "old-same"));
    // Deleted rows take their known files with them.
    EXPECT_EQ(known_rows(), 4);
}

TEST_F(LedgerFile, ClearAllIsOneTransaction) {
    ASSERT_TRUE(record(rec("a", hex64('a'), UploadStatus::success("ok")), known("k-a")));
    probe_->exec("CREATE TRIGGER keep BEFORE DELETE ON replays BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto failed = ledger_->clear_all();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "kept");
    // The known files were not deleted on their own: the file is still known as settled.
    EXPECT_EQ(known_rows(), 1);
    EXPECT_EQ(ledger_->known_file_state("k-a", 1000, 1'700'000'000'000), KnownFileState::Settled);
    probe_->exec("DROP TRIGGER keep");
    ASSERT_TRUE(ledger_->meta_set("json_import_done", "1").ok());
    ASSERT_TRUE(ledger_->clear_all().ok());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(known_rows(), 0);
    EXPECT_EQ(ledger_->meta_get("json_import_done").value(), "1");
}

// ---------------------------------------------------------------------------------------------
// Legacy history import

json::Value history_entry(std::string id, std::string hash, std::string status_json, std::string game_result,
                          std::string map = "Cursed Hollow") {
    return json::parse(R"({"id":")" + id + R"(","file_name":")" + id + R"(.StormReplay","file_hash":")" + hash +
                       R"(","tarvix_status":)" + status_json + R"(,"map_name":")" + map + R"(","game_result":)" +
                       (game_result.empty() ? "null" : "\"" + game_result + "\"") +
                       R"(,"uploaded_at":"2024-03-01T10:00:00Z","batch_mode":true})");
}

TEST_F(LedgerFile, LegacyImportRunsOnceAndRejudgesOldSkips) {
    // A row that exists before the import: a success that a legacy error entry must not downgrade.
    ASSERT_TRUE(record(rec("pre", hex64('e'), UploadStatus::success("kept"))));
    // A retryable row whose hash is also a legacy key.
    ASSERT_TRUE(record(rec("pre-err", hex64('f'), UploadStatus::error("net"))));
    // A known file left by an earlier, failed import run.
    ASSERT_TRUE(record(rec("stray", hex64('9'), UploadStatus::success("ok")), known("c:\\stray.stormreplay")));

    json::Array history = {
        history_entry("qm", hex64('1'), R"({"type":"Success","message":"ok"})", "Quick Match (2.55.4)"),
        history_entry("aram", hex64('2'), R"({"type":"Skipped","message":"brawl"})", "ARAM"),
        history_entry("patch", hex64('3'), R"({"type":"Skipped","message":"old_patch"})", "(2.40.1)"),
        history_entry("brawl", hex64('4'), R"({"type":"Success","message":"ok"})", "Brawl (2.55.4)", "Odd Map"),
        history_entry("err", hex64('e'), R"({"type":"Error","message":"x"})", ""),
        history_entry("twice", hex64('5'), R"("Duplicate")", "Storm League (2.55.9)"),
        history_entry("twice2", hex64('5'), R"("Duplicate")", "Storm League (2.55.9)"),
        history_entry("nohash", "", R"("Duplicate")", ""),
    };
    const json::Value hashes = json::Array{hex64('1'), hex64('a'), "fp-orphan", hex64('f'), ""};
    const json::Value files = json::parse(R"({
        "c:\\replays\\orphan.stormreplay": {"size": 10, "modified_ms": 20, "file_hash": ")" + hex64('b') + R"(", "is_skipped": true},
        "c:\\replays\\qm.stormreplay": [11, 21, ")" + hex64('1') + R"(", "fp-qm"],
        "c:\\replays\\zero.stormreplay": {"size": 0, "modified_ms": 20, "file_hash": ")" + hex64('c') + R"("}
    })");
    const auto policy = policy::default_cutoff_policy();

    auto first = ledger::import_legacy_history(*ledger_, json::Value(history), hashes, files, policy);
    ASSERT_TRUE(first.ok()) << first.error();
    ledger::ImportReport expected;
    expected.history_rows = 6;
    expected.history_without_hash = 1;
    expected.known_files = 2;
    expected.orphan_keys = 2;
    expected.skipped_old_patch_confirmed = 1;
    expected.skipped_to_reevaluate = 1;
    EXPECT_EQ(first.value(), expected);

    EXPECT_EQ(text_column("qm", "game_type"), "Quick Match");
    EXPECT_EQ(text_column("qm", "major_patch"), "2.55.4");
    EXPECT_EQ(text_column("qm", "fingerprint"), "fp-qm");
    EXPECT_EQ(opt_column("qm", "parser_version"), std::nullopt);
    EXPECT_EQ(text_column("aram", "game_type"), "ARAM");
    EXPECT_EQ(text_column("aram", "major_patch"), std::nullopt);
    EXPECT_EQ(text_column("aram", "skip_reason"), "old_patch");
    EXPECT_EQ(text_column("aram", "policy_version"), std::nullopt);
    EXPECT_EQ(text_column("patch", "game_type"), std::nullopt);
    EXPECT_EQ(text_column("patch", "policy_version"), policy::policy_version(policy));
    EXPECT_EQ(text_column("brawl", "status"), "skipped");
    EXPECT_EQ(text_column("brawl", "skip_reason"), "brawl");
    EXPECT_EQ(text_column("pre", "status"), "success");
    EXPECT_EQ(text_column("pre", "message"), "kept");
    EXPECT_EQ(probe_->integer("SELECT COUNT(*) FROM replays WHERE file_hash = '" + hex64('5') + "'"), 1);
    EXPECT_EQ(text_column("twice2", "updated_at"), "2024-03-01T10:00:00.000Z");
    EXPECT_EQ(probe_->text("SELECT file_name FROM replays WHERE file_hash = '" + hex64('b') + "'"),
              "orphan.stormreplay");
    EXPECT_EQ(probe_->text("SELECT status || '/' || skip_reason || '/' || listed FROM replays WHERE file_hash = '" +
                           hex64('b') + "'"),
              "skipped/old_patch/0");
    EXPECT_EQ(probe_->text("SELECT status || '/' || listed FROM replays WHERE file_hash = '" + hex64('a') + "'"),
              "duplicate/0");
    EXPECT_EQ(probe_->text("SELECT status FROM replays WHERE fingerprint = 'fp-orphan'"), "duplicate");
    EXPECT_EQ(known_rows(), 3);
    EXPECT_EQ(ledger_->meta_get("json_import_done").value(), "1");
    EXPECT_EQ(ledger_->meta_get("json_import_report").value(),
              R"({"already_done":false,"history_rows":6,"history_without_hash":1,"known_files":2,"orphan_keys":2,)"
              R"("skipped_old_patch_confirmed":1,"skipped_to_reevaluate":1})");

    // The second run touches nothing.
    const auto counts = ledger_->counts().value();
    auto second = ledger::import_legacy_history(*ledger_, json::Value(history), hashes, files, policy);
    ASSERT_TRUE(second.ok());
    ledger::ImportReport done;
    done.already_done = true;
    EXPECT_EQ(second.value(), done);
    EXPECT_EQ(ledger_->counts().value(), counts);
}

TEST_F(LedgerFile, LegacyImportFailuresLeaveTheLedgerUntouched) {
    const auto policy = policy::default_cutoff_policy();
    struct Case {
        std::optional<json::Value> history;
        std::optional<json::Value> hashes;
        std::optional<json::Value> files;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {json::parse(R"({"not":"an array"})"), std::nullopt, std::nullopt, "upload_history: "},
        {std::nullopt, json::parse("[1]"), std::nullopt, "uploaded_hashes: "},
        {std::nullopt, std::nullopt,
         json::parse(R"({"k": {"size": -1, "modified_ms": 2, "file_hash": "h"}})"), "known_files: "},
        {std::nullopt, std::nullopt, json::parse(R"({"k": {"size": 1, "file_hash": "h"}})"),
         "known_files: missing field `modified_ms`"},
    };
    for (const auto& c : cases) {
        auto result = ledger::import_legacy_history(*ledger_, c.history, c.hashes, c.files, policy);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error(), ::testing::StartsWith(c.error_prefix));
        EXPECT_EQ(ledger_->meta_get("json_import_done").value(), std::nullopt);
        EXPECT_EQ(rows(), 0);
    }
    // A file without any of the three keys imports as empty and is marked done.
    auto empty = ledger::import_legacy_history(*ledger_, std::nullopt, std::nullopt, std::nullopt, policy);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), ledger::ImportReport{});
    EXPECT_EQ(ledger_->meta_get("json_import_done").value(), "1");
}

// ---------------------------------------------------------------------------------------------
// Crash safety

// The child blocks inside the batch (a trigger calls this function), so the parent kills it
// with the batch half written, deterministically.
void stall_forever(sqlite3_context* ctx, int, sqlite3_value**) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
    const char byte = 'x';
    (void)!write(fd, &byte, 1);
    for (;;) pause();
}

TEST(LedgerDurability, KilledBatchLeavesAllOrNothing) {
    constexpr int kBatch = 5000;
    for (const bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "killed mid-batch" : "batch completed");
        TempDir dir;
        const fs::path path = dir.path() / "ledger.sqlite3";
        {
            auto l = open_ledger(path);
            ASSERT_TRUE(l);
            ASSERT_TRUE(l->record(rec("before", hex64('a'), UploadStatus::success("ok")), std::nullopt).ok());
        }
        if (stall) {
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
            if (!opened.ok()) _exit(2);
            auto l = opened.value();
            l->with_connection([&](ledger::sqlite::Connection& c) {
                sqlite3_create_function_v2(c.handle(), "stall_forever", 0, SQLITE_UTF8,
                                           reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[1])), &stall_forever,
                                           nullptr, nullptr, nullptr);
            });
            std::vector<ledger::BatchItem> items;
            for (int i = 0; i < kBatch; ++i) {
                const std::string uid = i + 1 == kBatch ? "last" : "b" + std::to_string(i);
                items.push_back({rec(uid, "hash-" + std::to_string(i), UploadStatus::success("ok")),
                                 known("c:\\r\\" + uid, 10, 20)});
            }
            const auto written = l->record_batch(items);
            _exit(written.ok() ? 0 : 3);
        }
        close(fds[1]);
        if (stall) {
            char byte = 0;
            ASSERT_EQ(read(fds[0], &byte, 1), 1);
            kill(child, SIGKILL);
        }
        int status = 0;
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
        const std::int64_t expected = stall ? 1 : 1 + kBatch;
        EXPECT_EQ(counts.rows, expected);
        EXPECT_EQ(counts.known_files, expected - 1);
        EXPECT_EQ(reopened->lookup("hash-0", std::nullopt), stall ? LedgerLookup::NotFound : LedgerLookup::Settled);
    }
}

}  // namespace
