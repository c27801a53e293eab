/*
 * Turns bytes into DecodedValue trees by walking a table of type descriptions, in one of two wire
 * forms. The bit-packed form has no type tags and takes bit widths and offsets from the table; the
 * versioned form puts a type tag before each value except Null and writes integers with a variable
 * length. decode_value sets the value budget and enters decode_at, which checks id and depth and
 * passes on to decode_kind, which recurses for nested types. Versioned data that the table does
 * not describe is passed over by skip_at. One reader serves them all, so a step that consumes the
 * wrong amount shifts everything after it.
 */
#include "qirn_replay/decoder.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

namespace qirn_replay {
namespace {

/// Nesting of values (decoded or skipped) deeper than this is refused; the game's own data nests a
/// few levels only, and a bound keeps the recursion off the end of the stack.
constexpr unsigned kMaxDepth = 256;
/// Values that take no data (nulls, empty structs) one decode may create beyond one per bit of
/// data; arrays reserve no more than this many elements up front either.
constexpr std::uint64_t kFreeValues = 1U << 20;

/// The type tag that precedes a value of each kind in the versioned form; Null has none.
constexpr std::uint8_t versioned_tag(TypeKind kind) {
    // These numbers must agree with the cases in skip_at, which has nothing but the tag to tell it
    // how much data to pass over.
    switch (kind) {
    case TypeKind::Array: return 0;
    case TypeKind::Bitarray: return 1;
    case TypeKind::Blob: return 2;
    case TypeKind::Choice: return 3;
    case TypeKind::Optional: return 4;
    case TypeKind::Struct: return 5;
    case TypeKind::Bool: return 6;
    // Fourcc and Real32 share tag 7: both are four whole bytes, so skipping need not tell them
    // apart, and decoding takes the kind from the type table.
    case TypeKind::Fourcc: return 7;
    case TypeKind::Real32: return 7;
    case TypeKind::Real64: return 8;
    case TypeKind::Int: return 9;
    // Not a tag found in data: decode_kind reads no tag for Null, so this result is not compared
    // with anything.
    case TypeKind::Null: return 0xFF;
    }
    return 0xFF;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    // An unsigned sum that wrapped is smaller than either operand, and then the largest value
    // stands in for it.
    return s < a ? ~std::uint64_t{0} : s;
}

std::string typeid_prefix(std::uint32_t type_id) {
    return "(typeid " + std::to_string(type_id) + ") ";
}

/// A big-endian IEEE 754 number of 4 or 8 bytes, widened to double.
double big_endian_real(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t bits = 0;
    // The first byte ends up most significant: 3F 80 00 00 gives 0x3F800000, which is 1.0 as a
    // float.
    for (const std::uint8_t b : bytes) bits = (bits << 8) | b;
    if (bytes.size() == 4) {
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
    return std::bit_cast<double>(bits);
}

/// The number of whole bytes that hold `n` bits, `n` taken as an unsigned count.
std::uint64_t bytes_for_bits(std::int64_t n) {
    // 9 bits need 2 bytes. A negative count becomes huge, -1 giving 2^61 bytes, so the reader's
    // length check rejects it as truncated data. Dividing first avoids the overflow that (u + 7) /
    // 8 would have near the top of the range.
    const auto u = static_cast<std::uint64_t>(n);
    return u / 8 + (u % 8 != 0 ? 1 : 0);
}

}  // namespace

// Precomputes for each type what the decoder would otherwise work out for every value: struct
// member plans and the least number of bits a value can take in each form. The minimums are used
// to limit how much room an array reserves, so they may be too low but must not be too high.
TypeTable::TypeTable(std::vector<TypeInfo> types) : types_(std::move(types)) {
    const std::size_t n = types_.size();
    plans_.resize(n);
    min_bits_packed_.assign(n, 0);
    min_bits_versioned_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const TypeInfo& t = types_[i];
        if (t.kind == TypeKind::Struct) {
            StructPlan& plan = plans_[i];
            plan.dense_tags = true;
            plan.parent.resize(t.fields.size());
            for (std::size_t m = 0; m < t.fields.size(); ++m) {
                plan.parent[m] = t.fields[m].name == "__parent";
                // Dense means that each field's tag equals its position, which lets decode_struct
                // use a tag directly as an index. One field out of place, such as tags 0, 2, makes
                // it search instead.
                if (t.fields[m].tag != static_cast<std::int64_t>(m)) plan.dense_tags = false;
            }
        }
        // Lower bounds only: a type that refers to itself or to a later entry counts that part as 0.
        const auto packed_of = [&](std::uint32_t id) { return id < i ? min_bits_packed_[id] : 0; };
        // Stays 0 for Null and for a struct without fields, which take no data in the packed form.
        std::uint64_t packed = 0;
        std::uint64_t versioned = 16;  // the tag byte and at least one more byte
        switch (t.kind) {
        // For these kinds only the quantity itself is certain to be present; a length or count may
        // be 0, and the size of a choice depends on the alternative taken.
        case TypeKind::Int:
        case TypeKind::Array:
        case TypeKind::Bitarray:
        case TypeKind::Blob:
        case TypeKind::Choice: packed = t.bounds.bits; break;
        case TypeKind::Bool:
        case TypeKind::Optional: packed = 1; break;
        case TypeKind::Fourcc:
        case TypeKind::Real32:
            packed = 32;
            // The tag byte plus four data bytes; Real64 likewise has one plus eight.
            versioned = 40;
            break;
        case TypeKind::Real64:
            packed = 64;
            versioned = 72;
            break;
        case TypeKind::Null: versioned = 0; break;
        case TypeKind::Struct:
            // Saturation matters because sums can double from entry to entry: a struct with two
            // fields of the previous struct type, repeated some 64 times, would wrap to a small
            // number.
            for (const StructField& f : t.fields) packed = saturating_add(packed, packed_of(f.type_id));
            break;
        }
        min_bits_packed_[i] = packed;
        min_bits_versioned_[i] = versioned;
    }
}

// The `true` selects the reader's big-endian bit order, used for both forms. The table is shared
// and const, so several decoders can use one without rebuilding its plans.
Decoder::Decoder(std::vector<std::uint8_t> bytes, std::shared_ptr<const TypeTable> types, bool versioned)
    : reader_(std::move(bytes), true), types_(std::move(types)), versioned_(versioned) {}

Decoder new_bitpacked_decoder(std::vector<std::uint8_t> bytes, std::shared_ptr<const TypeTable> types) {
    return Decoder(std::move(bytes), std::move(types), false);
}

Decoder new_versioned_decoder(std::vector<std::uint8_t> bytes, std::shared_ptr<const TypeTable> types) {
    return Decoder(std::move(bytes), std::move(types), true);
}

// Builds a new table on each call; callers that decode repeatedly with the same types can share
// one through the other overload.
Decoder new_bitpacked_decoder(std::vector<std::uint8_t> bytes, std::vector<TypeInfo> types) {
    return new_bitpacked_decoder(std::move(bytes), std::make_shared<const TypeTable>(std::move(types)));
}

Decoder new_versioned_decoder(std::vector<std::uint8_t> bytes, std::vector<TypeInfo> types) {
    return new_versioned_decoder(std::move(bytes), std::make_shared<const TypeTable>(std::move(types)));
}

DecodedValue Decoder::decode_value(std::uint32_t type_id) {
    // The allowance is renewed for each top-level value. With 10 bytes left it is 80 + 1048576 =
    // 1048656 values.
    value_budget_ = saturating_add(reader_.remaining_bits(), kFreeValues);
    return decode_at(type_id, 0);
}

// In the first byte bit 0 is the sign, bits 1 to 6 are the lowest value bits and bit 7 says that
// another byte follows. Later bytes add seven bits each, lower groups first. Example: 81 01 is
// negative, has 0 in its first six bits and then 1 << 6, so it reads as -64.
std::int64_t Decoder::read_vlq_int() {
    auto b = static_cast<std::uint32_t>(reader_.read_bits(8));
    const bool negative = (b & 1U) != 0;
    std::uint64_t value = (b >> 1) & 0x3FU;
    unsigned shift = 6;
    unsigned used = 1;
    while ((b & 0x80U) != 0) {
        // Nine bytes hold 6 + 8 * 7 = 62 value bits, the most accepted. If the ninth still asks
        // for more, a tenth byte is consumed before the failure is raised.
        if (used == 9) {
            (void)reader_.read_bits(8);
            throw ReplayError::corrupt_data("vint too large");
        }
        b = static_cast<std::uint32_t>(reader_.read_bits(8));
        value |= static_cast<std::uint64_t>(b & 0x7FU) << shift;
        shift += 7;
        ++used;
    }
    // At most 62 value bits, so the negation cannot overflow.
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// Relies on the tags in the data alone, so it fits only versioned input positioned at a type tag.
void Decoder::skip_versioned_instance() { skip_at(0); }

// Bounds the work for values that use up no input: a packed array of nulls could otherwise claim a
// vast length and loop without ever reaching the end of the data. skip_at needs no such count,
// since each of its calls reads at least a tag byte.
void Decoder::count_value() {
    if (value_budget_ == 0) throw ReplayError::corrupt_data("more values than the data can hold");
    --value_budget_;
}

DecodedValue Decoder::decode_at(std::uint32_t type_id, unsigned depth) {
    // Checked outside the try, so a bad id does not get a prefix for itself, only those of the
    // types that enclose it.
    if (type_id >= types_->size()) throw ReplayError::corrupt_data("invalid typeid " + std::to_string(type_id));
    try {
        if (depth > kMaxDepth) {
            throw ReplayError::corrupt_data("values nested deeper than " + std::to_string(kMaxDepth));
        }
        return decode_kind(type_id, types_->types()[type_id], depth);
    } catch (const ReplayError& e) {
        // Each level adds its own prefix while the error travels outwards, so the text lists the
        // path from the outermost type inwards, as in "(typeid 7) (typeid 3) unexpected type tag".
        throw e.with_prefix(typeid_prefix(type_id));
    }
}

DecodedValue Decoder::decode_kind(std::uint32_t type_id, const TypeInfo& info, unsigned depth) {
    count_value();
    // Null has neither tag nor data in the versioned form, so reading one here would swallow the
    // start of the next value.
    if (versioned_ && info.kind != TypeKind::Null) {
        if (reader_.read_bits(8) != versioned_tag(info.kind)) throw ReplayError::corrupt_data("unexpected type tag");
    }
    // The quantity of a bit-packed value: its bounds' offset plus `bits` bits, in 128 bits.
    const auto packed_quantity = [&]() -> int128 {
        const uint128 raw = reader_.read_bits(info.bounds.bits);
        // Added as unsigned numbers so that an extreme offset wraps instead of overflowing a
        // signed type. Offset -2 with a raw value of 5 gives 3.
        return static_cast<int128>(static_cast<uint128>(static_cast<int128>(info.bounds.offset)) + raw);
    };

    switch (info.kind) {
    case TypeKind::Int:
        return DecodedValue::integer(versioned_ ? int128{read_vlq_int()} : packed_quantity());

    case TypeKind::Array: {
        // Compared as an unsigned count: a negative versioned length reads until the data runs out.
        const std::uint64_t length = versioned_ ? static_cast<std::uint64_t>(read_vlq_int())
                                                : static_cast<std::uint64_t>(packed_quantity());
        const std::uint64_t min_bits = types_->min_bits(info.type_id, versioned_);
        // Room for no more elements than the remaining data (or, for elements that may take no
        // data, the remaining value allowance) can supply.
        std::uint64_t reserve = std::min({length, kFreeValues, value_budget_});
        // With 100 bits left and elements of at least 32 bits, room is made for 3 at most. This
        // limits only the reservation; the loop still runs to `length` and fails when data or
        // budget runs out.
        if (min_bits > 0) reserve = std::min(reserve, reader_.remaining_bits() / min_bits);
        ValueArray items;
        items.reserve(static_cast<std::size_t>(reserve));
        for (std::uint64_t i = 0; i < length; ++i) items.push_back(decode_at(info.type_id, depth + 1));
        return DecodedValue::array(std::move(items));
    }

    // The result is a pair of the bit count and the bits. The bits are an integer for packed
    // counts up to 128, and bytes for larger packed counts and for the versioned form, so readers
    // must check the case of the second element.
    case TypeKind::Bitarray: {
        if (versioned_) {
            const std::int64_t n = read_vlq_int();
            ValueBytes bits = reader_.read_aligned_bytes(static_cast<std::size_t>(bytes_for_bits(n)));
            return DecodedValue::array({DecodedValue::integer(n), DecodedValue::bytes(std::move(bits))});
        }
        const int128 n = packed_quantity();
        // Must come before the casts below, which would turn a negative count into an unrelated
        // positive one.
        if (n < 0) throw ReplayError::corrupt_data("read_bits(" + int128_to_string(n) + ") too large");
        if (n <= 128) {
            const auto value = reader_.read_bits(static_cast<std::uint32_t>(n));
            return DecodedValue::array({DecodedValue::integer(n), DecodedValue::integer(static_cast<int128>(value))});
        }
        // Older builds pack lobby masks of up to 255 bits. Such a number does not fit an Int, so
        // it is kept as its big-endian bytes (the leading byte holds the n mod 8 top bits).
        // (No input holds 2^64 bits, so a count beyond that fails the same way as a smaller one.)
        const int128 most = std::numeric_limits<std::uint64_t>::max();
        // For n = 130 this yields 17 bytes, the first holding the top 2 bits.
        ValueBytes wide = reader_.read_bits_as_bytes(static_cast<std::uint64_t>(n < most ? n : most));
        return DecodedValue::array({DecodedValue::integer(n), DecodedValue::bytes(std::move(wide))});
    }

    case TypeKind::Blob: {
        // A negative length turns into a huge one and fails in the reader. In the packed form the
        // aligned read also drops what is left of the current byte before the content starts.
        const std::uint64_t n = versioned_ ? static_cast<std::uint64_t>(read_vlq_int())
                                           : static_cast<std::uint64_t>(packed_quantity());
        return DecodedValue::bytes(reader_.read_aligned_bytes(static_cast<std::size_t>(n)));
    }

    case TypeKind::Bool:
        return DecodedValue::boolean(reader_.read_bits(versioned_ ? 8 : 1) != 0);

    // Yields a struct with a single member named after the chosen alternative; the first
    // alternative with a matching tag wins.
    case TypeKind::Choice: {
        const auto tag = static_cast<std::uint32_t>(versioned_ ? static_cast<std::uint64_t>(read_vlq_int())
                                                               : static_cast<std::uint64_t>(packed_quantity()));
        for (const ChoiceField& alt : info.choices) {
            if (alt.tag == tag) {
                ValueMembers members;
                members.emplace_back(alt.name, decode_at(alt.type_id, depth + 1));
                return DecodedValue::structure(std::move(members));
            }
        }
        // Packed data does not say how long an unknown alternative is, so decoding cannot go on.
        // Versioned data describes itself: the value is skipped and an empty struct is returned.
        if (!versioned_) throw ReplayError::corrupt_data("unknown choice tag");
        skip_at(depth + 1);
        return DecodedValue::structure({});
    }

    case TypeKind::Fourcc: {
        if (versioned_) return DecodedValue::bytes(reader_.read_aligned_bytes(4));
        // Packed codes may start in the middle of a byte, so they are read as one 32-bit number
        // and split with the most significant byte first.
        const auto v = static_cast<std::uint32_t>(reader_.read_bits(32));
        return DecodedValue::bytes(ValueBytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }

    case TypeKind::Null: return DecodedValue::null();

    case TypeKind::Optional: {
        // An absent value decodes to null, which looks the same as a present value of kind Null.
        const bool present = versioned_ ? reader_.read_bits(8) != 0 : reader_.read_bits(1) == 1;
        return present ? decode_at(info.type_id, depth + 1) : DecodedValue::null();
    }

    case TypeKind::Real32:
    case TypeKind::Real64: {
        const std::size_t width = info.kind == TypeKind::Real32 ? 4 : 8;
        // The packed form must not align here, as the number may begin within a byte.
        const ValueBytes bytes = versioned_ ? reader_.read_aligned_bytes(width) : reader_.read_unaligned_bytes(width);
        return DecodedValue::real(big_endian_real(bytes));
    }

    case TypeKind::Struct: return decode_struct(type_id, info, depth);
    }
    throw ReplayError::corrupt_data("unknown type kind");
}

DecodedValue Decoder::decode_struct(std::uint32_t type_id, const TypeInfo& info, unsigned depth) {
    const TypeTable::StructPlan& plan = types_->plan(type_id);
    const std::size_t declared = info.fields.size();
    ValueMembers gathered;

    // Adds one member; "__parent" merges the inherited struct's members instead.
    const auto add_member = [&](std::size_t index) {
        const StructField& field = info.fields[index];
        DecodedValue value = decode_at(field.type_id, depth + 1);
        if (!plan.parent[index]) {
            gathered.emplace_back(field.name, std::move(value));
            return;
        }
        if (ValueMembers* inherited = value.as_struct()) {
            // As the only declared field, the parent supplies the whole member list, so it is
            // taken over without a search by name.
            if (declared == 1) {
                gathered = std::move(*inherited);
                return;
            }
            // An inherited member replaces one of the same name in place, and others go at the
            // end: [a=1, b=2] merged with [b=3, c=4] becomes [a=1, b=3, c=4].
            for (ValueMember& member : *inherited) {
                const auto same = std::find_if(gathered.begin(), gathered.end(),
                                               [&](const ValueMember& g) { return g.first == member.first; });
                if (same != gathered.end()) {
                    *same = std::move(member);
                } else {
                    gathered.push_back(std::move(member));
                }
            }
            return;
        }
        // A parent that is not a struct has no members to merge, so it is kept under its own field
        // name. When it is the sole field, a repeated occurrence replaces the earlier one.
        if (declared == 1) gathered.clear();
        gathered.emplace_back(field.name, std::move(value));
    };

    if (!versioned_) {
        gathered.reserve(declared);
        // Packed structs carry neither count nor tags: every field is present, in declared order.
        for (std::size_t i = 0; i < declared; ++i) add_member(i);
        return DecodedValue::structure(std::move(gathered));
    }

    // Versioned structs give a count and then pairs of tag and value. Fields missing from the data
    // are simply absent from the result, and members follow the order of the data.
    const std::int64_t count = read_vlq_int();
    if (count <= 0) return DecodedValue::structure({});
    // The count comes from the input, so the declared number of fields caps the reservation.
    gathered.reserve(std::min<std::size_t>(declared, static_cast<std::size_t>(count)));
    for (std::int64_t i = 0; i < count; ++i) {
        // Member tags compare in their low 32 bits.
        const auto tag = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(read_vlq_int())));
        std::size_t index = declared;
        if (plan.dense_tags) {
            if (tag >= 0 && static_cast<std::size_t>(tag) < declared) index = static_cast<std::size_t>(tag);
        } else {
            for (std::size_t m = 0; m < declared; ++m) {
                if (info.fields[m].tag == tag) {
                    index = m;
                    break;
                }
            }
        }
        if (index < declared) {
            add_member(index);
        } else {
            // A member unknown to this table still has to be consumed, or the next tag would be
            // read from the middle of its value.
            skip_at(depth + 1);
        }
    }
    return DecodedValue::structure(std::move(gathered));
}

// Consumes one tagged value without building anything, recursing into containers under the same
// depth limit as decoding.
void Decoder::skip_at(unsigned depth) {
    if (depth > kMaxDepth) {
        throw ReplayError::corrupt_data("values nested deeper than " + std::to_string(kMaxDepth));
    }
    const auto tag = static_cast<std::uint32_t>(reader_.read_bits(8));
    switch (tag) {
    case 0: {
        const std::int64_t n = read_vlq_int();
        // A negative count skips no elements.
        for (std::int64_t i = 0; i < n; ++i) skip_at(depth + 1);
        return;
    }
    case 1: (void)reader_.read_aligned_bytes(static_cast<std::size_t>(bytes_for_bits(read_vlq_int()))); return;
    case 2: (void)reader_.read_aligned_bytes(static_cast<std::size_t>(static_cast<std::uint64_t>(read_vlq_int()))); return;
    case 3:
        (void)read_vlq_int();
        skip_at(depth + 1);
        return;
    case 4:
        // A presence byte comes first; a tagged value follows only when it is not zero.
        if (reader_.read_bits(8) != 0) skip_at(depth + 1);
        return;
    case 5: {
        const std::int64_t n = read_vlq_int();
        // Each member is a field tag, which is dropped, followed by a tagged value.
        for (std::int64_t i = 0; i < n; ++i) {
            (void)read_vlq_int();
            skip_at(depth + 1);
        }
        return;
    }
    case 6: (void)reader_.read_aligned_bytes(1); return;
    case 7: (void)reader_.read_aligned_bytes(4); return;
    case 8: (void)reader_.read_aligned_bytes(8); return;
    case 9: (void)read_vlq_int(); return;
    // Without a known tag the length of the value cannot be determined, so the skip has to fail.
    default: throw ReplayError::corrupt_data("unknown skip tag " + std::to_string(tag));
    }
}

}  // namespace qirn_replay
