/*
 * Moves the old JSON history into the ledger once, then deletes the file.
 * import_legacy_history_file drives it: a flag in the ledger tells whether the import is done,
 * read_legacy_history turns the file into three optional values, and the ledger's import takes
 * them. Each failure returns before the removal at the end, so the file outlives it. When the
 * import itself fails, legacy_dedupe_keys draws the keys from the values already read.
 */
#include "startup/legacy_history.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>

#include "ledger/legacy_import.hpp"
#include "logging.hpp"
#include "startup/common.hpp"
#include "util/files.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

constexpr std::string_view kImportDoneKey = "json_import_done";

// A failed count becomes part of the log text, so it does not disturb an import that has
// succeeded.
std::string counts_text(const Result<ledger::LedgerCounts>& counts) {
    if (!counts.ok()) return fmt::format("Err(\"{}\")", counts.error());
    const auto& c = counts.value();
    return fmt::format("Ok(({}, {}, {}))", c.listed, c.rows, c.known_files);
}

// Three significant digits, in seconds from 1000 ms up: 12.345 ms gives "12.3ms" and 1234.5 ms
// gives "1.23s".
std::string duration_text(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (ms >= 1000.0) return fmt::format("{:.3}s", ms / 1000.0);
    return fmt::format("{:.3}ms", ms);
}

}  // namespace

Result<LegacyHistory> read_legacy_history(const std::filesystem::path& path) {
    // Opened by its own name only: a link in its place is never followed, a pipe never waited on.
    const util::OwnFile file = util::open_own_file(path, O_RDONLY);
    // Must come before the check for a regular file, or a fresh installation would be reported as
    // an error.
    if (file.kind == util::OwnFileKind::Missing) return LegacyHistory{};
    if (file.kind != util::OwnFileKind::Regular) return Failure{fmt::format("{} is not a file", path.string())};
    if (!file.fd.valid()) {
        return Failure{fmt::format("{} cannot be read: {}", path.string(), std::strerror(file.error))};
    }
    Result<std::string> text = util::read_up_to(file.fd.get(), kMaxLegacyHistoryBytes);
    if (!text.ok()) return Failure{fmt::format("{} cannot be read: {}", path.string(), text.error())};
    // A text of exactly the limit, 268435456 bytes, is still accepted.
    if (text.value().size() > kMaxLegacyHistoryBytes) {
        return Failure{fmt::format("{} is too large to read (over {} bytes)", path.string(), kMaxLegacyHistoryBytes)};
    }
    json::Value doc;
    try {
        doc = json::parse(text.value());
    } catch (const json::Error& e) {
        return Failure{fmt::format("{} is not valid JSON: {}", path.string(), e.what())};
    }
    if (!doc.is_object()) return Failure{fmt::format("{} does not hold a JSON object", path.string())};
    LegacyHistory history;
    const json::Object& object = doc.object();
    auto take = [&](std::string_view key) -> std::optional<json::Value> {
        const json::Value* v = object.find(key);
        // Only a missing key gives nullopt; a key whose value is JSON null is passed on as a
        // value.
        if (v == nullptr) return std::nullopt;
        return *v;
    };
    history.upload_history = take("upload_history");
    history.uploaded_hashes = take("uploaded_hashes");
    history.known_files = take("known_files");
    return history;
}

std::unordered_set<std::string> legacy_dedupe_keys(const LegacyHistory& history) {
    std::unordered_set<std::string> keys;
    if (history.uploaded_hashes && history.uploaded_hashes->is_array()) {
        const json::Array& items = history.uploaded_hashes->array();
        // One item of another type rejects the whole array: ["a", 1] adds no key, not even "a".
        // The entries of upload_history are still looked at afterwards.
        bool all_strings = true;
        for (const json::Value& item : items) all_strings = all_strings && item.is_string();
        if (all_strings) {
            for (const json::Value& item : items) keys.insert(item.string());
        }
    }
    if (history.upload_history && history.upload_history->is_array()) {
        for (const json::Value& entry : history.upload_history->array()) {
            for (std::string_view member : {"file_hash", "fingerprint"}) {
                const json::Value* v = entry.object().find(member);
                // Hashes and fingerprints share one set, so a key that appears in both lists is
                // kept once.
                if (v != nullptr && v->is_string() && !v->string().empty()) keys.insert(v->string());
            }
        }
    }
    return keys;
}

void import_legacy_history_file(const ledger::Ledger& ledger, const std::optional<std::filesystem::path>& history_path,
                                bool file_backed, const policy::CutoffPolicy& policy) {
    const auto done = ledger.meta_get(kImportDoneKey);
    // A flag that cannot be read counts as not done, so the import is tried; its report can still
    // say that it was done already.
    const bool already_done = done.ok() && done.value() == std::optional<std::string>("1");
    if (!already_done) {
        LegacyHistory history;
        if (history_path) {
            auto read = read_legacy_history(*history_path);
            if (!read.ok()) {
                // Nothing was read, so nothing is imported and the file stays for the next start.
                logging::error(kTarget, "history.json could not be read ({}); nothing was imported and it stays for the next start",
                               read.error());
                return;
            }
            history = std::move(read).value();
        }
        // Without a path the import still runs, with all three values absent.
        const auto started = std::chrono::steady_clock::now();
        auto report = ledger::import_legacy_history(ledger, history.upload_history, history.uploaded_hashes,
                                                    history.known_files, policy);
        if (!report.ok()) {
            logging::error(kTarget, "history.json import failed ({}); using its dedupe keys read-only this session",
                           report.error());
            // Reached only when the import failed; an unreadable file has returned above, with no
            // keys to hand over.
            ledger.set_legacy_keys(legacy_dedupe_keys(history));
            return;
        }
        // A report of an earlier import is not logged as a new one, but control still goes on to
        // the removal.
        if (!report.value().already_done) {
            logging::info(kTarget, "Imported history.json into the ledger in {}: {}; ledger (listed, rows, known_files) = {}",
                          duration_text(std::chrono::steady_clock::now() - started),
                          ledger::debug_string(report.value()), counts_text(ledger.counts()));
        }
    }
    // Reached only when the flag was set or the import reported no error. With a ledger that is
    // not file-backed the history file stays, as the copy on disk.
    if (file_backed && history_path) remove_legacy_history_store(*history_path);
}

void remove_legacy_history_store(const std::filesystem::path& path) {
    std::error_code ec;
    // Looks at the entry itself, so a symbolic link is not taken for a regular file and stays in
    // place.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return;
    // remove gives false without an error when the file has vanished since the check, hence the
    // "not removed" text below.
    if (std::filesystem::remove(path, ec) && !ec) {
        logging::info(kTarget, "Removed migrated legacy history store {}", path.string());
    } else {
        logging::debug(kTarget, "Could not remove migrated legacy history store {}: {}", path.string(),
                       ec ? ec.message() : std::string("not removed"));
    }
}

}  // namespace tarvix_uploader_lib::startup
