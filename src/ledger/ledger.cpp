/*
 * Keeps a SQLite record of what became of each replay file, so that finished files are skipped,
 * failed ones are retried later and the user sees a history. Results enter through record or
 * record_batch and are merged by upsert_replay inside one transaction; it also ties path, size and
 * modification time in known_files to the row in replays. lookup and the known-file methods read
 * that back, while due_retries followed by claim_due_retry drives repeat uploads. The query and
 * update methods take a Hold before they touch connection_. replace_damaged swaps that connection
 * for a new one when the file is found damaged.
 */
#include "ledger/ledger.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "ledger/path_key.hpp"
#include "ledger/schema.hpp"
#include "ledger/sqlite.hpp"
#include "logging.hpp"
#include "replay_parser/maps.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::ledger {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::ledger";

// Statuses grouped the way the history and its counters group them.
#define TARVIX_FAILED_SET "('rejected','forbidden','rate_limited','unauthorized','error','unreadable')"
// These are string literals, so the compiler joins them into the constexpr statements around them.
// All three statuses here are also in the failed set: a row waiting for its next attempt already
// counts as failed in the history. They are also statuses that is_settled_status refuses, and the
// two have to stay in step, or rows would get a retry time that no query ever picks up.
#define TARVIX_RETRYABLE_SET "('rate_limited', 'unauthorized', 'error')"

// Both row lookups return id, status, listed and attempt count in the same order, because
// upsert_replay picks one of them at run time and reads the columns by number.
constexpr std::string_view kSelectByHash =
    "SELECT id, status, listed, COALESCE(attempt_count, 0) FROM replays WHERE file_hash = ?1";
// "+file_hash" steers the planner to the fingerprint index rather than the NULL run of the hash index.
constexpr std::string_view kSelectByFingerprint =
    "SELECT id, status, listed, COALESCE(attempt_count, 0) FROM replays "
    "WHERE +file_hash IS NULL AND fingerprint = ?1";
// The stored value comes first in each COALESCE, so this can only fill gaps and never replaces
// anything. kFullUpdate has the order reversed for the values it keeps.
constexpr std::string_view kFillIn =
    "UPDATE replays SET "
    "fingerprint=COALESCE(fingerprint, ?2), "
    "game_length_secs=COALESCE(game_length_secs, ?3), "
    "player_hero=COALESCE(player_hero, ?4), "
    "player_winner=COALESCE(player_winner, ?5) "
    "WHERE id=?1";
// Parameters 3 to 22 carry the same values here as in kFullUpdate, which lets one lambda in
// upsert_replay bind both. Only 1 and 2 differ: uid and file_hash here, row id and uid there. A
// new column has to be numbered alike in both statements.
constexpr std::string_view kInsert =
    "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, "
    "map_name, game_type, major_patch, policy_version, parser_version, batch_mode, listed, updated_at, "
    "skip_code, file_path, attempt_count, next_attempt_at, game_length_secs, player_hero, player_winner) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)";
// Where the new value comes first in a COALESCE, a null in the record leaves the stored value
// standing. Status, skip_reason, message, policy_version and parser_version are overwritten even
// with null, since they describe the latest outcome. file_hash is not written: a row found by hash
// already has it, and a row found by fingerprint is only looked for when the record has no hash.
constexpr std::string_view kFullUpdate =
    "UPDATE replays SET uid=?2, fingerprint=COALESCE(?3, fingerprint), file_name=?4, "
    "status=?5, skip_reason=?6, message=?7, "
    "map_name=COALESCE(?8, map_name), game_type=COALESCE(?9, game_type), "
    "major_patch=COALESCE(?10, major_patch), "
    "policy_version=?11, parser_version=?12, batch_mode=?13, listed=?14, updated_at=?15, "
    "skip_code=COALESCE(?16, skip_code), file_path=COALESCE(?17, file_path), "
    "attempt_count=?18, next_attempt_at=?19, "
    "game_length_secs=COALESCE(?20, game_length_secs), player_hero=COALESCE(?21, player_hero), "
    "player_winner=COALESCE(?22, player_winner) "
    "WHERE id=?1";
// "+listed" keeps the planner off ix_replays_list (which would walk every listed row) and on the
// fingerprint index.
constexpr std::string_view kFingerprintListedElsewhere =
    "SELECT EXISTS(SELECT 1 FROM replays WHERE +listed = 1 AND fingerprint = ?1 "
    "AND (?2 IS NULL OR file_hash IS NOT ?2))";
// One entry per path: when a file is changed or replaced, its new size, time and replay take the
// place of the old ones.
constexpr std::string_view kUpsertKnownFile =
    "INSERT INTO known_files (path_key, size, modified_ms, replay_id) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(path_key) DO UPDATE SET size=excluded.size, modified_ms=excluded.modified_ms, "
    "replay_id=excluded.replay_id";
// The IS NOT NULL tests let a caller bind just one of the two keys. Hash and fingerprint can hit
// different rows, so the reader has to expect several statuses.
constexpr std::string_view kLookup =
    "SELECT status FROM replays "
    "WHERE (?1 IS NOT NULL AND file_hash = ?1) OR (?2 IS NOT NULL AND fingerprint = ?2)";
// Size and time are part of the match, so a file edited in place gives no row and is treated as
// new. The join also drops an entry whose replay row no longer exists.
constexpr std::string_view kKnownFileState =
    "SELECT r.status, r.listed, r.file_path FROM known_files k JOIN replays r ON r.id = k.replay_id "
    "WHERE k.path_key = ?1 AND k.size = ?2 AND k.modified_ms = ?3";
// CROSS JOIN keeps the planner on one pass over known_files with a row lookup into replays.
constexpr std::string_view kKnownFilesAll =
    "SELECT k.path_key, k.size, k.modified_ms, r.status, r.listed, r.file_path FROM known_files k "
    "CROSS JOIN replays r ON r.id = k.replay_id";
// The highest rowid stands in for the number of rows: SQLite reads it from the end of the table
// instead of counting. Deleted rows can make it larger than the real count, which only matters for
// the choice of strategy in known_file_states.
constexpr std::string_view kKnownFilesExtent = "SELECT COALESCE(MAX(rowid), 0) FROM known_files";
// The longest overdue rows come first and one call gets at most 64. The rest stay due and turn up
// in a later call, once the earlier ones have been claimed or cancelled.
constexpr std::string_view kDueRetries =
    "SELECT id, file_path FROM replays "
    "WHERE status IN " TARVIX_RETRYABLE_SET " "
    "AND next_attempt_at IS NOT NULL "
    "AND next_attempt_at <= ?1 "
    "AND file_path IS NOT NULL "
    "ORDER BY next_attempt_at ASC "
    "LIMIT 64";
// Repeats the conditions of kDueRetries for a single row, because its state may have changed since
// the list was fetched.
constexpr std::string_view kClaimSelect =
    "SELECT uid, COALESCE(attempt_count, 0) FROM replays "
    "WHERE id = ?1 "
    "AND status IN " TARVIX_RETRYABLE_SET " "
    "AND next_attempt_at IS NOT NULL "
    "AND next_attempt_at <= ?2";
// The due test stands in the UPDATE as well, so that a claim which moved the time forward after
// the SELECT makes this one change no rows. claim_due_retry takes its answer from that count.
constexpr std::string_view kClaimUpdate =
    "UPDATE replays SET attempt_count = ?2, next_attempt_at = ?3 "
    "WHERE id = ?1 AND next_attempt_at IS NOT NULL AND next_attempt_at <= ?4";
