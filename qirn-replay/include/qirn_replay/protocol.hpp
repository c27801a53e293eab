#pragma once
/// One game build's protocol description: every type the build serialises, the types of the
/// replay header, details and init data, the small types that frame each event, and the event
/// lists of the three event streams. Read from the build's JSON document by
/// `parse_protocol_json`; the embedded documents are reached through `registry.hpp`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qirn_replay {

/// The twelve kinds of type description, in declaration order (the documents name them in lower
/// case: "int", "array", ...).
enum class TypeKind : std::uint8_t {
    Int,
    Array,
    Bitarray,
    Blob,
    Bool,
    Choice,
    Fourcc,
    Null,
    Optional,
    Real32,
    Real64,
    Struct,
};

/// How a quantity is written in the bit-packed form: an unsigned number of `bits` bits to which
/// `offset` is added (bits 0 means the fixed quantity `offset`).
struct Bounds {
    std::int64_t offset = 0;
    std::uint32_t bits = 0;

    friend bool operator==(const Bounds&, const Bounds&) = default;
};

/// One member of a struct type: its name in decoded values, its type and its tag in the
/// versioned form. The name "__parent" merges an inherited struct's members.
struct StructField {
    std::string name;
    std::uint32_t type_id = 0;
    std::int32_t tag = 0;

    friend bool operator==(const StructField&, const StructField&) = default;
};

/// One alternative of a choice type: the tag that selects it, its name and its type.
struct ChoiceField {
    std::uint32_t tag = 0;
    std::string name;
    std::uint32_t type_id = 0;

    friend bool operator==(const ChoiceField&, const ChoiceField&) = default;
};

/// One type description. `kind` says which of the other members are meaningful:
/// `bounds` for Int, Array, Bitarray, Blob and Choice; `type_id` for Array (the element type) and
/// Optional (the inner type); `choices` for Choice; `fields` for Struct.
struct TypeInfo {
    TypeKind kind = TypeKind::Null;
    Bounds bounds;
    std::uint32_t type_id = 0;
    std::vector<ChoiceField> choices;
    std::vector<StructField> fields;

    [[nodiscard]] static TypeInfo int_type(Bounds b) { return {TypeKind::Int, b, 0, {}, {}}; }
    [[nodiscard]] static TypeInfo array_type(Bounds b, std::uint32_t element) {
        return {TypeKind::Array, b, element, {}, {}};
    }
    [[nodiscard]] static TypeInfo bitarray_type(Bounds b) { return {TypeKind::Bitarray, b, 0, {}, {}}; }
    [[nodiscard]] static TypeInfo blob_type(Bounds b) { return {TypeKind::Blob, b, 0, {}, {}}; }
    [[nodiscard]] static TypeInfo choice_type(Bounds b, std::vector<ChoiceField> alternatives) {
        return {TypeKind::Choice, b, 0, std::move(alternatives), {}};
    }
    [[nodiscard]] static TypeInfo optional_type(std::uint32_t inner) {
        return {TypeKind::Optional, {}, inner, {}, {}};
    }
    [[nodiscard]] static TypeInfo struct_type(std::vector<StructField> members) {
        return {TypeKind::Struct, {}, 0, {}, std::move(members)};
    }
    /// Bool, Fourcc, Null, Real32 or Real64.
    [[nodiscard]] static TypeInfo plain(TypeKind kind) { return {kind, {}, 0, {}, {}}; }

    friend bool operator==(const TypeInfo&, const TypeInfo&) = default;
};

/// One row of an event list: the event id read from the stream, the type of the event's body and
/// the event's name.
struct EventTypeEntry {
    std::uint32_t event_id = 0;
    std::uint32_t type_id = 0;
    std::string name;

    friend bool operator==(const EventTypeEntry&, const EventTypeEntry&) = default;
};

/// One build's protocol description, members in the order of the document's keys. Never changed
/// after it has been read; a type id names `typeinfos[id]`.
struct ProtocolData {
    std::uint32_t build = 0;
    std::vector<TypeInfo> typeinfos;
    std::uint32_t replay_header_typeid = 0;
    std::uint32_t game_details_typeid = 0;
    std::uint32_t replay_initdata_typeid = 0;
    std::uint32_t game_eventid_typeid = 0;
    std::uint32_t message_eventid_typeid = 0;
    std::uint32_t tracker_eventid_typeid = 0;
    std::uint32_t svaruint32_typeid = 0;
    std::uint32_t replay_userid_typeid = 0;
    std::vector<EventTypeEntry> game_event_types;
    std::vector<EventTypeEntry> message_event_types;
    std::vector<EventTypeEntry> tracker_event_types;

    friend bool operator==(const ProtocolData&, const ProtocolData&) = default;
};

/// The document name of a kind ("int", "array", ...).
[[nodiscard]] std::string_view type_kind_name(TypeKind kind) noexcept;

/// Reads one protocol document. Checks form only (type ids are checked when a value is decoded).
/// Throws `json::Error` whose `what()` is the fault text with " at line {} column {}", e.g.
/// "missing field `message_event_types` at line 1 column 30142".
[[nodiscard]] ProtocolData parse_protocol_json(std::string_view text);

}  // namespace qirn_replay
