/*
 * Opens a replay archive and decodes its parts with the protocol chosen by the build in its
 * header. The header is first read with the newest embedded protocol, just to learn that build;
 * the protocol found for it then serves the later reads. Each section accessor fetches its file
 * from the archive and decodes it anew on every call. An EventStream instead yields one event per
 * call from a single decoder, carrying the game loop from event to event. Archive errors are
 * rethrown as ReplayError.
 */
#include "qirn_replay/replay.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "qirn_replay/attributes.hpp"
#include "qirn_replay/registry.hpp"

namespace qirn_replay {
namespace {

constexpr std::string_view kDetailsFile = "replay.details";
constexpr std::string_view kInitDataFile = "replay.initData";
constexpr std::string_view kAttributesFile = "replay.attributes.events";
constexpr std::string_view kTrackerEventsFile = "replay.tracker.events";

/// Event ids are small; a dense index is used up to this id, a scan of the list above it.
constexpr std::uint32_t kDenseEventIds = 4096;

// What differs between the kinds of event stream. The list of event types is borrowed from the
// protocol.
struct StreamSettings {
    std::uint32_t eventid_typeid;
    const std::vector<EventTypeEntry>* event_types;
    bool versioned;
    bool has_userid;
};

StreamSettings settings_for(const ProtocolData& p, EventKind kind) {
    switch (kind) {
    case EventKind::Game: return {p.game_eventid_typeid, &p.game_event_types, false, true};
    case EventKind::Message: return {p.message_eventid_typeid, &p.message_event_types, false, true};
    case EventKind::Tracker: break;
    }
    // Tracker streams use the versioned encoding and carry no user id; the other two are
    // bit-packed and have one.
    return {p.tracker_eventid_typeid, &p.tracker_event_types, true, false};
}

Decoder make_decoder(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, bool versioned) {
    return versioned ? new_versioned_decoder(std::move(bytes), type_table(protocol))
                     : new_bitpacked_decoder(std::move(bytes), type_table(protocol));
}

/// The first m_version.m_baseBuild integer of a header's members.
const int128* find_base_build(const ValueMembers& header) {
    for (const auto& [name, value] : header) {
        // An m_version that is no struct, or has no integer m_baseBuild, is passed over and the
        // search goes on. The result points into the header, which must outlive it.
        if (name != "m_version" || value.as_struct() == nullptr) continue;
        for (const auto& [inner_name, inner] : *value.as_struct()) {
            if (inner_name == "m_baseBuild" && inner.as_int() != nullptr) return inner.as_int();
        }
    }
    return nullptr;
}

// Signed overflow is undefined in C++, so the sum is taken in unsigned arithmetic, where it wraps.
int128 wrapping_add(int128 a, int128 b) {
    return static_cast<int128>(static_cast<uint128>(a) + static_cast<uint128>(b));
}

}  // namespace

// Keeps a pointer to the protocol's event list, so the protocol must outlive the stream.
EventStream::EventStream(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, EventKind kind)
    : event_types_(settings_for(protocol, kind).event_types),
      event_decoder_(make_decoder(std::move(bytes), protocol, settings_for(protocol, kind).versioned)),
      delta_typeid_(protocol.svaruint32_typeid),
      userid_typeid_(protocol.replay_userid_typeid),
      eventid_typeid_(settings_for(protocol, kind).eventid_typeid),
      has_userid_(settings_for(protocol, kind).has_userid) {
    std::uint32_t max_id = 0;
    for (const EventTypeEntry& row : *event_types_) {
        // Large ids are left out, so that a single one cannot blow up the index.
        if (row.event_id < kDenseEventIds) max_id = std::max(max_id, row.event_id);
    }
    // Slots hold a row number, or -1 for an id without a row. Ids 0, 5 and 7 give eight slots,
    // with -1 in 1 to 4 and in 6.
    row_by_id_.assign(event_types_->empty() ? 0 : max_id + 1, -1);
    for (std::size_t i = 0; i < event_types_->size(); ++i) {
        const std::uint32_t id = (*event_types_)[i].event_id;
        // The first row wins when an id is listed twice, matching the scan in find_event_type().
        if (id < row_by_id_.size() && row_by_id_[id] < 0) row_by_id_[id] = static_cast<std::int32_t>(i);
    }
}

const EventTypeEntry* EventStream::find_event_type(std::uint32_t event_id) const noexcept {
    if (event_id < row_by_id_.size()) {
        const std::int32_t row = row_by_id_[event_id];
        return row < 0 ? nullptr : &(*event_types_)[static_cast<std::size_t>(row)];
    }
    // The index reaches up to the largest listed id below the limit, so a small id beyond its end
    // is not in the list and needs no scan.
    if (event_id < kDenseEventIds) return nullptr;
    for (const EventTypeEntry& row : *event_types_) {
        if (row.event_id == event_id) return &row;
    }
    return nullptr;
}

// Returns nothing at the end of the data, and also on every call after a ReplayError has been
// thrown.
std::optional<DecodedValue> EventStream::next_event() {
    if (finished_) return std::nullopt;
    if (event_decoder_.reader().at_end()) {
        finished_ = true;
        return std::nullopt;
    }
    try {
        return decode_event();
    } catch (const ReplayError&) {
        // After a failure the reader stands somewhere inside an event; what follows would be
        // read from a wrong position, so the stream ends with its first error.
        finished_ = true;
        throw;
    }
}

// The order of the reads is the layout of an event: delta, user id if the kind has one, event id,
// body, padding. Each read starts where the last one stopped, so swapping two would misread all
// that follows.
DecodedValue EventStream::decode_event() {
    BitReader& reader = event_decoder_.reader();
    const std::uint64_t start_bits = reader.used_bits();

    // The game-loop delta: a choice of integer widths, or a bare integer.
    const DecodedValue delta = event_decoder_.decode_value(delta_typeid_);
    const DecodedValue* step = &delta;
    static const DecodedValue kZero = DecodedValue::integer(0);
    // A choice decodes to a struct whose first member holds the number. At game loop 100, a member
    // of 16 moves the loop to 116; an empty struct counts as 0, and a step that is no integer
    // leaves the loop as it is.
    if (const ValueMembers* members = delta.as_struct()) {
        step = members->empty() ? &kZero : &members->front().second;
    }
    if (const int128* n = step->as_int()) gameloop_ = wrapping_add(gameloop_, *n);

    std::optional<DecodedValue> userid;
    if (has_userid_) userid = event_decoder_.decode_value(userid_typeid_);

    const DecodedValue id_value = event_decoder_.decode_value(eventid_typeid_);
    const int128* id = id_value.as_int();
    if (id == nullptr) {
        throw ReplayError::corrupt_data("eventid not an int: " + debug_string(id_value));
    }
    // Checked at full width before narrowing: 4294967297 would otherwise turn into id 1 and select
    // the wrong type.
    if (*id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) {
        throw ReplayError::corrupt_data("eventid out of range: " + int128_to_string(*id));
    }
    const auto event_id = static_cast<std::uint32_t>(*id);
    const EventTypeEntry* row = find_event_type(event_id);
    if (row == nullptr) {
        throw ReplayError::corrupt_data("unknown eventid " + std::to_string(event_id));
    }

    DecodedValue body = event_decoder_.decode_value(row->type_id);
    ValueMembers members;
    // A struct body gives up its members to the event; any other body is kept whole under one
    // name, so the result is a struct either way.
    if (ValueMembers* fields = body.as_struct()) {
        members = std::move(*fields);
    } else {
        members.emplace_back("__value", std::move(body));
    }
    members.reserve(members.size() + 5);
    // The added members follow the event's own, and DecodedValue::find() returns the first match,
    // so an own field of the same name takes precedence.
    members.emplace_back("_event", DecodedValue::bytes(std::string_view(row->name)));
    members.emplace_back("_eventid", DecodedValue::integer(event_id));
    members.emplace_back("_gameloop", DecodedValue::integer(gameloop_));
    if (userid) members.emplace_back("_userid", std::move(*userid));

    // Aligning comes before the count, so the padding belongs to this event and the next starts on
    // a byte boundary. An event whose fields take 45 bits reports 48.
    reader.byte_align();
    members.emplace_back("_bits", DecodedValue::integer(static_cast<int128>(reader.used_bits() - start_bits)));
    return DecodedValue::structure(std::move(members));
}

EventStream new_event_stream(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, EventKind kind) {
    return EventStream(std::move(bytes), protocol, kind);
}

DecodedValue decode_header(const Archive& archive, const ProtocolData& protocol) {
    if (!archive.user_data) throw ReplayError::missing_section("user data header");
    Decoder decoder = new_versioned_decoder(*archive.user_data, type_table(protocol));
    return decoder.decode_value(protocol.replay_header_typeid);
}

namespace {

/// open_replay's steps after the archive is open.
Replay replay_of(Archive archive) {
    // The largest possible build selects the last entry of the registry, so null means that it has
    // no entries.
    const ProtocolData* newest = protocol_for_build(std::numeric_limits<std::uint32_t>::max());
    if (newest == nullptr) throw ReplayError::invalid_version("no embedded protocol");

    // Has to stay alive while build is in use, as that points into it.
    const DecodedValue header = decode_header(archive, *newest);
    const ValueMembers* members = header.as_struct();
    if (members == nullptr) throw ReplayError::corrupt_data("header is not a struct");
    const int128* build = find_base_build(*members);
    if (build == nullptr) throw ReplayError::corrupt_data("header has no m_version.m_baseBuild");
    if (*build < 0 || *build > std::numeric_limits<std::uint32_t>::max()) {
        throw ReplayError::corrupt_data("m_baseBuild out of range: " + int128_to_string(*build));
    }
    const auto base_build = static_cast<std::uint32_t>(*build);
    const ProtocolData* protocol = protocol_for_build(base_build);
    // Reached only for a build below the oldest embedded one; a build between two known ones, or
    // above the newest, gets the nearest lower protocol.
    if (protocol == nullptr) throw ReplayError::unsupported_build(base_build);
    return Replay(std::move(archive), *protocol, base_build);
}

template <class Bytes>
Replay open_replay_from(Bytes bytes) {
    // The lambda confines the try block to opening the archive and still lets the result be
    // initialised directly.
    Archive archive = [&] {
        try {
            return open_archive(std::move(bytes));
        } catch (const MpqError& e) {
            throw ReplayError::mpq(e);
        }
    }();
    return replay_of(std::move(archive));
}

}  // namespace

Replay open_replay(std::vector<std::uint8_t> bytes) { return open_replay_from(std::move(bytes)); }
Replay open_replay(SharedBytes bytes) { return open_replay_from(std::move(bytes)); }

// Tells two failures apart: an archive that cannot be read gives an mpq error, a file that is not
// in it a missing section.
std::vector<std::uint8_t> Replay::section(std::string_view name) const {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = read_file(archive_, name);
    } catch (const MpqError& e) {
        throw ReplayError::mpq(e);
    }
    if (!bytes) throw ReplayError::missing_section(std::string(name));
    return std::move(*bytes);
}

DecodedValue Replay::header() const { return decode_header(archive_, *build_protocol_); }

DecodedValue Replay::details() const {
    Decoder decoder = new_versioned_decoder(section(kDetailsFile), type_table(*build_protocol_));
    return decoder.decode_value(build_protocol_->game_details_typeid);
}

// Bit-packed, unlike the header and the details, so the two decoders cannot be exchanged.
DecodedValue Replay::init_data() const {
    Decoder decoder = new_bitpacked_decoder(section(kInitDataFile), type_table(*build_protocol_));
    return decoder.decode_value(build_protocol_->replay_initdata_typeid);
}

// The only section here decoded without the protocol's type table.
DecodedValue Replay::attributes() const { return decode_attributes_events(section(kAttributesFile)); }

EventStream Replay::tracker_events() const {
    return EventStream(section(kTrackerEventsFile), *build_protocol_, EventKind::Tracker);
}

}  // namespace qirn_replay
