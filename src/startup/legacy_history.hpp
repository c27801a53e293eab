#pragma once
/// The one-time move of the legacy history file "history.json" into the ledger at start-up, and
/// its removal once the ledger holds it. A file that cannot be read is never treated as an empty
/// history: the import then reports the error, imports nothing and keeps the file for the next
/// start, so the history it holds is not lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "json/json.hpp"
#include "ledger/ledger.hpp"
#include "policy.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::startup {

inline constexpr std::string_view kLegacyHistoryFileName = "history.json";
/// A history file larger than this is not read (it stays in place, the import reports it).
inline constexpr std::uintmax_t kMaxLegacyHistoryBytes = 256u * 1024 * 1024;

/// The three values of the legacy history file; each absent when the file lacks the key.
struct LegacyHistory {
    std::optional<json::Value> upload_history;
    std::optional<json::Value> uploaded_hashes;
    std::optional<json::Value> known_files;
};

/// Reads the file: a missing file is an empty history (a fresh installation); a file that exists
/// but cannot be read, is too large or is not a JSON object is an error, with the reason.
[[nodiscard]] Result<LegacyHistory> read_legacy_history(const std::filesystem::path& path);

/// The read-only dedupe keys of a history whose import failed: the strings of "uploaded_hashes"
/// (only when it is an array of strings alone), then the non-empty "file_hash" and "fingerprint"
/// strings of each "upload_history" entry.
[[nodiscard]] std::unordered_set<std::string> legacy_dedupe_keys(const LegacyHistory& history);

/// The import at start-up. Does nothing when the ledger's "json_import_done" is "1" except the
/// removal; otherwise reads `history_path` (absent: nothing to read), imports it and logs the
/// report. On any error (unreadable file, failed import) logs it, hands the file's dedupe keys
/// to the ledger for this run and keeps the file. Removes the file only once the ledger is
/// file-backed (`file_backed`) and holds the import.
void import_legacy_history_file(const ledger::Ledger& ledger, const std::optional<std::filesystem::path>& history_path,
                                bool file_backed, const policy::CutoffPolicy& policy);

/// Deletes the migrated history file when it is a regular file; logs only a removal or its
/// failure. Never fails.
void remove_legacy_history_store(const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::startup
