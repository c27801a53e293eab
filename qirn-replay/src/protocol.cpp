/*
 * Turns the JSON description of a replay protocol into a `ProtocolData`. The text is parsed into a
 * value tree, which is then walked from the top record down through the type entries and event
 * rows. A `Source` travels with the walk, carrying the original text so that faults can be placed
 * by offset, and a flag that changes how surplus elements are reported. Elements are checked and
 * read in the order they stand, so an early bad value is reported before a later missing one. The
 * first fault ends the whole reading with an exception.
 */
#include "qirn_replay/protocol.hpp"

#include <array>
#include <initializer_list>
#include <string>

#include "json/json.hpp"

namespace qirn_replay {
namespace {

// The position of each name is the numeric value of its `TypeKind`: `read_kind` casts an index to
// the enum and `type_kind_name` goes the other way. Reordering one without the other would
// silently swap kinds.
constexpr std::array<std::string_view, 12> kKindNames = {
    "int", "array", "bitarray", "blob", "bool", "choice", "fourcc", "null", "optional", "real32", "real64", "struct",
};
constexpr std::string_view kTypeInfo = "adjacently tagged enum TypeInfo";

/// Where the values being read come from. A type entry's "d" that precedes its "t" is held and read
/// afterwards; faults found in such held content are reported where the type entry's reading
/// stopped, and a surplus element is reported as an invalid length rather than as trailing text.
struct Source {
    std::string_view text;
    bool held = false;
};

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
    }
    return pos;
}

/// A fixed-length array must not go on after its `expected` elements.
void check_no_more(const json::Value& v, std::size_t expected, const Source& src) {
    const json::Array& items = v.array();
    if (items.size() <= expected) return;
    if (src.held) {
        json::fail_invalid_length(v, items.size(),
                                  std::to_string(expected) + (expected == 1 ? " element in sequence" : " elements in sequence"));
    }
    // Reported at the first character of the surplus element.
    throw json::Error("trailing characters", items[expected].source_begin() + 1);
}

template <class T>
T read_number(const json::Value& v) {
    T out{};
    json::read_into(v, out);
    return out;
}

/// A record in either of its forms: an object with its members by name, or an array of its
/// member values in declaration order.
void read_record(const json::Value& v, std::string_view expecting, std::initializer_list<json::Field> fields,
                 const Source& src) {
    // In the array form the order of `fields` is the data format, so reordering a caller's list
    // changes which value lands in which member.
    if (v.is_array()) {
        const json::Array& items = v.array();
        std::size_t i = 0;
        for (const json::Field& f : fields) {
            // Tested just before each element is needed, so a fault in an earlier element wins
            // over the missing one. A `StructField` given as two values reads both, then fails
            // with length 2 against an expected 3.
            if (i == items.size()) {
                json::fail_invalid_length(v, i, std::string(expecting) + " with " + std::to_string(fields.size()) +
                                                    " elements");
            }
            f.read(items[i]);
            ++i;
        }
        check_no_more(v, fields.size(), src);
        return;
    }
    json::read_object(v, expecting, fields);
}

Bounds read_bounds(const json::Value& v, const Source& src) {
    constexpr std::string_view kExpect = "a tuple of size 2";
    if (!v.is_array()) json::fail_invalid_type(v, kExpect);
    const json::Array& items = v.array();
    Bounds b;
    if (items.empty()) json::fail_invalid_length(v, 0, kExpect);
    // Read before the length is checked further, so a one-element array holding a bad number
    // reports the number. The offset is signed and may be negative; the bit count may not.
    b.offset = read_number<std::int64_t>(items[0]);
    if (items.size() < 2) json::fail_invalid_length(v, 1, kExpect);
    b.bits = read_number<std::uint32_t>(items[1]);
    check_no_more(v, 2, src);
    return b;
}

StructField read_struct_field(const json::Value& v, const Source& src) {
    StructField f;
    // The array form is name, typeid, tag here, but tag, name, typeid in `read_choice_field`; the
    // two orders are not interchangeable.
    read_record(v, "struct StructField",
                {json::field("name", f.name), json::field("typeid", f.type_id), json::field("tag", f.tag)}, src);
    return f;
}

ChoiceField read_choice_field(const json::Value& v, const Source& src) {
    ChoiceField f;
    read_record(v, "struct ChoiceField",
                {json::field("tag", f.tag), json::field("name", f.name), json::field("typeid", f.type_id)}, src);
    return f;
}

template <class T, class ReadOne>
std::vector<T> read_list(const json::Value& v, ReadOne read_one) {
    if (!v.is_array()) json::fail_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.array().size());
    for (const json::Value& item : v.array()) out.push_back(read_one(item));
    return out;
}

