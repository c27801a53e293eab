#include "ledger/legacy_import.hpp"

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/sqlite.hpp"
#include "replay_parser/maps.hpp"
#include "util/random.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::ledger {

using sqlite::Connection;

// Decodes into a local and moves it to `out` at the end, so an exception from a bad field leaves
// `out` as it was.
void read_json(const json::Value& value, LegacyKnownFile& out) {
    LegacyKnownFile f;
    json::read_object(value, "struct LegacyKnownFile",
                      {
                          json::field("size", f.size),
                          json::field("modified_ms", f.modified_ms),
                          json::field("file_hash", f.file_hash),
                          json::field("fingerprint", f.fingerprint),
                          json::field("is_skipped", f.is_skipped, json::kDefault),
                      },
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
    out = std::move(f);
}

// The form run_import stores in the meta table beside the done flag.
json::Value to_json(const ImportReport& r) {
    return json::Object{
        {"already_done", r.already_done},
        {"history_rows", r.history_rows},
        {"history_without_hash", r.history_without_hash},
        {"known_files", r.known_files},
        {"orphan_keys", r.orphan_keys},
        {"skipped_old_patch_confirmed", r.skipped_old_patch_confirmed},
        {"skipped_to_reevaluate", r.skipped_to_reevaluate},
    };
}

std::string debug_string(const ImportReport& r) {
    return "ImportReport { already_done: " + std::string(r.already_done ? "true" : "false") +
           ", history_rows: " + std::to_string(r.history_rows) +
           ", history_without_hash: " + std::to_string(r.history_without_hash) +
           ", known_files: " + std::to_string(r.known_files) + ", orphan_keys: " + std::to_string(r.orphan_keys) +
           ", skipped_old_patch_confirmed: " + std::to_string(r.skipped_old_patch_confirmed) +
           ", skipped_to_reevaluate: " + std::to_string(r.skipped_to_reevaluate) + " }";
}

namespace {

/// A failure that ends the import with its own text.
struct ImportFailure {
    // Handed on unchanged as the error of the Result. The type does not derive from
    // std::exception, so it needs its own catch clause wherever it can arrive.
    std::string message;
};

// "Quick Match (2.55.4)" gives the mode and the patch; either is absent when blank.
std::pair<std::optional<std::string>, std::optional<std::string>> split_game_result(std::string_view text) {
    auto non_blank = [](std::string_view s) -> std::optional<std::string> {
        s = util::trim_white_space(s);
        if (s.empty()) return std::nullopt;
        return std::string(s);
    };
    // The first '(' and the last ')' are paired, so inner parentheses stay in the patch: "Mode (a
    // (b))" gives "a (b)".
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // Without a proper pair, as in "Quick Match" or ")x(", the whole text is the mode and there is
    // no patch.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return {non_blank(text), std::nullopt};
    }
    // In "Quick Match (2.55.4)" the parentheses are at 12 and 19, so the patch is the 6 characters
    // from 13. The mode loses its trailing space in non_blank, and text after the ')' is dropped.
    return {non_blank(text.substr(0, open)), non_blank(text.substr(open + 1, close - open - 1))};
}

// The old key list mixes file hashes and fingerprints without saying which is which; this shape,
// 64 hex digits of either case, alone decides the column a key goes to.
bool is_hex_digest(std::string_view key) {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The last component of a stored path key, either separator counting.
std::string last_component(std::string_view key) {
    while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.remove_suffix(1);
    // Trailing separators are gone by now, so "C:\games\a.rep\" still gives "a.rep".
    const auto sep = key.find_last_of("\\/");
    std::string_view name = sep == std::string_view::npos ? key : key.substr(sep + 1);
    // Dots and a bare drive name no file: "C:\" has been cut to "C:" and gives an empty text.
    if (name == "." || name == ".." || (sep == std::string_view::npos && name.ends_with(':'))) return {};
    return std::string(name);
}

// A key is answered by a row of its file or game whose outcome says the replay reached the service
// or was judged; a row that only failed does not guard against a second upload.
bool legacy_key_resolvable(Connection& c, std::string_view key) {
    // The key is tried against both columns. The status list is narrower than is_settled_status: a
    // row that is forbidden or unreadable is final there but does not answer a key here.
    auto stmt = c.prepare(
        "SELECT EXISTS(SELECT 1 FROM replays WHERE (file_hash = ?1 OR fingerprint = ?1) "
        "AND status IN ('queued','success','duplicate','skipped','rejected'))");
    stmt.bind(1, key);
    return stmt.step() && stmt.column_int(0) != 0;
}

// The file hash is unique in the table, so at most one row matches; nullopt means the content has
// no row yet, whatever its outcome would be.
std::optional<std::int64_t> find_replay_id(Connection& c, std::string_view file_hash) {
    auto stmt = c.prepare("SELECT id FROM replays WHERE file_hash = ?1");
    stmt.bind(1, file_hash);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_int(0);
}

// A file-hash key whose row has some other outcome (a failed upload, say) cannot get a row of its
// own: the file hash is unique, and the insert would fail the import at every start. That row
// stands for the key as it is.
bool legacy_key_held_by_hash_row(Connection& c, std::string_view key) {
    return is_hex_digest(key) && find_replay_id(c, key).has_value();
}

// Adds a row that exists only for dedupe: unlisted, with a fresh uid and no policy version. It is
// a plain INSERT with no conflict clause, so the caller must first make sure that no row holds
// `file_hash`. Returns the new row's id, for known_files to point at.
std::int64_t insert_orphan_legacy_row(Connection& c, const std::optional<std::string>& file_hash,
                                      const std::optional<std::string>& fingerprint, std::string_view file_name,
                                      const model::UploadStatus& status, util::SysTime now) {
    const StatusColumns columns = status_to_columns(status);
    auto stmt = c.prepare(
        "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, batch_mode, "
        "listed, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 0, ?8)");
    stmt.bind(1, util::uuid_v4_string())
        .bind(2, file_hash)
        .bind(3, fingerprint)
        .bind(4, file_name)
        .bind(5, columns.status)
        .bind(6, columns.skip_reason)
        .bind(7, columns.message)
        .bind(8, util::format_rfc3339_millis(now));
    stmt.run();
    return c.last_insert_rowid();
}

// An absent section reads as an empty container, so a ledger with no old data still completes the
// import and gets its flag. A decoding error is prefixed with the section name to show which of
// the three was malformed.
template <class T>
T read_section(const std::optional<json::Value>& value, std::string_view name) {
    if (!value) return T{};
    try {
        return json::from_value<T>(*value);
    } catch (const json::Error& e) {
        throw ImportFailure{std::string(name) + ": " + e.what()};
    }
}

// An existing row of the same file hash takes over the entry's values and becomes listed. Two
// columns differ: the stored fingerprint survives when the entry has none, and parser_version is
// left alone on conflict, while a new row gets NULL there.
constexpr std::string_view kUpsertHistoryRow =
    "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, "
    "game_type, major_patch, policy_version, parser_version, batch_mode, listed, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, 1, ?13) "
    "ON CONFLICT(file_hash) DO UPDATE SET uid = excluded.uid, "
    "fingerprint = COALESCE(excluded.fingerprint, fingerprint), file_name = excluded.file_name, "
    "status = excluded.status, skip_reason = excluded.skip_reason, message = excluded.message, "
    "map_name = excluded.map_name, game_type = excluded.game_type, major_patch = excluded.major_patch, "
    "policy_version = excluded.policy_version, batch_mode = excluded.batch_mode, listed = 1, "
    "updated_at = excluded.updated_at";

struct HistoryDecision {
    model::UploadStatus status;
    // Set only when the current policy confirmed an old-patch skip. Without it the row counts as
    // decided under no policy, which Ledger::purge_policy_skips releases for a new judgement.
    std::optional<std::string> policy_version;
};

// Chooses the status an old entry is stored with and counts the skips. The brawl test comes before
// the status test, so an entry recorded as a success on a brawl map is stored as a brawl skip too.
HistoryDecision decide_history_status(const model::UploadResult& entry, const std::optional<std::string>& patch,
                                      const policy::CutoffPolicy& policy, const std::string& version,
                                      ImportReport& report) {
    using replay_parser::is_aram_map;
    using replay_parser::is_brawl_map;
    // Either the map name or the file name is enough. A match rules out the brawl skip, even when
    // the game result starts with "Brawl".
    const bool aram = (entry.map_name && is_aram_map(*entry.map_name)) || is_aram_map(entry.file_name);
    if (!aram) {
        const bool brawl = (entry.game_result && entry.game_result->starts_with("Brawl")) ||
                           (entry.map_name && is_brawl_map(*entry.map_name)) || is_brawl_map(entry.file_name);
        if (brawl) return {model::UploadStatus::skipped(model::SkipReason::Brawl), std::nullopt};
    }
    if (entry.tarvix_status.kind() != model::UploadStatusKind::Skipped) return {entry.tarvix_status, std::nullopt};
    // Whatever the old reason, a skip is an old-patch skip that the current policy judges again.
    const auto old_patch = model::UploadStatus::skipped(model::SkipReason::OldPatch);
    // An entry without a patch, such as one whose result is just "Quick Match", cannot be
    // confirmed and falls through to re-evaluation.
    if (patch && policy::is_old_patch(*patch, policy)) {
        ++report.skipped_old_patch_confirmed;
        return {old_patch, version};
    }
    ++report.skipped_to_reevaluate;
    return {old_patch, std::nullopt};
}

// Expects an open transaction and throws on failure with rows already written, so the caller must
// roll back.
ImportReport run_import(Connection& c, const std::vector<model::UploadResult>& history,
                        const std::set<std::string>& legacy_keys,
                        const std::map<std::string, LegacyKnownFile>& known_files, const policy::CutoffPolicy& policy,
                        util::SysTime now) {
    const std::string version = policy::policy_version(policy);
    ImportReport report;
    std::set<std::string> history_hashes;

    for (const auto& entry : history) {
        // The upsert finds an existing row by file hash, so an entry without one has nothing to be
        // matched on; it is counted and left out.
        if (entry.file_hash.empty()) {
            ++report.history_without_hash;
            continue;
        }
        std::optional<std::string> mode;
        std::optional<std::string> patch;
        if (entry.game_result) std::tie(mode, patch) = split_game_result(*entry.game_result);
        const HistoryDecision decision = decide_history_status(entry, patch, policy, version, report);
        const StatusColumns columns = status_to_columns(decision.status);

        // A stored final outcome is not replaced by one that is not final: a stored success
        // survives an old failed entry, while a stored failure gives way to an old success. When
        // both are final, the imported entry wins.
        bool keep_existing = false;
        {
            auto stmt = c.prepare("SELECT status FROM replays WHERE file_hash = ?1");
            stmt.bind(1, entry.file_hash);
            keep_existing = stmt.step() && is_settled_status(stmt.column_text(0)) && !is_settled_status(columns.status);
        }
        if (!keep_existing) {
            std::optional<std::string> map_name;
            if (entry.map_name) {
                const std::string_view trimmed = util::trim_white_space(*entry.map_name);
                if (!trimmed.empty()) map_name = replay_parser::canonical_map_name(trimmed);
            }
            std::optional<std::string> fingerprint;
            // An empty text must become NULL, or the COALESCE in the upsert would take it and wipe
            // a stored fingerprint.
            if (entry.fingerprint && !entry.fingerprint->empty()) fingerprint = entry.fingerprint;
            auto stmt = c.prepare(kUpsertHistoryRow);
            stmt.bind(1, entry.id)
                .bind(2, entry.file_hash)
                .bind(3, fingerprint)
                .bind(4, entry.file_name)
                .bind(5, columns.status)
                .bind(6, columns.skip_reason)
                .bind(7, columns.message)
                .bind(8, map_name)
                .bind(9, mode)
                .bind(10, patch)
                .bind(11, decision.policy_version)
                .bind(12, entry.batch_mode)
                .bind(13, util::format_rfc3339_millis(entry.uploaded_at));
            stmt.run();
        }
        // Recorded even when the existing row was kept, since the check below only asks that the
        // hash has a row. Being a set, it counts two entries of one hash as one history row.
        history_hashes.insert(entry.file_hash);
    }
    report.history_rows = history_hashes.size();

    // path key → the row the imported entry points at, for the verification below.
    std::vector<std::pair<std::string, std::int64_t>> imported_files;
    for (const auto& [key, file] : known_files) {
        // An entry without a hash, size or time cannot identify an unchanged file. It is passed
        // over before the counter, which must match the number verified at the end.
        if (file.file_hash.empty() || file.size == 0 || file.modified_ms == 0) continue;
        ++report.known_files;
        std::optional<std::string> fingerprint;
        if (file.fingerprint && !file.fingerprint->empty()) fingerprint = file.fingerprint;
        std::int64_t row_id = 0;
        if (const auto found = find_replay_id(c, file.file_hash)) {
            row_id = *found;
            if (fingerprint) {
                // Fills a gap only; a fingerprint the row already has is kept.
                auto stmt = c.prepare("UPDATE replays SET fingerprint = ?2 WHERE id = ?1 AND fingerprint IS NULL");
                stmt.bind(1, row_id).bind(2, *fingerprint);
                stmt.run();
            }
        } else {
            // A skipped file gets an old-patch skip without policy version, so it can be judged
            // again; for the others, duplicate is a final status that holds off another upload.
            const auto status = file.is_skipped ? model::UploadStatus::skipped(model::SkipReason::OldPatch)
                                                : model::UploadStatus::duplicate();
            // A second path with the same hash finds this row through find_replay_id and shares
            // it.
            row_id = insert_orphan_legacy_row(c, file.file_hash, fingerprint, last_component(key), status, now);
        }
        auto stmt = c.prepare(
            "INSERT INTO known_files (path_key, size, modified_ms, replay_id) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(path_key) DO UPDATE SET size = excluded.size, modified_ms = excluded.modified_ms, "
            "replay_id = excluded.replay_id");
        stmt.bind(1, key)
            .bind(2, file.size)
            .bind(3, file.modified_ms)
            .bind(4, row_id);
        stmt.run();
        imported_files.emplace_back(key, row_id);
    }

    for (const auto& key : legacy_keys) {
        // Runs after history and files so that only keys those steps left unanswered get a row of
        // their own.
        if (key.empty() || legacy_key_resolvable(c, key) || legacy_key_held_by_hash_row(c, key)) continue;
        if (is_hex_digest(key)) {
            // Duplicate is among the statuses legacy_key_resolvable accepts, so the key passes the
            // verification below.
            insert_orphan_legacy_row(c, key, std::nullopt, "", model::UploadStatus::duplicate(), now);
        } else {
            insert_orphan_legacy_row(c, std::nullopt, key, "", model::UploadStatus::duplicate(), now);
        }
        ++report.orphan_keys;
    }

    for (const auto& key : legacy_keys) {
        // The same two tests as in the loop above, repeated once all rows are written: a key that
        // neither test covers would lose its dedupe protection, so the import fails instead.
        if (!key.empty() && !legacy_key_resolvable(c, key) && !legacy_key_held_by_hash_row(c, key)) {
            throw ImportFailure{"verification failed: legacy key " + key + " not resolvable"};
        }
    }
    for (const auto& hash : history_hashes) {
        if (!find_replay_id(c, hash)) throw ImportFailure{"verification failed: history row " + hash + " missing"};
    }
    // Only the rows this import wrote are checked: rows the table held before (written while an
    // earlier import had failed) are no reason to fail, which would repeat at every start.
    std::uint64_t present = 0;
    for (const auto& [key, row_id] : imported_files) {
        auto stmt = c.prepare("SELECT replay_id FROM known_files WHERE path_key = ?1");
        stmt.bind(1, key);
        // The row id is compared too, so a path that points at another replay counts as missing.
        if (stmt.step() && stmt.column_int(0) == row_id) ++present;
    }
    if (present != report.known_files) {
        throw ImportFailure{"verification failed: known_files " + std::to_string(present) + " != legacy " +
                            std::to_string(report.known_files)};
    }

    std::string report_text;
    try {
        report_text = json::write(to_json(report));
    } catch (...) {
        // The report is only informative; failing to serialize it stores an empty text rather than
        // undoing the import.
        report_text.clear();
    }
    // Written in the same transaction as the rows, so the flag can never be committed without
    // them. The '1' is the value import_legacy_history compares with.
    auto stmt = c.prepare(
        "INSERT INTO meta(key, value) VALUES (?1, '1'), (?2, ?3) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    stmt.bind(1, "json_import_done").bind(2, "json_import_report").bind(3, report_text);
    stmt.run();
    return report;
}

}  // namespace

Result<ImportReport> import_legacy_history(const Ledger& ledger, const std::optional<json::Value>& upload_history,
                                           const std::optional<json::Value>& uploaded_hashes,
                                           const std::optional<json::Value>& known_files,
                                           const policy::CutoffPolicy& policy) {
    // Asked before with_connection: ledger operations take the same non-recursive mutex, so
    // calling one inside the callback would deadlock.
    const auto done = ledger.meta_get("json_import_done");
    if (!done.ok()) return Result<ImportReport>::failure(done.error());
    if (done.value() == "1") {
        // Only already_done is set; the counters of the earlier run are not read back from the
        // meta table.
        ImportReport report;
        report.already_done = true;
        return report;
    }
    std::vector<model::UploadResult> history;
    std::set<std::string> keys;
    std::map<std::string, LegacyKnownFile> files;
    // All decoding happens before the connection is locked, so a malformed section fails with no
    // transaction to undo.
    try {
        history = read_section<std::vector<model::UploadResult>>(upload_history, "upload_history");
        const auto key_list = read_section<std::vector<std::string>>(uploaded_hashes, "uploaded_hashes");
        keys.insert(key_list.begin(), key_list.end());
        files = read_section<std::map<std::string, LegacyKnownFile>>(known_files, "known_files");
    } catch (const ImportFailure& f) {
        return Result<ImportReport>::failure(f.message);
    }
    const util::SysTime now = ledger.clock().now();

    return ledger.with_connection([&](Connection& c) -> Result<ImportReport> {
        try {
            c.exec("BEGIN");
            ImportReport report = run_import(c, history, keys, files, policy, now);
            c.exec("COMMIT");
            return report;
        } catch (const ImportFailure& f) {
            // Undoes every row since BEGIN, which leaves the ledger as it was and lets the import
            // be tried again.
            c.rollback_quietly();
            return Result<ImportReport>::failure(f.message);
        } catch (const std::exception& e) {
            c.rollback_quietly();
            return Result<ImportReport>::failure(e.what());
        }
    });
}

}  // namespace tarvix_uploader_lib::ledger
