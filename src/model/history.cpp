/*
 * Reads a history query from JSON and writes the answers, a page of entries and a set of counters,
 * back to JSON; the tab inside the query has its own read_json.
 */
#include "model/history.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tarvix_uploader_lib::model {

namespace {

// The order must match the HistoryTab enumerators, because read_json casts the position in this
// list to the enum: "duplicate" is at index 2, which is HistoryTab::Duplicate.
constexpr std::array<std::string_view, 5> kHistoryTabTexts = {"all", "success", "duplicate", "skipped", "failed"};

}  // namespace

void read_json(const json::Value& v, HistoryTab& out) {
    out = static_cast<HistoryTab>(json::read_variant(v, "enum HistoryTab", kHistoryTabTexts));
}

void read_json(const json::Value& v, HistoryQuery& out) {
    // Starting from a fresh query gives missing keys the struct's defaults: {"offset": 40} yields
    // limit 20, tab All and no search.
    HistoryQuery q;
    json::read_object(v, "struct HistoryQuery",
                      {
                          json::field("offset", q.offset, json::kDefault),
                          json::field("limit", q.limit, json::kDefault),
                          json::field("tab", q.tab, json::kDefault),
                          json::field("search", q.search),
                      },
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
    out = std::move(q);
}

json::Value to_json(const HistoryPage& page) {
    return json::Object{
        {"items", json::to_value(page.items)},
        {"total", page.total},
    };
}

json::Value to_json(const UploadStats& s) {
    return json::Object{
        {"total", s.total},         {"successful", s.successful}, {"failed", s.failed},
        {"duplicates", s.duplicates}, {"skipped", s.skipped},     {"today", s.today},
    };
}

}  // namespace tarvix_uploader_lib::model