/// The content of a tuple kind ("array", "choice"): its bounds, then `read_second`.
template <class ReadSecond>
Bounds read_tuple_content(const json::Value& v, std::string_view variant, const Source& src, ReadSecond read_second) {
    const std::string expect = "tuple variant TypeInfo::" + std::string(variant);
    if (!v.is_array()) json::fail_invalid_type(v, expect);
    const json::Array& items = v.array();
    if (items.empty()) json::fail_invalid_length(v, 0, expect + " with 2 elements");
    // For an "array" kind, content of [[0, 8], 5] gives offset 0 and 8 bits here, and then passes
    // 5 to `read_second` as the element's type id.
    const Bounds b = read_bounds(items[0], src);
    if (items.size() < 2) json::fail_invalid_length(v, 1, expect + " with 2 elements");
    read_second(items[1]);
    check_no_more(v, 2, src);
    return b;
}

// Also decides which kinds count as content-free: a kind given a name here makes `is_content_free`
// true, and its entry may then leave out "d".
std::string_view variant_name(TypeKind kind) {
    switch (kind) {
    case TypeKind::Bool: return "Bool";
    case TypeKind::Fourcc: return "Fourcc";
    case TypeKind::Null: return "Null";
    case TypeKind::Real32: return "Real32";
    case TypeKind::Real64: return "Real64";
    default: return "";
    }
}

bool is_content_free(TypeKind kind) { return !variant_name(kind).empty(); }

/// Reads a kind's content ("d").
TypeInfo read_content(TypeKind kind, const json::Value& d, const Source& src) {
    // Only the members that belong to the kind are filled in; the rest keep the defaults of
    // `TypeInfo`.
    TypeInfo t;
    t.kind = kind;
    switch (kind) {
    case TypeKind::Int:
    case TypeKind::Bitarray:
    case TypeKind::Blob: t.bounds = read_bounds(d, src); break;
    case TypeKind::Array:
        t.bounds = read_tuple_content(d, "Array", src, [&](const json::Value& v) { t.type_id = read_number<std::uint32_t>(v); });
        break;
    case TypeKind::Choice:
        t.bounds = read_tuple_content(d, "Choice", src, [&](const json::Value& v) {
            t.choices = read_list<ChoiceField>(v, [&](const json::Value& item) { return read_choice_field(item, src); });
        });
        break;
    case TypeKind::Optional: t.type_id = read_number<std::uint32_t>(d); break;
    case TypeKind::Struct:
        t.fields = read_list<StructField>(d, [&](const json::Value& item) { return read_struct_field(item, src); });
        break;
    case TypeKind::Bool:
    case TypeKind::Fourcc:
    case TypeKind::Null:
    case TypeKind::Real32:
    case TypeKind::Real64:
        // An explicit null is the same as leaving "d" out; any other value is an error.
        if (!d.is_null()) {
            const std::string expect = "unit variant TypeInfo::" + std::string(variant_name(kind));
            if (d.is_array() || d.is_object()) {
                // A content-free kind reads any value; the fault shows just inside the bracket.
                throw json::Error("invalid type: " + json::describe_unexpected(d) + ", expected " + expect,
                                  d.source_begin() + 1);
            }
            json::fail_invalid_type(d, expect);
        }
        break;
    }
    return t;
}

TypeKind read_kind(const json::Value& v) {
    return static_cast<TypeKind>(json::read_variant(v, "variant identifier", kKindNames));
}