// Stored paths are compared through the same key function as every other path (registered on
// the connection), so capitals outside ASCII and a forward-slash long-path prefix match too.
constexpr std::string_view kPendingRetry =
    "SELECT EXISTS(SELECT 1 FROM replays "
    "WHERE next_attempt_at IS NOT NULL "
    "AND next_attempt_at > ?2 "
    "AND file_path IS NOT NULL "
    "AND tarvix_path_key(file_path) = ?1)";
// history_row reads these columns by position, 0 for uid up to 19 for player_winner, so an
// insertion here means renumbering there.
constexpr std::string_view kHistoryColumns =
    "uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, game_type, "
    "major_patch, policy_version, parser_version, batch_mode, listed, updated_at, skip_code, file_path, "
    "game_length_secs, player_hero, player_winner";
// A comparison yields 1 or 0 in SQLite, so each SUM counts the rows that match. Over no rows at
// all SUM is null, hence the COALESCE. The last column compares updated_at as text, which works
// because the bound start of day is written by the same formatter as the stored times.
constexpr std::string_view kStats =
    "SELECT COUNT(*), "
    "COALESCE(SUM(status IN ('queued','success')), 0), "
    "COALESCE(SUM(status IN " TARVIX_FAILED_SET "), 0), "
    "COALESCE(SUM(status = 'duplicate'), 0), "
    "COALESCE(SUM(status = 'skipped'), 0), "
    "COALESCE(SUM(status IN ('queued','success') AND updated_at >= ?1), 0) "
    "FROM replays WHERE listed = 1";
// A skip made under another policy, or under an unknown one, may be decided differently now. The
// null test is needed because <> with a null is never true. RETURNING hands the paths of the
// deleted rows back to purge_policy_skips.
constexpr std::string_view kPurgePolicySkips =
    "DELETE FROM replays WHERE status = 'skipped' "
    "AND (skip_reason IN ('old_patch', 'unsupported_patch', 'disallowed_mode', 'too_large') "
    "OR skip_code IN ('UNSUPPORTED_PATCH', 'DISALLOWED_MODE', 'TOO_LARGE')) "
    "AND (policy_version IS NULL OR policy_version <> ?1) "
    "RETURNING file_path";
// Only decisions by an older or unrecorded parser go. With ?1 = 5, rows marked 4 or null are
// deleted, and rows marked 5 or 6 stay.
constexpr std::string_view kPurgeParserDecisions =
    "DELETE FROM replays "
    "WHERE ((status = 'skipped' AND skip_reason IN ('brawl', 'unknown_mode', 'no_winner')) "
    "OR status = 'unreadable') "
    "AND (parser_version IS NULL OR parser_version < ?1)";

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Stops at the largest value instead of overflowing, which is undefined for signed integers. The
// test is turned round to a > max - b so that it cannot overflow itself; this needs b > 0, which
// is checked first.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kMaxI64 - b) return kMaxI64;
    return a + b;
}

// Empty text counts as absent. Otherwise every record with an empty hash would be matched to the
// same row.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string_view> text) {
    if (text && !text->empty()) return std::string(*text);
    return std::nullopt;
}

// A present map name is canonicalised by its trimmed text; a blank one is kept as it stands.
std::optional<std::string> normalise_map_name(const std::optional<std::string>& map_name) {
    if (!map_name) return std::nullopt;
    const std::string_view trimmed = util::trim_white_space(*map_name);
    if (trimmed.empty()) return map_name;
    return replay_parser::canonical_map_name(trimmed);
}

// Used both when writing and when reading the hero name, so a blank one stored in the table also
// comes out as absent.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// SQLite integers are signed and 64 bits wide, so the full unsigned range fits without a change of
// sign.
std::optional<std::int64_t> opt_int(const std::optional<std::uint32_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

std::optional<std::int64_t> opt_int(const std::optional<bool>& v) {
    if (!v) return std::nullopt;
    return *v ? 1 : 0;
}

std::string error_text(const std::exception& e) { return e.what(); }

/// Creates the folder a ledger file goes in; the error text when that fails.
std::optional<std::string> create_parent_folder(const std::filesystem::path& path) {
    // A bare file name has no parent and goes into the current folder, so there is nothing to
    // create.
    if (!path.has_parent_path()) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
    return std::nullopt;
}

/// Why the file at `path` that failed to open with `e` is no readable ledger at all (a folder or
/// another non-file in its place, not a database, a damaged one); none when it failed for a
/// reason a later start may not meet (no permission, a full disk, a lock).
std::optional<std::string> unreadable_reason(const std::filesystem::path& path, const sqlite::Error& e) {
    // What stands at the path is examined before the error code, so a folder or other non-file is
    // recognised whatever code SQLite gave. If the path cannot be examined or does not exist, only
    // the code decides.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return std::filesystem::is_directory(status) ? std::string("a folder, not a file") : std::string("not a file");
    }
    if (sqlite::is_damage_code(e.code())) return std::string(e.what());
    return std::nullopt;
}

