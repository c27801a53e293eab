/*
 * Maps a build number to the protocol data that decodes its replays. Documents, passed in or
 * embedded, are parsed into sources, and an array of entries sorted by build points each build at
 * its source. A lookup takes the entry with the greatest build not above the one asked for.
 * Entries that share a source get their own copy of the record on first request. The free
 * functions for records and type tables use one registry built from the embedded table at first
 * use, while the two for builds and documents read that table directly and parse nothing.
 */
#include "qirn_replay/registry.hpp"

#include <algorithm>

#include "embedded_table.hpp"
#include "json/json.hpp"

namespace qirn_replay {
namespace {

// A row that is not whole stores only what follows the build number, which lets rows of different
// builds share one text. The prefix and the row's own build are put back in front to give a
// complete document.
std::string document_text(const detail::EmbeddedTable& table, const detail::EmbeddedRow& row) {
    const std::string_view stored = table.texts[row.text];
    if (row.whole) return std::string(stored);
    std::string text(detail::kBuildKeyPrefix);
    text += std::to_string(row.build);
    text += stored;
    return text;
}

// A JSON error is rethrown with the build in its message, since the text alone would not tell
// which document failed.
ProtocolData read_document(std::uint32_t build, std::string_view text) {
    try {
        return parse_protocol_json(text);
    } catch (const json::Error& e) {
        throw ProtocolDataError("invalid protocol data for build " + std::to_string(build) + ": " + e.what());
    }
}

const ProtocolRegistry& embedded_registry() {
    // A function-local static: one caller initialises, concurrent callers wait, and an exception
    // leaves it uninitialised so that the next lookup starts again from the first document.
    static const ProtocolRegistry registry = ProtocolRegistry::from_embedded();
    return registry;
}

}  // namespace

ProtocolRegistry ProtocolRegistry::from_documents(std::span<const ProtocolDocument> documents) {
    // find() is a binary search, so the order must hold before any entry is made. Builds 10, 20,
    // 20 are rejected at the third document; an empty or one-element span passes.
    for (std::size_t i = 1; i < documents.size(); ++i) {
        if (documents[i].build <= documents[i - 1].build) {
            throw std::invalid_argument("protocol documents must be in strictly ascending order of build");
        }
    }
    ProtocolRegistry registry;
    // Allocated once at its final size, because each entry holds a once flag, which can be neither
    // copied nor moved.
    registry.entries_ = std::make_unique<Entry[]>(documents.size());
    registry.count_ = documents.size();
    registry.sources_.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        auto data = std::make_unique<const ProtocolData>(read_document(documents[i].build, documents[i].text));
        auto types = std::make_shared<const TypeTable>(data->typeinfos);
        // The record sits on the heap, so its address, which lookups hand out and type_table()
        // compares, stays the same when sources_ grows.
        registry.sources_.push_back(Source{std::move(data), std::move(types), i});
        registry.entries_[i].build = documents[i].build;
        registry.entries_[i].source = static_cast<std::uint32_t>(i);
    }
    return registry;
}

ProtocolRegistry ProtocolRegistry::from_embedded() {
    const detail::EmbeddedTable table = detail::embedded_protocol_table();
    ProtocolRegistry registry;
    registry.entries_ = std::make_unique<Entry[]>(table.rows.size());
    registry.count_ = table.rows.size();
    // Rows that share a stored text differ only in their build: the text is read once, for the
    // first of them in table order.
    constexpr std::uint32_t kUnread = UINT32_MAX;
    std::vector<std::uint32_t> source_of_text(table.texts.size(), kUnread);
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const detail::EmbeddedRow& row = table.rows[i];
        // A reference into the map from text index to source index, so the assignment below is
        // seen by later rows with the same text.
        std::uint32_t& source = source_of_text[row.text];
        // A whole row is parsed even if its text was met before, as its build comes from the text
        // and not from the row.
        if (source == kUnread || row.whole) {
            auto data = std::make_unique<const ProtocolData>(read_document(row.build, document_text(table, row)));
            auto types = std::make_shared<const TypeTable>(data->typeinfos);
            source = static_cast<std::uint32_t>(registry.sources_.size());
            registry.sources_.push_back(Source{std::move(data), std::move(types), i});
        }
        registry.entries_[i].build = row.build;
        registry.entries_[i].source = source;
    }
    return registry;
}

