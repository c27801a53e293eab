#include "startup/legacy_history.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ledger/legacy_import.hpp"
#include "logging.hpp"
#include "startup/common.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

constexpr std::string_view kImportDoneKey = "json_import_done";

std::string counts_text(const Result<ledger::LedgerCounts>& counts) {
    if (!counts.ok()) return fmt::format("Err(\"{}\")", counts.error());
    const auto& c = counts.value();
    return fmt::format("Ok(({}, {}, {}))", c.listed, c.rows, c.known_files);
}

std::string duration_text(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (ms >= 1000.0) return fmt::format("{:.3}s", ms / 1000.0);
    return fmt::format("{:.3}ms", ms);
}

}  // namespace

Result<LegacyHistory> read_legacy_history(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Failure{fmt::format("{} cannot be read: {}", path.string(), ec.message())};
    }
    if (!std::filesystem::exists(status)) return LegacyHistory{};
    if (!std::filesystem::is_regular_file(status)) return Failure{fmt::format("{} is not a file", path.string())};
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return Failure{fmt::format("{} cannot be read: {}", path.string(), ec.message())};
    if (size > kMaxLegacyHistoryBytes) {
        return Failure{fmt::format("{} is too large to read ({} bytes)", path.string(), size)};
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()) || in.bad()) {
        // An empty file makes operator<< fail without an error of the stream: that is a file
        // without a JSON object, reported below.
        if (size != 0) return Failure{fmt::format("{} cannot be read", path.string())};
    }
    json::Value doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::Error& e) {
        return Failure{fmt::format("{} is not valid JSON: {}", path.string(), e.what())};
    }
    if (!doc.is_object()) return Failure{fmt::format("{} does not hold a JSON object", path.string())};
    LegacyHistory history;
    const json::Object& object = doc.object();
    auto take = [&](std::string_view key) -> std::optional<json::Value> {
        const json::Value* v = object.find(key);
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
                if (v != nullptr && v->is_string() && !v->string().empty()) keys.insert(v->string());
            }
        }
    }
    return keys;
}

void import_legacy_history_file(const ledger::Ledger& ledger, const std::optional<std::filesystem::path>& history_path,
                                bool file_backed, const policy::CutoffPolicy& policy) {
    const auto done = ledger.meta_get(kImportDoneKey);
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
        const auto started = std::chrono::steady_clock::now();
        auto report = ledger::import_legacy_history(ledger, history.upload_history, history.uploaded_hashes,
                                                    history.known_files, policy);
        if (!report.ok()) {
            logging::error(kTarget, "history.json import failed ({}); using its dedupe keys read-only this session",
                           report.error());
            ledger.set_legacy_keys(legacy_dedupe_keys(history));
            return;
        }
        if (!report.value().already_done) {
            logging::info(kTarget, "Imported history.json into the ledger in {}: {}; ledger (listed, rows, known_files) = {}",
                          duration_text(std::chrono::steady_clock::now() - started),
                          ledger::debug_string(report.value()), counts_text(ledger.counts()));
        }
    }
    if (file_backed && history_path) remove_legacy_history_store(*history_path);
}

void remove_legacy_history_store(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return;
    if (std::filesystem::remove(path, ec) && !ec) {
        logging::info(kTarget, "Removed migrated legacy history store {}", path.string());
    } else {
        logging::debug(kTarget, "Could not remove migrated legacy history store {}: {}", path.string(),
                       ec ? ec.message() : std::string("not removed"));
    }
}

}  // namespace tarvix_uploader_lib::startup