// SQLite calls this for tarvix_path_key(x), with exactly one argument as registered in
// open_connection. Null stays null, so a comparison with it does not match.
void sql_path_key(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The text has to be fetched before its length: sqlite3_value_text may convert the value to
    // UTF-8, and sqlite3_value_bytes then gives the size of that converted form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    try {
        const std::string key = path_key(std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(size)));
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because key is
        // destroyed when this block ends.
        sqlite3_result_text64(ctx, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (const std::exception& e) {
        // An exception must not travel through SQLite's C code, so it is turned into an error of
        // the running statement.
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

// True when a listed row with the same fingerprint belongs to another file. IS NOT treats null as
// an ordinary value, so a listed row without a hash counts as another file when this record has
// one. With no hash given, any listed row with the fingerprint counts.
bool fingerprint_listed_elsewhere(Connection& c, const std::optional<std::string>& fingerprint,
                                  const std::optional<std::string>& file_hash) {
    if (!fingerprint) return false;
    auto stmt = c.prepare(kFingerprintListedElsewhere);
    stmt.bind(1, *fingerprint).bind(2, file_hash);
    return stmt.step() && stmt.column_int(0) != 0;
}

// The stored row as upsert_replay needs it, read before anything is written so that the old listed
// flag and attempt count are still known after the update.
struct ExistingRow {
    std::int64_t id;
    std::string status;
    bool listed;
    std::int64_t attempt_count;
};

// Merges one record into `replays` (and `known_files`) inside the caller's transaction; answers
// whether a row became listed that was not listed before.
bool upsert_replay(Connection& c, const LedgerRecord& record, const std::optional<KnownFileEntry>& known_file) {
    const StatusColumns columns = status_to_columns(record.status);
    // An upload still in progress is not an outcome and leaves no row behind.
    if (record.status.kind() == model::UploadStatusKind::InFlight) return false;
    const auto hash = non_empty(record.file_hash);
    const auto fingerprint = non_empty(record.fingerprint);
    const bool settled = is_settled_status(columns.status);
    // Without either key the row could not be found again, and each report would add another one.
    if (!hash && !fingerprint) return false;

    std::optional<ExistingRow> existing;
    {
        // A record with a hash is matched by hash alone. The fingerprint is used only when there
        // is no hash, and then only among rows that have none either, so two different files of
        // the same game keep separate rows.
        auto stmt = c.prepare(hash ? kSelectByHash : kSelectByFingerprint);
        stmt.bind(1, hash ? *hash : *fingerprint);
        if (stmt.step()) {
            existing = ExistingRow{stmt.column_int(0), stmt.column_text(1), stmt.column_int(2) != 0,
                                   stmt.column_int(3)};
        }
    }

    const std::string updated_at = util::format_rfc3339_millis(record.updated_at);
    const std::int64_t now = util::unix_seconds(record.updated_at);
    const auto map_name = normalise_map_name(record.map_name);
    std::optional<std::string> file_path = non_empty(record.file_path);
    // The key serves as a path of last resort: without a file_path the row would be left out of
    // kDueRetries and never be tried again.
    if (!file_path && known_file && !known_file->path_key.empty()) file_path = known_file->path_key;
    std::optional<std::int64_t> game_length;
    // A length of zero means unknown and is stored as null, so that a later record can still fill
    // it in.
    if (record.game_length_secs && *record.game_length_secs != 0) game_length = *record.game_length_secs;
    const auto player_hero = trimmed_non_empty(record.player_hero);
    const auto player_winner = opt_int(record.player_winner);
    const bool is_duplicate = record.status.kind() == model::UploadStatusKind::Duplicate;
    // Duplicates and skips that ask to be listed are shown only if no other listed row has the
    // same game, which keeps one game from appearing twice in the history.
    const bool hides_behind_listed_game =
        record.listed && (is_duplicate || record.status.kind() == model::UploadStatusKind::Skipped);

    // Gives the attempt count and next attempt time to store. A settled result resets both to 0
    // and null, which takes the row out of the retry queue. An explicit retry_at wins over the
    // computed back-off.
    auto schedule = [&](std::int64_t attempt_count) -> std::pair<std::int64_t, std::optional<std::int64_t>> {
        if (settled) return {0, std::nullopt};
        if (record.retry_at) return {attempt_count, record.retry_at->time_since_epoch().count()};
        const auto attempt = static_cast<std::uint32_t>(
            std::min<std::int64_t>(attempt_count, std::numeric_limits<std::uint32_t>::max()));
        return {attempt_count, saturating_add(now, retry_delay_secs(attempt, record.uid).count())};
    };

    bool row_settled = settled;
    bool answer = false;
    std::int64_t row_id = 0;

    // A final row is kept when the new result is not final or is merely a duplicate. For example,
    // a stored 'success' followed by 'error' stays 'success', while 'rejected' followed by
    // 'success' takes the else branch and is rewritten in full.
    if (existing && is_settled_status(existing->status) && (!settled || is_duplicate)) {
        // A final row only takes what it lacks.
        row_id = existing->id;
        // The stored outcome is final even if this record's is not, so the file may still be
        // entered in known_files below.
        row_settled = true;
        if (fingerprint || game_length || player_hero || player_winner) {
            auto stmt = c.prepare(kFillIn);
            stmt.bind(1, row_id).bind(2, fingerprint).bind(3, game_length).bind(4, player_hero).bind(5, player_winner);
            stmt.run();
        }
    } else {
        bool listed = record.listed;
        // Once listed, a row stays listed; a later unlisted report about the same file does not
        // remove it from the history.
        if (existing && existing->listed) {
            listed = true;
        } else if (hides_behind_listed_game) {
            listed = !fingerprint_listed_elsewhere(c, fingerprint, hash);
        }
        // A new row starts at attempt 1 and a stored count of 2 becomes 3. For a settled result
        // schedule drops this number again.
        const auto planned = schedule(existing ? saturating_add(existing->attempt_count, 1) : 1);
        const std::int64_t attempt_count = planned.first;
        const std::optional<std::int64_t> next_attempt = planned.second;
        // Binds the parameters that both statements share. The caller adds 1 and 2, whose meaning
        // differs between them.
        auto bind_common = [&](Statement& stmt) {
            stmt.bind(3, fingerprint)
                .bind(4, record.file_name)
                .bind(5, columns.status)
                .bind(6, columns.skip_reason)
                .bind(7, columns.message)
                .bind(8, map_name)
                .bind(9, record.game_type)
                .bind(10, record.major_patch)
                .bind(11, record.policy_version)
                .bind(12, opt_int(record.parser_version))
                .bind(13, record.batch_mode)
                .bind(14, listed)
                .bind(15, updated_at)
                .bind(16, record.skip_code)
                .bind(17, file_path)
                .bind(18, attempt_count)
                .bind(19, next_attempt)
                .bind(20, game_length)
                .bind(21, player_hero)
                .bind(22, player_winner);
        };
        if (existing) {
            row_id = existing->id;
            auto stmt = c.prepare(kFullUpdate);
            stmt.bind(1, row_id).bind(2, record.uid);
            bind_common(stmt);
            stmt.run();
            // Compares with the flag as it was before the update, so reporting the same listed
            // replay again answers false.
            answer = listed && !existing->listed;
        } else {
            auto stmt = c.prepare(kInsert);
            stmt.bind(1, record.uid).bind(2, hash);
            bind_common(stmt);
            stmt.run();
            // Has to be read right after the insert, before the write to known_files below can
            // change the connection's last rowid.
            row_id = c.last_insert_rowid();
            answer = listed;
        }
    }

    // Only final outcomes enter known_files; an unsettled file is looked at again next time.
    if (known_file && known_file->size != 0 && known_file->modified_ms != 0 && row_settled) {
        auto stmt = c.prepare(kUpsertKnownFile);
        stmt.bind(1, known_file->path_key)
            .bind(2, known_file->size)
            .bind(3, known_file->modified_ms)
            .bind(4, row_id);
        stmt.run();
    }
    return answer;
}

// Runs `body` inside one deferred transaction: all of it is committed or none of it.
template <class T, class Body>
Result<T> in_transaction(Connection& c, Body&& body) {
    // BEGIN fails when a transaction is already open on this connection, so the body must not call
    // in_transaction again. If it fails nothing was started, and no rollback is needed.
    try {
        c.exec("BEGIN DEFERRED");
    } catch (const sqlite::Error& e) {
        return Result<T>::failure(error_text(e));
    }
    std::optional<T> value;
    try {
        // The value is kept aside until the commit succeeds, so that a caller never gets a result
        // whose rows were not written.
        value.emplace(body());
    } catch (const std::exception& e) {
        c.rollback_quietly();
        return Result<T>::failure(error_text(e));
    }
    try {
        c.exec("COMMIT");
    } catch (const sqlite::Error& e) {
        // A failed commit, for instance on a locked database, can leave the transaction open.
        // Without the rollback the next BEGIN on this connection would fail.
        c.rollback_quietly();
        return Result<T>::failure(error_text(e));
    }
    return std::move(*value);
}

// Turns exceptions into a failed Result, without a transaction: each statement in the body takes
// effect by itself. T comes first because it has to be named by the caller and cannot be deduced
// from the body.
template <class T, class Body>
Result<T> guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Result<T>::failure(error_text(e));
    }
}