const ProtocolRegistry::Entry* ProtocolRegistry::find(std::uint32_t build) const noexcept {
    const Entry* begin = entries_.get();
    const Entry* end = begin + count_;
    // With builds 10, 20 and 30, a search for 25 stops at 30 and steps back to 20, and 99 gives
    // 30. For 5, or with no entries, nothing lies before the stop and the result is null.
    const Entry* after =
        std::upper_bound(begin, end, build, [](std::uint32_t b, const Entry& e) { return b < e.build; });
    return after == begin ? nullptr : after - 1;
}

const ProtocolData& ProtocolRegistry::record_of(const Entry& entry) const {
    // Concurrent callers for one entry wait for a single copy. If copying throws, the flag stays
    // unset and the next caller tries again.
    std::call_once(entry.made, [&] {
        const Source& source = sources_[entry.source];
        if (&entry == &entries_[source.owner]) {
            entry.record = source.data.get();
            return;
        }
        // The same text under another build: identical but for the build number.
        auto copy = std::make_unique<ProtocolData>(*source.data);
        copy->build = entry.build;
        entry.copy = std::move(copy);
        entry.record = entry.copy.get();
    });
    return *entry.record;
}

const ProtocolData* ProtocolRegistry::for_build(std::uint32_t build) const {
    const Entry* entry = find(build);
    return entry == nullptr ? nullptr : &record_of(*entry);
}

std::shared_ptr<const TypeTable> ProtocolRegistry::type_table(const ProtocolData& protocol) const {
    // Records read as they stand (also one filed under another build than its own "build" key).
    for (const Source& source : sources_) {
        if (source.data.get() == &protocol) return source.types;
    }
    // Copies carry the build they are filed under.
    const Entry* entry = find(protocol.build);
    // The build only locates a candidate; the address decides, since a caller's own record may
    // carry the same build number.
    if (entry != nullptr && entry->build == protocol.build && &record_of(*entry) == &protocol) {
        return sources_[entry->source].types;
    }
    return nullptr;
}

const ProtocolData* protocol_for_build(std::uint32_t build) { return embedded_registry().for_build(build); }

std::vector<TypeInfo> clone_type_infos(const ProtocolData& protocol) { return protocol.typeinfos; }

std::shared_ptr<const TypeTable> type_table(const ProtocolData& protocol) {
    // A record that does not belong to the embedded registry gets a new table of its own on each
    // call.
    if (auto shared = embedded_registry().type_table(protocol)) return shared;
    return std::make_shared<const TypeTable>(protocol.typeinfos);
}

std::vector<std::uint32_t> embedded_builds() {
    const detail::EmbeddedTable table = detail::embedded_protocol_table();
    std::vector<std::uint32_t> builds;
    builds.reserve(table.rows.size());
    for (const detail::EmbeddedRow& row : table.rows) builds.push_back(row.build);
    return builds;
}

std::optional<std::string> embedded_document(std::uint32_t build) {
    const detail::EmbeddedTable table = detail::embedded_protocol_table();
    const auto it = std::lower_bound(table.rows.begin(), table.rows.end(), build,
                                     [](const detail::EmbeddedRow& r, std::uint32_t b) { return r.build < b; });
    // Needs an exact match, unlike protocol_for_build(), which falls back to the nearest lower
    // build.
    if (it == table.rows.end() || it->build != build) return std::nullopt;
    return document_text(table, *it);
}

}  // namespace qirn_replay
