/*
 * Brings a SQLite database up to the current schema and tests its file for damage. The connection
 * settings go in first, on each call; then the stored `user_version` decides which migration texts
 * still have to run. Each migration commits together with its new version number, so a failure
 * leaves the database at the last version that completed. The damage check is separate and reports
 * what it finds as an exception.
 */
#include "ledger/schema.hpp"

#include <sqlite3.h>

#include <array>
#include <string>

#include "logging.hpp"

namespace tarvix_uploader_lib::ledger::schema {
namespace {

// Foreign keys, the synchronous level and the busy time-out last only as long as the connection,
// so a database already at the current version needs them again. They must run outside a
// transaction, where SQLite would ignore the foreign key switch; without it, deleting a replay
// would leave its known_files rows behind.
constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

// Version 1 assumes an empty database, so its statements carry no IF NOT EXISTS.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE replays (
    id INTEGER PRIMARY KEY,
    uid TEXT NOT NULL,
    file_hash TEXT UNIQUE,
    fingerprint TEXT,
    file_name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    skip_reason TEXT,
    message TEXT,
    map_name TEXT,
    game_type TEXT,
    major_patch TEXT,
    policy_version TEXT,
    parser_version INTEGER,
    batch_mode INTEGER NOT NULL DEFAULT 0,
    listed INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL
);
CREATE INDEX ix_replays_fp ON replays(fingerprint) WHERE fingerprint IS NOT NULL;
CREATE INDEX ix_replays_list ON replays(listed, updated_at DESC);
CREATE INDEX ix_replays_status ON replays(status, skip_reason);
CREATE TABLE known_files (
    path_key TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    modified_ms INTEGER NOT NULL,
    replay_id INTEGER NOT NULL REFERENCES replays(id) ON DELETE CASCADE
);
CREATE INDEX ix_known_files_replay ON known_files(replay_id);
)sql";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default, hence the 0;
// the other new columns read as NULL in older rows.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE replays ADD COLUMN next_attempt_at INTEGER;
ALTER TABLE replays ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE replays ADD COLUMN skip_code TEXT;
ALTER TABLE replays ADD COLUMN file_path TEXT;
CREATE INDEX ix_replays_next_attempt ON replays(next_attempt_at) WHERE next_attempt_at IS NOT NULL;
)sql";

constexpr std::string_view kVersion3 = R"sql(
ALTER TABLE replays ADD COLUMN game_length_secs INTEGER;
ALTER TABLE replays ADD COLUMN player_hero TEXT;
ALTER TABLE replays ADD COLUMN player_winner INTEGER;
)sql";

// Must stay in ascending order and end at kCurrentVersion: the loop runs the entries as they
// stand, and the early return compares with that constant.
constexpr std::array<Migration, 3> kMigrations{{{1, kVersion1}, {2, kVersion2}, {3, kVersion3}}};

// A new database file reports 0, which makes every migration apply.
std::int64_t user_version(sqlite::Connection& connection) {
    auto stmt = connection.prepare("PRAGMA user_version");
    return stmt.step() ? stmt.column_int(0) : 0;
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

void apply_schema(sqlite::Connection& connection) {
    connection.exec(kConnectionSettings);
    const std::int64_t current = user_version(connection);
    // A negative version reads as a huge unsigned one: a later program's file, left alone.
    if (current < 0 || current >= kCurrentVersion) return;
    // A database at version 1 skips the first entry, then commits 2 and 3 separately.
    for (const Migration& m : kMigrations) {
        if (m.version <= current) continue;
        std::string batch = "BEGIN; ";
        batch += m.sql;
        batch += " PRAGMA user_version = " + std::to_string(m.version) + "; COMMIT;";
        try {
            connection.exec(batch);
        } catch (const sqlite::Error& e) {
            // A failing statement stops the batch before its COMMIT, which can leave the
            // transaction open on the connection.
            connection.rollback_quietly();
            throw sqlite::Error("ledger migration v" + std::to_string(m.version) + " failed: " + e.what(), e.code());
        }
        logging::info("tarvix_uploader_lib::ledger::schema", "Ledger schema migrated to v{}", m.version);
    }
}

void quick_check(sqlite::Connection& connection) {
    // One problem is enough to know the file is damaged; the check stops there.
    auto stmt = connection.prepare("PRAGMA quick_check(1)");
    if (!stmt.step()) return;
    std::string found = stmt.column_text(0);
    if (found == "ok") return;
    // The first report starts with the database's name on a line of its own.
    constexpr std::string_view kHeading = "*** in database main ***\n";
    if (found.starts_with(kHeading)) found.erase(0, kHeading.size());
    for (char& ch : found) {
        if (ch == '\n') ch = ' ';
    }
    // SQLite delivers the damage as an ordinary result row, not as a failed call, so the error
    // code is supplied here.
    throw sqlite::Error(std::string(sqlite3_errstr(SQLITE_CORRUPT)) + " (" + found + ")", SQLITE_CORRUPT);
}

}  // namespace tarvix_uploader_lib::ledger::schema