// The start of the current local day as UTC text like `updated_at`. When midnight happens twice
// the earlier one counts; when it does not happen at all (a clock change at midnight), the first
// local time the day has.
std::string start_of_local_day(util::SysTime now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    localtime_r(&t, &today);
    auto local_date_of = [](std::time_t x) {
        std::tm tm{};
        localtime_r(&x, &tm);
        return std::tuple(tm.tm_year, tm.tm_mon, tm.tm_mday);
    };
    const auto date = std::tuple(today.tm_year, today.tm_mon, today.tm_mday);
    std::optional<std::time_t> best;
    // Local midnight is tried once as standard time and once as summer time, since the day may
    // begin in either. On the day of a clock change both may be real, and the smaller one wins.
    for (int dst : {0, 1}) {
        // Each round needs a fresh copy, because mktime rewrites the structure it is given.
        std::tm m = today;
        m.tm_hour = m.tm_min = m.tm_sec = 0;
        m.tm_isdst = dst;
        const std::time_t candidate = std::mktime(&m);
        if (candidate == static_cast<std::time_t>(-1)) continue;
        // With a summer-time flag that does not apply, mktime returns a time shifted by the
        // difference, such as 23:00 or 01:00. Converting back and comparing clock and date throws
        // such candidates out.
        std::tm check{};
        localtime_r(&candidate, &check);
        if (check.tm_hour != 0 || check.tm_min != 0 || check.tm_sec != 0 || local_date_of(candidate) != date) continue;
        if (!best || candidate < *best) best = candidate;
    }
    if (!best) {
        // Midnight was skipped: find the first second that already lies on today's date.
        std::time_t lo = t - 48 * 3600;
        std::time_t hi = t;
        // Halves the span while lo lies on an earlier date and hi on today's. 48 hours are 172800
        // seconds, so about 18 steps leave them one second apart, and hi is then the first second
        // of the day. Dates compare as year, month, day tuples.
        while (hi - lo > 1) {
            const std::time_t mid = lo + (hi - lo) / 2;
            (local_date_of(mid) >= date ? hi : lo) = mid;
        }
        best = hi;
    }
    return util::format_rfc3339_millis(std::chrono::system_clock::from_time_t(*best));
}

