#pragma once
/// The one-time move of the legacy JSON history ("history.json": upload history, dedupe keys and
/// known files) into the ledger. Runs once at start-up, before the ledger is shared, in a single
/// transaction that also marks the ledger as imported, so it lands completely or not at all.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "ledger/ledger.hpp"
#include "policy.hpp"

namespace tarvix_uploader_lib::ledger {

/// A known-files entry of the legacy history: the file's size, time and content identity.
struct LegacyKnownFile {
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
    std::string file_hash;
    std::optional<std::string> fingerprint;
    bool is_skipped = false;
};

void read_json(const json::Value& value, LegacyKnownFile& out);

/// What the import did; logged at start-up and stored as JSON under the meta key
/// "json_import_report".
struct ImportReport {
    /// The ledger had been imported before; every counter is 0 then.
    bool already_done = false;
    /// Distinct file hashes among the imported history entries.
    std::uint64_t history_rows = 0;
    /// History entries passed over for an empty file hash.
    std::uint64_t history_without_hash = 0;
    /// Known-file entries imported.
    std::uint64_t known_files = 0;
    /// Dedupe keys that needed a row of their own.
    std::uint64_t orphan_keys = 0;
    /// Skipped entries whose old-patch skip the current policy confirms.
    std::uint64_t skipped_old_patch_confirmed = 0;
    /// Skipped entries left for the policy to judge again.
    std::uint64_t skipped_to_reevaluate = 0;

    friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

/// {"already_done": …, "history_rows": …, …} in field order.
[[nodiscard]] json::Value to_json(const ImportReport& report);
/// "ImportReport { already_done: false, history_rows: 3, … }", for the start-up log line.
[[nodiscard]] std::string debug_string(const ImportReport& report);

/// Imports the three values of history.json (each absent when the file lacks the key), judging
/// the old skips against `policy`. A ledger imported before answers at once with already_done.
/// Errors: "upload_history: {}", "uploaded_hashes: {}", "known_files: {}" for malformed values,
/// a verification text, or the SQLite text; the ledger is then left exactly as it was.
[[nodiscard]] Result<ImportReport> import_legacy_history(const Ledger& ledger,
                                                         const std::optional<json::Value>& upload_history,
                                                         const std::optional<json::Value>& uploaded_hashes,
                                                         const std::optional<json::Value>& known_files,
                                                         const policy::CutoffPolicy& policy);

}  // namespace tarvix_uploader_lib::ledger