/// A type entry: {"t": kind, "d": content} with "d" optional for content-free kinds, or the array
/// [kind, content].
TypeInfo read_type_info(const json::Value& v, const Source& src) {
    // The array form always needs both elements, so even a content-free kind has to be written as
    // ["bool", null].
    if (v.is_array()) {
        const json::Array& items = v.array();
        if (items.empty()) json::fail_invalid_length(v, 0, kTypeInfo);
        const TypeKind kind = read_kind(items[0]);
        if (items.size() < 2) json::fail_invalid_length(v, 1, kTypeInfo);
        TypeInfo t = read_content(kind, items[1], src);
        check_no_more(v, 2, src);
        return t;
    }
    if (!v.is_object()) json::fail_invalid_type(v, kTypeInfo);

    const auto& members = v.object().members();
    std::size_t next = 0;
    // Each call moves `next` past the member it returns, so successive calls yield the "t" and "d"
    // members in text order. Other keys are skipped without complaint.
    const auto next_relevant = [&]() -> const json::Member* {
        while (next < members.size()) {
            const json::Member& m = members[next++];
            if (m.key == "t" || m.key == "d") return &m;
        }
        return nullptr;
    };
    // Faults that name no value are reported where reading the entry stopped: just after the key
    // that caused them, or after the closing brace when the entry ended.
    const auto after_key = [&](const json::Member& m) { return skip_whitespace(src.text, m.key_end); };
    const auto fail_at = [&](std::string message, std::size_t offset) -> void {
        throw json::Error(std::move(message), offset);
    };
    // Meant to run once both members have been found: any further "t" or "d" is then a duplicate.
    // It follows the reading of the content, so a fault in the content is reported first.
    const auto check_rest = [&]() {
        if (const json::Member* extra = next_relevant()) {
            fail_at("duplicate field `" + extra->key + "`", after_key(*extra));
        }
    };

    const json::Member* first = next_relevant();
    if (first == nullptr) fail_at("missing field `t`", v.source_end());
    if (first->key == "t") {
        const TypeKind kind = read_kind(first->value);
        const json::Member* second = next_relevant();
        if (second == nullptr) {
            // {"t": "bool"} is complete as it stands, while {"t": "int"} fails because its bounds
            // are missing.
            if (!is_content_free(kind)) fail_at("missing field `d`", v.source_end());
            return TypeInfo::plain(kind);
        }
        if (second->key == "t") fail_at("duplicate field `t`", after_key(*second));
        TypeInfo t = read_content(kind, second->value, src);
        check_rest();
        return t;
    }

    // "d" came first: hold it until the kind is known.
    const json::Member* second = next_relevant();
    if (second == nullptr) fail_at("missing field `t`", v.source_end());
    if (second->key == "d") fail_at("duplicate field `d`", after_key(*second));
    const TypeKind kind = read_kind(second->value);
    // Finds where reading stood once the kind was known: after the value of "t", and past the
    // closing brace if that comes next. In {"d":5,"t":"int"} the value ends at offset 16, where
    // the brace is, so a fault in the content is reported at 17. If a comma follows instead, the
    // position stays on the comma.
    std::size_t stop = skip_whitespace(src.text, second->value.source_end());
    if (stop < src.text.size() && src.text[stop] == '}') ++stop;
    TypeInfo t;
    try {
        t = read_content(kind, first->value, Source{src.text, true});
    } catch (const json::Error& e) {
        // Keeps the message but replaces the position, because the original one points into the
        // held content.
        throw json::Error(e.message(), stop);
    }
    check_rest();
    return t;
}

// A row is [event id, type id, name]; unlike the records above, it has no object form.
EventTypeEntry read_event_row(const json::Value& v, const Source& src) {
    constexpr std::string_view kExpect = "a tuple of size 3";
    if (!v.is_array()) json::fail_invalid_type(v, kExpect);
    const json::Array& items = v.array();
    EventTypeEntry e;
    if (items.empty()) json::fail_invalid_length(v, 0, kExpect);
    e.event_id = read_number<std::uint32_t>(items[0]);
    if (items.size() < 2) json::fail_invalid_length(v, 1, kExpect);
    e.type_id = read_number<std::uint32_t>(items[1]);
    if (items.size() < 3) json::fail_invalid_length(v, 2, kExpect);
    json::read_into(items[2], e.name);
    check_no_more(v, 3, src);
    return e;
}

}  // namespace

// Indexes without a range check, so `kind` must be one of the declared enumerators.
std::string_view type_kind_name(TypeKind kind) noexcept {
    return kKindNames[static_cast<std::size_t>(kind)];
}

ProtocolData parse_protocol_json(std::string_view text) {
    // Parsed outside the try block, so syntax errors pass through as `json::parse` threw them;
    // only faults found while walking the tree are located below.
    const json::Value doc = json::parse(text);
    try {
        ProtocolData p;
        // Must be the very text `doc` was parsed from, since offsets stored in the tree are used
        // to index it.
        const Source src{text, false};
        const auto types = [&](const json::Value& v) {
            p.typeinfos = read_list<TypeInfo>(v, [&](const json::Value& item) { return read_type_info(item, src); });
        };
        // Makes a reader bound to one of the three event lists. It holds references to that list
        // and to `src`, so it must not outlive this block.
        const auto events = [&](std::vector<EventTypeEntry>& out) {
            return [&out, &src](const json::Value& v) {
                out = read_list<EventTypeEntry>(v, [&](const json::Value& item) { return read_event_row(item, src); });
            };
        };
        read_record(doc, "struct ProtocolData",
                    {
                        json::field("build", p.build),
                        json::field_with("typeinfos", types),
                        json::field("replay_header_typeid", p.replay_header_typeid),
                        json::field("game_details_typeid", p.game_details_typeid),
                        json::field("replay_initdata_typeid", p.replay_initdata_typeid),
                        json::field("game_eventid_typeid", p.game_eventid_typeid),
                        json::field("message_eventid_typeid", p.message_eventid_typeid),
                        json::field("tracker_eventid_typeid", p.tracker_eventid_typeid),
                        json::field("svaruint32_typeid", p.svaruint32_typeid),
                        json::field("replay_userid_typeid", p.replay_userid_typeid),
                        json::field_with("game_event_types", events(p.game_event_types)),
                        json::field_with("message_event_types", events(p.message_event_types)),
                        json::field_with("tracker_event_types", events(p.tracker_event_types)),
                    },
                    src);
        return p;
    } catch (json::Error& e) {
        // The error is caught by non-const reference and rethrown with a bare throw, so the caller
        // receives this same object with its location filled in.
        e.locate(text);
        throw;
    }
}

}  // namespace qirn_replay