// One row of the history statement, or nullopt when its required texts are not texts.
std::optional<LedgerRecord> history_row(const Statement& row, util::SysTime now) {
    // These are uid, file_name, status and updated_at. SQLite does not force a column to hold its
    // declared type, so the type is tested for each row, and a bad row is left out instead of
    // failing the whole page.
    for (int required : {0, 3, 4, 14}) {
        if (!row.is_text(required)) return std::nullopt;
    }
    LedgerRecord r;
    r.uid = row.column_text(0);
    r.file_hash = row.column_opt_text(1);
    r.fingerprint = row.column_opt_text(2);
    r.file_name = row.column_text(3);
    r.status = status_from_columns(row.column_text(4), row.column_opt_text(5), row.column_opt_text(6));
    r.map_name = normalise_map_name(row.column_opt_text(7));
    r.game_type = row.column_opt_text(8);
    r.major_patch = row.column_opt_text(9);
    r.policy_version = row.column_opt_text(10);
    // A number outside the 32-bit range would become a different one when cast, so it is treated
    // as unknown.
    if (const auto v = row.column_opt_int(11); v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max()) {
        r.parser_version = static_cast<std::uint32_t>(*v);
    }
    r.batch_mode = row.column_int(12) != 0;
    r.listed = row.column_int(13) != 0;
    // A time that cannot be parsed is replaced by the moment of the query, so the row remains
    // visible.
    r.updated_at = util::parse_rfc3339(row.column_text(14)).value_or(now);
    r.skip_code = row.column_opt_text(15);
    r.file_path = row.column_opt_text(16);
    // Zero and negative lengths read as unknown, and lengths above the 32-bit range are held at
    // its maximum.
    if (const auto v = row.column_opt_int(17); v && *v > 0) {
        r.game_length_secs = static_cast<std::uint32_t>(std::min<std::int64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
    }
    r.player_hero = trimmed_non_empty(row.column_opt_text(18));
    if (const auto v = row.column_opt_int(19)) r.player_winner = *v != 0;
    return r;
}

// The LIKE pattern of a search text: the user's %, _ and \ match themselves.
std::optional<std::string> search_pattern(const std::optional<std::string>& search) {
    if (!search) return std::nullopt;
    const std::string_view trimmed = util::trim_white_space(*search);
    if (trimmed.empty()) return std::nullopt;
    // Builds a "contains" pattern: a search for 50%_a becomes %50\%\_a%. The backslash has to
    // agree with the ESCAPE clause in history_page. Blank text gives no pattern, which means no
    // search at all.
    std::string pattern = "%";
    for (const char ch : trimmed) {
        if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';
    return pattern;
}

// Each text begins with " AND" because history_page appends it to its first condition. The text
// goes into the SQL as it is, so only fixed strings belong here.
std::string_view tab_filter(model::HistoryTab tab) {
    switch (tab) {
        case model::HistoryTab::All: return "";
        case model::HistoryTab::Success: return " AND status IN ('queued','success')";
        case model::HistoryTab::Duplicate: return " AND status = 'duplicate'";
        case model::HistoryTab::Skipped: return " AND status = 'skipped'";
        case model::HistoryTab::Failed: return " AND status IN " TARVIX_FAILED_SET;
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status columns and back-off

StatusColumns status_to_columns(const model::UploadStatus& status) {
    using K = model::UploadStatusKind;
    // Counterpart of status_from_columns; a status text changed here has to be changed there, in
    // is_settled_status and in the SQL above. Duplicate, in-flight and skipped carry no message,
    // so a full update clears one left by an earlier failure. A skip without a reason is stored as
    // OldPatch, the same default that is used on reading.
    switch (status.kind()) {
        case K::Queued: return {"queued", std::nullopt, status.message()};
        case K::Duplicate: return {"duplicate", std::nullopt, std::nullopt};
        case K::InFlight: return {"in_flight", std::nullopt, std::nullopt};
        case K::Skipped:
            return {"skipped",
                    std::string(model::skip_reason_text(status.skip_reason().value_or(model::SkipReason::OldPatch))),
                    std::nullopt};
        case K::Rejected: return {"rejected", std::nullopt, status.message()};
        case K::RateLimited: return {"rate_limited", std::nullopt, status.message()};
        case K::Unauthorized: return {"unauthorized", std::nullopt, status.message()};
        case K::Forbidden: return {"forbidden", std::nullopt, status.message()};
        case K::Error: return {"error", std::nullopt, status.message()};
        case K::Success: return {"success", std::nullopt, status.message()};
        case K::Unreadable: return {"unreadable", std::nullopt, status.message()};
    }
    return {"error", std::nullopt, status.message()};
}

model::UploadStatus status_from_columns(std::string_view status, const std::optional<std::string>& skip_reason,
                                        const std::optional<std::string>& message) {
    using model::UploadStatus;
    // A missing message reads as empty text. A status that matches none of the names below ends up
    // as an error with that message, so a row with an unfamiliar status can still be shown.
    std::string text = message.value_or("");
    if (status == "queued") return UploadStatus::queued(std::move(text));
    if (status == "success") return UploadStatus::success(std::move(text));
    if (status == "rejected") return UploadStatus::rejected(std::move(text));
    if (status == "forbidden") return UploadStatus::forbidden(std::move(text));
    if (status == "unreadable") return UploadStatus::unreadable(std::move(text));
    if (status == "rate_limited") return UploadStatus::rate_limited(std::move(text));
    if (status == "unauthorized") return UploadStatus::unauthorized(std::move(text));
    if (status == "duplicate") return UploadStatus::duplicate();
    if (status == "in_flight") return UploadStatus::in_flight();
    if (status == "skipped") {
        const auto reason = skip_reason ? model::skip_reason_from_str(*skip_reason) : std::nullopt;
        return UploadStatus::skipped(reason.value_or(model::SkipReason::OldPatch));
    }
    return UploadStatus::error(std::move(text));
}

// Settled means that the file needs no further upload attempt. The rest, including 'error',
// 'rate_limited', 'unauthorized', 'in_flight' and unfamiliar texts, is unsettled, which lets a
// later result replace it and keeps the file out of known_files.
bool is_settled_status(std::string_view status) {
    return status == "queued" || status == "success" || status == "skipped" || status == "rejected" ||
           status == "duplicate" || status == "forbidden" || status == "unreadable";
}

// Doubles the wait with each attempt up to six hours, then spreads it by 80 to 120 percent so that
// files that failed together do not all return at once. The spread comes from a hash of the uid,
// so the same replay gets the same factor each time. For uid "a" the hash is 97, which gives 80 +
// 97 * 41 / 256 = 95 percent; attempt 1 then waits 120 * 95 / 100 = 114 seconds.
std::chrono::seconds retry_delay_secs(std::uint32_t attempt, std::string_view uid) {
    constexpr std::uint32_t kCap = 21600;
    std::uint8_t h = 0;
    for (const char ch : uid) h = static_cast<std::uint8_t>(h * 31 + static_cast<std::uint8_t>(ch));
    const std::uint32_t percent = uid.empty() ? 80 : 80 + (static_cast<std::uint32_t>(h) * 41) / 256;
    // Attempt 3 gives 60 << 3 = 480 seconds; attempt 9 would give 30720 and is held at 21600. The
    // shift is limited to 10 because a large attempt count would otherwise shift beyond the 32
    // bits of the type.
    const std::uint32_t base = attempt == 0 ? 120 : std::min<std::uint32_t>(60u << std::min<std::uint32_t>(attempt, 10), kCap);
    // The cap is applied again because 120 percent of 21600 would exceed it. At the cap the waits
    // therefore range from 17280 to 21600 seconds.
    return std::chrono::seconds(std::min<std::uint32_t>(base * percent / 100, kCap));
}

model::UploadResult to_upload_result(const LedgerRecord& record) {
    model::UploadResult r;
    r.id = record.uid;
    r.file_name = record.file_name;
    r.file_hash = record.file_hash.value_or("");
    r.fingerprint = record.fingerprint;
    r.tarvix_status = record.status;
    r.map_name = record.map_name;
    if (record.game_type) {
        // A game type with patch 2.55 reads "type (2.55)". A patch without a game type is not
        // shown.
        r.game_result = record.major_patch ? *record.game_type + " (" + *record.major_patch + ")" : *record.game_type;
    }
    r.game_length_secs = record.game_length_secs;
    r.player_hero = record.player_hero;
    r.player_winner = record.player_winner;
    r.uploaded_at = record.updated_at;
    r.batch_mode = record.batch_mode;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Opening

Ledger::Ledger(std::unique_ptr<Connection> connection, std::shared_ptr<runtime::Clock> clock)
    : connection_(std::move(connection)), clock_(std::move(clock)) {}

Ledger::~Ledger() = default;

namespace {

/// A connection to `name` with the path-key function registered, found intact by the quick check
/// and brought to the current schema. Throws sqlite::Error with SQLite's code.
std::unique_ptr<Connection> open_connection(const std::string& name) {
    auto connection = Connection::open(name, 16);
    // Functions belong to one connection, so each new connection, the in-memory one included, has
    // to come through here, or kPendingRetry would fail to prepare. SQLITE_DETERMINISTIC promises
    // the same result for the same text, so path_key must not depend on changing state.
    if (sqlite3_create_function_v2(connection->handle(), "tarvix_path_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, &sql_path_key, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw sqlite::Error(connection->last_error());
    }
    // Before the schema step, which would otherwise write into a damaged file.
    schema::quick_check(*connection);
    schema::apply_schema(*connection);
    return connection;
}

/// Renames the unreadable file at `path` aside, its journal files with it under the names SQLite
/// looks for beside the new name (left here, they would be replayed into the new ledger). Kept
/// rather than deleted: the outcomes in it may still be recovered by hand.
Result<std::filesystem::path> set_aside_with_journals(const std::filesystem::path& path) {
    auto aside = util::set_aside_broken(path);
    if (!aside) return aside;
    // The suffix is added to the full file name, as SQLite does. Which of these files exist
    // depends on the journal mode and on how the file was last closed, so a failed rename is
    // ignored.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string companion = path.string() + suffix;
        (void)::rename(companion.c_str(), (aside.value().string() + suffix).c_str());
    }
    return aside;
}

}  // namespace

// Lets the exception through, so that open_replacing_unreadable can still read SQLite's error
// code. open_at reduces it to its text.
std::shared_ptr<Ledger> Ledger::open_or_throw(const std::string& name, std::shared_ptr<runtime::Clock> clock) {
    return std::shared_ptr<Ledger>(new Ledger(open_connection(name), std::move(clock)));
}

Result<std::shared_ptr<Ledger>> Ledger::open_at(const std::string& name, std::shared_ptr<runtime::Clock> clock) {
    try {
        return open_or_throw(name, std::move(clock));
    } catch (const std::exception& e) {
        return Result<std::shared_ptr<Ledger>>::failure(error_text(e));
    }
}

// An unreadable file stays where it is and the caller gets an error. replaceable_file_ is not set
// either, so replace_damaged does nothing for a ledger opened this way.
Result<std::shared_ptr<Ledger>> Ledger::open(const std::filesystem::path& path, std::shared_ptr<runtime::Clock> clock) {
    if (auto failed = create_parent_folder(path)) return Result<std::shared_ptr<Ledger>>::failure(std::move(*failed));
    return open_at(path.string(), std::move(clock));
}

// Opens the ledger normally if it can. If the file is no usable ledger, it is renamed aside and an
// empty one is started at the same path, with the reason and the new name of the old file reported
// in the result.
Result<OpenedLedgerFile> Ledger::open_replacing_unreadable(const std::filesystem::path& path,
                                                           std::shared_ptr<runtime::Clock> clock) {
    if (auto failed = create_parent_folder(path)) return Failure{std::move(*failed)};
    OpenedLedgerFile out;
    try {
        // The clock is copied here, not moved, because the second attempt below needs it again.
        out.ledger = open_or_throw(path.string(), clock);
        out.ledger->replaceable_file_ = path;
        return out;
    } catch (const sqlite::Error& e) {
        auto reason = unreadable_reason(path, e);
        // A lock, a full disk or a missing permission may pass, so the file is left alone and only
        // the error is returned. Setting it aside here would lose the user a good ledger.
        if (!reason) return Failure{error_text(e)};
        out.unreadable_reason = std::move(*reason);
    } catch (const std::exception& e) {
        return Failure{error_text(e)};
    }
    auto aside = set_aside_with_journals(path);
    if (!aside) {
        return Failure{fmt::format("{} ({}), and it could not be set aside: {}", out.unreadable_reason, path.string(),
                                   aside.error())};
    }
    out.set_aside = std::move(aside).value();
    auto fresh = open_at(path.string(), std::move(clock));
    if (!fresh) return Failure{fresh.error()};
    out.ledger = std::move(fresh).value();
    out.ledger->replaceable_file_ = path;
    return out;
}

// Exchanges a connection that has reported damage for a new one while the Ledger object lives on,
// so holders of the shared pointer need not notice. It tries a new file at the same path first and
// an in-memory ledger after that. A method that has called this must not go on using statements of
// the old connection.
void Ledger::replace_damaged() const noexcept {
    const auto& damage = connection_->damage();
    // Nothing happens without reported damage, after an earlier replacement, or when no file was
    // named as replaceable.
    if (!damage || replaced_ || replaceable_file_.empty()) return;
    // Set before the work begins, so there is at most one replacement per Ledger, even if this one
    // fails.
    replaced_ = true;
    // Copied because damage refers to something held by the connection, which is destroyed below.
    const std::string reason = *damage;
    const std::string file = replaceable_file_.string();
    try {
        // The old connection is closed first, its cached statements finalised with it: the close
        // folds the write-ahead log into the file it belongs to (what it holds is then set aside
        // too), and removes that log by the name the new ledger's own log would have by then.
        connection_->rollback_quietly();
        connection_.reset();
        auto aside = set_aside_with_journals(replaceable_file_);
        if (aside) {
            try {
                connection_ = open_connection(file);
                logging::warn(kLogTarget, "Ledger {} is damaged ({}); kept it as {} and started a new ledger", file,
                              reason, aside.value().string());
                return;
            } catch (const std::exception& e) {
                logging::error(kLogTarget,
                               "Ledger {} is damaged ({}); kept it as {}, but a new ledger could not be made there "
                               "({}); using an in-memory ledger for the rest of this session",
                               file, reason, aside.value().string(), e.what());
            }
        } else {
            logging::error(kLogTarget,
                           "Ledger {} is damaged ({}) and could not be set aside ({}); using an in-memory ledger "
                           "for the rest of this session",
                           file, reason, aside.error());
        }
        // Reached when the old file could not be renamed or no new one could be opened. Outcomes
        // recorded from here on last only until the program ends.
        connection_ = open_connection(":memory:");
    } catch (const std::exception& e) {
        // Without any connection the next method would dereference a null pointer, so the program
        // stops with a message. If the failure came before the reset, the old connection is still
        // there and stays in use.
        if (!connection_) logging::panic(fmt::format("in-memory SQLite: {}", e.what()));
    }
}

Result<std::shared_ptr<Ledger>> Ledger::open_in_memory(std::shared_ptr<runtime::Clock> clock) {
    return open_at(":memory:", std::move(clock));
}

// ---------------------------------------------------------------------------------------------
// Meta and counts

Result<std::optional<std::string>> Ledger::meta_get(std::string_view key) const {
    Hold hold(*this);
    return guarded<std::optional<std::string>>([&]() -> std::optional<std::string> {
        auto stmt = connection_->prepare("SELECT value FROM meta WHERE key = ?1");
        stmt.bind(1, key);
        // A key that is not there is a success without a value; a failed Result means that the
        // query itself went wrong.
        if (!stmt.step()) return std::nullopt;
        return stmt.column_text(0);
    });
}

Result<Done> Ledger::meta_set(std::string_view key, std::string_view value) const {
    Hold hold(*this);
    return guarded<Done>([&] {
        auto stmt = connection_->prepare(
            "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        stmt.bind(1, key).bind(2, value);
        stmt.run();
        return Done{};
    });
}

Result<LedgerCounts> Ledger::counts() const {
    Hold hold(*this);
    return guarded<LedgerCounts>([&] {
        auto count = [&](std::string_view sql) {
            auto stmt = connection_->prepare(sql);
            return stmt.step() ? stmt.column_int(0) : 0;
        };
        LedgerCounts c;
        c.listed = count("SELECT COUNT(*) FROM replays WHERE listed = 1");
        c.rows = count("SELECT COUNT(*) FROM replays");
        c.known_files = count("SELECT COUNT(*) FROM known_files");
        return c;
    });
}

// Replaces the whole set. It has its own mutex, apart from the connection's Hold, because the keys
// live in memory and lookup reads them only after it has let go of the connection.
void Ledger::set_legacy_keys(std::unordered_set<std::string> keys) const {
    std::unique_lock lock(legacy_mutex_);
    legacy_keys_ = std::move(keys);
}

// ---------------------------------------------------------------------------------------------
// Records and dedupe

Result<bool> Ledger::record(const LedgerRecord& record, const std::optional<KnownFileEntry>& known_file) const {
    Hold hold(*this);
    // The answer is true only if the replay became visible in the history through this call, not
    // merely because something was written.
    return in_transaction<bool>(*connection_, [&] { return upsert_replay(*connection_, record, known_file); });
}

// All items share one transaction, so a failure in any of them undoes the whole batch. Later items
// see the rows of earlier ones, so two items with the same hash end up in one row. The result is
// the number of items given, including those that upsert_replay passes over.
Result<std::size_t> Ledger::record_batch(std::span<const BatchItem> items) const {
    if (items.empty()) return std::size_t{0};
    Hold hold(*this);
    return in_transaction<std::size_t>(*connection_, [&] {
        for (const auto& item : items) (void)upsert_replay(*connection_, item.record, item.known_file);
        return items.size();
    });
}

// Tells whether a file still needs uploading. Any settled match decides: if the hash finds an
// 'error' row and the fingerprint a 'success' row, the answer is Settled. Unsettled means that a
// row exists but has no final outcome yet.
LedgerLookup Ledger::lookup(std::optional<std::string_view> file_hash,
                            std::optional<std::string_view> fingerprint) const {
    const auto hash = non_empty(file_hash);
    const auto fp = non_empty(fingerprint);
    if (!hash && !fp) return LedgerLookup::NotFound;
    bool found = false;
    bool settled = false;
    {
        Hold hold(*this);
        bool prepared = false;
        try {
            auto stmt = connection_->prepare(kLookup);
            prepared = true;
            stmt.bind(1, hash).bind(2, fp);
            while (stmt.step()) {
                if (!stmt.is_text(0)) continue;
                found = true;
                settled = settled || is_settled_status(stmt.column_text(0));
            }
        } catch (const sqlite::Error& e) {
            // A failed lookup counts as no matching row; the legacy keys still apply.
            found = settled = false;
            if (!prepared) {
                logging::error(kLogTarget, "ledger lookup failed: {}", e.what());
            }
        }
    }
    if (settled) return LedgerLookup::Settled;
    {
        // The legacy set holds hashes and fingerprints together, so both are looked up in it. It
        // comes after the database and can turn NotFound or Unsettled into Settled.
        std::shared_lock lock(legacy_mutex_);
        if (!legacy_keys_.empty() && ((hash && legacy_keys_.contains(*hash)) || (fp && legacy_keys_.contains(*fp)))) {
            return LedgerLookup::Settled;
        }
    }
    return found ? LedgerLookup::Unsettled : LedgerLookup::NotFound;
}

namespace {

/// The state of the file `key` from its row's status, listed flag and file path (columns `first`
/// to `first + 2` of `stmt`): skipped only when the row is the listed one of this very file.
KnownFileState known_state_of(Statement& stmt, int first, std::string_view key) {
    const std::string status = stmt.column_text(first);
    if (!is_settled_status(status)) return KnownFileState::Unknown;
    if (status != "skipped") return KnownFileState::Settled;
    // Copies of one file share a row by hash, but the row names one path. Only the file at that
    // path answers Skipped; the others answer Settled. Both sides of the comparison go through
    // path_key, as the stored path may be spelled differently.
    const bool own = stmt.column_int(first + 1) != 0 && stmt.is_text(first + 2) &&
                     path_key(stmt.column_text(first + 2)) == key;
    return own ? KnownFileState::Skipped : KnownFileState::Settled;
}

/// One known-file question on a prepared kKnownFileState, which is reset for the next.
KnownFileState known_state_in(Statement& stmt, std::string_view path_key, std::uint64_t size,
                              std::uint64_t modified_ms) {
    if (size == 0 || modified_ms == 0) return KnownFileState::Unknown;
    stmt.bind(1, path_key).bind(2, size).bind(3, modified_ms);
    const KnownFileState state = stmt.step() ? known_state_of(stmt, 0, path_key) : KnownFileState::Unknown;
    // SQLite refuses new bindings on a statement that has been stepped but not reset, so this is
    // needed before the next file is asked about.
    stmt.reset();
    return state;
}

/// Answers the known-file questions from one pass over the known files.
void answer_from_table(Connection& c, std::span<const KnownFileEntry> files, std::vector<KnownFileState>& out) {
    // The keys are views into the path_key texts of files, so the map must not outlive that span.
    // emplace keeps the first index when a path is given twice; the loop at the end handles the
    // later ones.
    std::unordered_map<std::string_view, std::size_t> asked;
    asked.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].size != 0 && files[i].modified_ms != 0) asked.emplace(files[i].path_key, i);
    }
    auto stmt = c.prepare(kKnownFilesAll);
    while (stmt.step()) {
        const std::string key = stmt.column_text(0);
        const auto it = asked.find(key);
        if (it == asked.end()) continue;
        const KnownFileEntry& f = files[it->second];
        // The path alone is not enough: if size or time differ, the file has changed since it was
        // recorded and stays Unknown.
        if (static_cast<std::uint64_t>(stmt.column_int(1)) == f.size &&
            static_cast<std::uint64_t>(stmt.column_int(2)) == f.modified_ms) {
            out[it->second] = known_state_of(stmt, 3, key);
        }
    }
    // The same key asked twice gets the answer of its first asking.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto it = asked.find(files[i].path_key);
        // Size and time have to agree as well, since the answer holds only for that state of the
        // file.
        if (it != asked.end() && it->second != i && files[i].size == files[it->second].size &&
            files[i].modified_ms == files[it->second].modified_ms) {
            out[i] = out[it->second];
        }
    }
}

}  // namespace

std::vector<KnownFileState> Ledger::known_file_states(std::span<const KnownFileEntry> files) const {
    // Every answer starts as Unknown, which makes the caller look at the file again. After an
    // error the answers found so far are returned and the remaining ones keep that value.
    std::vector<KnownFileState> out(files.size(), KnownFileState::Unknown);
    Hold hold(*this);
    try {
        // The transaction gives all reads below the same view of the database, so the answers fit
        // together even if another connection writes in between.
        connection_->exec("BEGIN DEFERRED");
    } catch (const sqlite::Error&) {
        return out;
    }
    try {
        // Asked about a good share of the table (a rescan), one pass over it costs less than a
        // lookup per file; asked about a few files, the lookups do.
        std::int64_t extent = 0;
        {
            auto stmt = connection_->prepare(kKnownFilesExtent);
            if (stmt.step()) extent = stmt.column_int(0);
        }
        // With 300 files the single pass is chosen up to an extent of 1200; below 256 files the
        // lookups are always used.
        if (files.size() >= 256 && extent <= static_cast<std::int64_t>(files.size()) * 4) {
            answer_from_table(*connection_, files, out);
        } else {
            auto stmt = connection_->prepare(kKnownFileState);
            for (std::size_t i = 0; i < files.size(); ++i) {
                out[i] = known_state_in(stmt, files[i].path_key, files[i].size, files[i].modified_ms);
            }
        }
        connection_->exec("COMMIT");
    } catch (const sqlite::Error&) {
        connection_->rollback_quietly();
    }
    return out;
}

// Same question for one file. It needs no transaction, because a single statement already sees one
// state of the database. An error answers Unknown, so the file is examined rather than passed
// over.
KnownFileState Ledger::known_file_state(std::string_view path_key, std::uint64_t size,
                                        std::uint64_t modified_ms) const {
    if (size == 0 || modified_ms == 0) return KnownFileState::Unknown;
    Hold hold(*this);
    try {
        auto stmt = connection_->prepare(kKnownFileState);
        return known_state_in(stmt, path_key, size, modified_ms);
    } catch (const sqlite::Error&) {
        return KnownFileState::Unknown;
    }
}

// ---------------------------------------------------------------------------------------------
// Retry schedule

Result<std::vector<DueRetry>> Ledger::due_retries(std::chrono::sys_seconds now) const {
    Hold hold(*this);
    return guarded<std::vector<DueRetry>>([&] {
        auto stmt = connection_->prepare(kDueRetries);
        stmt.bind(1, static_cast<std::int64_t>(now.time_since_epoch().count()));
        std::vector<DueRetry> due;
        while (stmt.step()) {
            if (!stmt.is_text(1)) continue;
            std::string path = stmt.column_text(1);
            if (path.empty()) continue;
            due.push_back(DueRetry{stmt.column_int(0), std::move(path)});
        }
        return due;
    });
}

// Takes one due retry and at once plans the attempt after it. If the program stops in the middle
// of the upload, the row therefore comes due again by itself. False means that the row is gone,
// settled, cancelled or no longer due.
Result<bool> Ledger::claim_due_retry(std::int64_t id, std::chrono::sys_seconds now) const {
    const std::int64_t now_s = now.time_since_epoch().count();
    Hold hold(*this);
    return guarded<bool>([&] {
        std::string uid;
        std::int64_t count = 0;
        {
            auto stmt = connection_->prepare(kClaimSelect);
            stmt.bind(1, id).bind(2, now_s);
            if (!stmt.step()) return false;
            uid = stmt.column_text(0);
            count = stmt.column_int(1);
        }
        const std::int64_t new_count = saturating_add(count, 1);
        const auto attempt =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(new_count, 0, std::numeric_limits<std::uint32_t>::max()));
        // With a stored count of 2, an empty uid and now = 1000, the new count is 3, the delay is
        // 480 * 80 / 100 = 384 and the next attempt falls at 1384.
        const std::int64_t next = saturating_add(now_s, retry_delay_secs(attempt, uid).count());
        auto stmt = connection_->prepare(kClaimUpdate);
        stmt.bind(1, id).bind(2, new_count).bind(3, next).bind(4, now_s);
        stmt.run();
        return connection_->changes() > 0;
    });
}

// The row keeps its status and count; without a time, none of the retry queries selects it. A
// later unsettled result for the same file schedules it anew. An id that does not exist is no
// error.
Result<Done> Ledger::cancel_retry(std::int64_t id) const {
    Hold hold(*this);
    return guarded<Done>([&] {
        auto stmt = connection_->prepare("UPDATE replays SET next_attempt_at = NULL WHERE id = ?1");
        stmt.bind(1, id);
        stmt.run();
        return Done{};
    });
}

bool Ledger::has_pending_retry(std::string_view path_key, std::uint64_t size, std::uint64_t modified_ms,
                               std::chrono::sys_seconds now) const {
    // Also true for a file with a final outcome, so the answer really means that there is nothing
    // to do now. This call finishes with its own Hold before the next line takes another.
    if (known_file_state(path_key, size, modified_ms) != KnownFileState::Unknown) return true;
    Hold hold(*this);
    try {
        auto stmt = connection_->prepare(kPendingRetry);
        // Only times after now count as pending; a retry that is already due answers false here.
        stmt.bind(1, path_key).bind(2, static_cast<std::int64_t>(now.time_since_epoch().count()));
        return stmt.step() && stmt.column_int(0) != 0;
    } catch (const sqlite::Error&) {
        return false;
    }
}

// Removes the verdict on an unreadable file, so that lookup no longer finds it by that hash. Rows
// with any other status are left alone, and the result tells whether there was one to remove.
Result<bool> Ledger::forget_unreadable(std::string_view file_hash) const {
    Hold hold(*this);
    return guarded<bool>([&] {
        auto stmt = connection_->prepare("DELETE FROM replays WHERE file_hash = ?1 AND status = 'unreadable'");
        stmt.bind(1, file_hash);
        stmt.run();
        return connection_->changes() > 0;
    });
}

// ---------------------------------------------------------------------------------------------
// History, statistics, clean-up

Result<model::HistoryPage> Ledger::history_page(const model::HistoryQuery& query) const {
    const auto pattern = search_pattern(query.search);
    std::string condition = "listed = 1";
    condition += tab_filter(query.tab);
    // Without a search the text clause is left out, so the count and the page read only the
    // listing index instead of every row; the user's text is only ever bound as ?1.
    if (pattern) {
        condition +=
            " AND (?1 IS NULL OR file_name LIKE ?1 ESCAPE '\\' OR map_name LIKE ?1 ESCAPE '\\' "
            "OR player_hero LIKE ?1 ESCAPE '\\')";
    }
    // A limit of 0 becomes 1, and anything above 500 is cut to 500, so one call cannot load the
    // whole table.
    const std::int64_t limit = std::clamp<std::int64_t>(query.limit, 1, 500);
    const util::SysTime now = clock_->now();

    Hold hold(*this);
    return guarded<model::HistoryPage>([&] {
        model::HistoryPage page;
        {
            auto stmt = connection_->prepare("SELECT COUNT(*) FROM replays WHERE " + condition);
            // Without a search this statement has no parameters, and binding one would be an
            // error.
            if (pattern) stmt.bind(1, *pattern);
            const std::int64_t total = stmt.step() ? stmt.column_int(0) : 0;
            page.total = static_cast<std::uint32_t>(std::clamp<std::int64_t>(total, 0, std::numeric_limits<std::uint32_t>::max()));
        }
        // The id breaks ties between equal times, so rows keep their order from page to page and
        // none is repeated or missed while the table is unchanged.
        auto stmt = connection_->prepare("SELECT " + std::string(kHistoryColumns) + " FROM replays WHERE " + condition +
                                         " ORDER BY updated_at DESC, id DESC LIMIT ?2 OFFSET ?3");
        // ?1 can be bound even when the text clause is left out: SQLite counts parameters up to
        // the highest number used, and that is ?3 here. It is then simply null and unused.
        stmt.bind(1, pattern).bind(2, limit).bind(3, static_cast<std::int64_t>(query.offset));
        while (stmt.step()) {
            // Rows that history_row turns down are still part of page.total, so a page can hold
            // fewer items than the count suggests.
            if (auto record = history_row(stmt, now)) page.items.push_back(to_upload_result(*record));
        }
        return page;
    });
}

Result<model::UploadStats> Ledger::stats() const {
    const std::string today = start_of_local_day(clock_->now());
    Hold hold(*this);
    return guarded<model::UploadStats>([&] {
        auto stmt = connection_->prepare(kStats);
        // The day is the user's local one, worked out as a UTC text, so "today" starts at local
        // midnight.
        stmt.bind(1, today);
        model::UploadStats s;
        if (stmt.step()) {
            s.total = stmt.column_int(0);
            s.successful = stmt.column_int(1);
            s.failed = stmt.column_int(2);
            s.duplicates = stmt.column_int(3);
            s.skipped = stmt.column_int(4);
            s.today = stmt.column_int(5);
        }
        return s;
    });
}

Result<Done> Ledger::clear_all() const {
    Hold hold(*this);
    // One transaction, so a failure half-way never leaves known files without their replays or
    // the other way round.
    return in_transaction<Done>(*connection_, [&] {
        // The meta table and the legacy keys in memory are not touched, so lookup goes on
        // answering Settled for files found among those keys.
        connection_->exec("DELETE FROM known_files; DELETE FROM replays;");
        return Done{};
    });
}

namespace {
// Runs one DELETE with its parameter (if any) bound as ?1; the number of deleted rows.
template <class... Param>
Result<std::uint64_t> delete_rows(Connection& c, std::string_view sql, const Param&... param) {
    // The pack is there to allow zero or one argument. More than one would be bound to ?1 in turn,
    // each replacing the one before.
    static_assert(sizeof...(Param) <= 1);
    return guarded<std::uint64_t>([&] {
        auto stmt = c.prepare(sql);
        (stmt.bind(1, param), ...);
        stmt.run();
        return static_cast<std::uint64_t>(c.changes());
    });
}
}  // namespace

// Also deletes unlisted rows, so the number can be higher than the failed count shown by stats.
// Rows waiting for a retry belong to the set too, and their planned attempts go with them.
Result<std::uint64_t> Ledger::clear_failed() const {
    Hold hold(*this);
    return delete_rows(*connection_, "DELETE FROM replays WHERE status IN " TARVIX_FAILED_SET);
}

// Narrower than clear_failed: planned retries are not affected, as a forbidden row is settled and
// has none.
Result<std::uint64_t> Ledger::clear_forbidden() const {
    Hold hold(*this);
    return delete_rows(*connection_, "DELETE FROM replays WHERE status = 'forbidden'");
}

Result<std::vector<std::string>> Ledger::purge_policy_skips(std::string_view policy_version) const {
    Hold hold(*this);
    return guarded<std::vector<std::string>>([&] {
        auto stmt = connection_->prepare(kPurgePolicySkips);
        stmt.bind(1, policy_version);
        // Gets one entry per deleted row, with an empty text where no path was stored, so its size
        // is the number of deleted rows. Callers have to pass over the empty ones.
        std::vector<std::string> paths;
        while (stmt.step()) paths.push_back(stmt.is_text(0) ? stmt.column_text(0) : std::string());
        return paths;
    });
}

// Drops decisions that a newer parser might make differently, so those files can be examined
// again. Skips that depend on the policy are left to purge_policy_skips.
Result<std::uint64_t> Ledger::purge_parser_decisions(std::uint32_t parser_version) const {
    Hold hold(*this);
    return delete_rows(*connection_, kPurgeParserDecisions, static_cast<std::int64_t>(parser_version));
}

#undef TARVIX_FAILED_SET
#undef TARVIX_RETRYABLE_SET

}  // namespace tarvix_uploader_lib::ledger
