#pragma once
/// The ledger's database schema: the connection settings, the versioned migration texts and the
/// step that brings a database of any older version up to the current one. The database file is a
/// persisted format, so the texts here never change once released; a new version appends a step.

#include <cstdint>
#include <span>
#include <string_view>

#include "ledger/sqlite.hpp"

namespace tarvix_uploader_lib::ledger::schema {

/// One migration: the `user_version` it brings the database to and the statements that do it.
struct Migration {
    std::int64_t version;
    std::string_view sql;
};

/// The schema version a fully migrated database has.
inline constexpr std::int64_t kCurrentVersion = 3;

/// Every migration, oldest first.
[[nodiscard]] std::span<const Migration> migrations();

/// Applies the connection settings (WAL, foreign keys, busy time-out), then every migration newer
/// than the database's `user_version`, each in its own transaction together with the version bump,
/// logging "Ledger schema migrated to v{}" after each. A database at the current version or a later
/// one (or with a negative version) is left as it is. Throws sqlite::Error with the SQLite text, or
/// with "ledger migration v{} failed: {}" when a migration fails (earlier ones stay committed).
void apply_schema(sqlite::Connection& connection);

/// SQLite's quick check of the whole file (every page's b-tree structure, but not whether the
/// indexes agree with their tables, which would cost a sort per index). Throws sqlite::Error with
/// SQLITE_CORRUPT and "database disk image is malformed ({first problem found})" when the file is
/// damaged, or the check's own error (SQLITE_CORRUPT or SQLITE_NOTADB included).
void quick_check(sqlite::Connection& connection);

}  // namespace tarvix_uploader_lib::ledger::schema
