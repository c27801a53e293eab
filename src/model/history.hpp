#pragma once
/// The upload history as the Replays screen asks for it: the query of "get_upload_history" (read
/// only), the page it answers and the counters of "get_upload_stats" (written only).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model/upload.hpp"

namespace tarvix_uploader_lib::model {

/// The history filter tab. JSON form: "all", "success", "duplicate", "skipped", "failed".
enum class HistoryTab : std::uint8_t { All, Success, Duplicate, Skipped, Failed };

void read_json(const json::Value& v, HistoryTab& out);

/// One page request of the history. Every member may be missing; also accepted as an array of
/// up to four values in the order offset, limit, tab, search.
struct HistoryQuery {
    std::uint32_t offset = 0;
    std::uint32_t limit = 20;
    HistoryTab tab = HistoryTab::All;
    /// Free text to look for; none means no filter.
    std::optional<std::string> search;

    friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

void read_json(const json::Value& v, HistoryQuery& out);

/// One page of the history, newest first as the ledger returns it, with the number of all
/// matching entries.
struct HistoryPage {
    std::vector<UploadResult> items;
    std::uint32_t total = 0;

    friend bool operator==(const HistoryPage&, const HistoryPage&) = default;
};

[[nodiscard]] json::Value to_json(const HistoryPage& page);

/// The history counters shown above the Replays table.
struct UploadStats {
    std::uint64_t total = 0;
    std::uint64_t successful = 0;
    std::uint64_t failed = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t skipped = 0;
    std::uint64_t today = 0;

    friend bool operator==(const UploadStats&, const UploadStats&) = default;
};

[[nodiscard]] json::Value to_json(const UploadStats& stats);

}  // namespace tarvix_uploader_lib::model
