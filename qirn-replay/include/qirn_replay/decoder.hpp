#pragma once
/// Typed decoding of the game's serialized sections into `DecodedValue` trees, guided by one
/// build's type list. Two wire forms exist:
/// - versioned: self-describing; every value but a null begins with a one-byte type tag, integers
///   and lengths are variable-length, struct members carry numeric tags (header, details, tracker
///   events);
/// - bit-packed: no tags; the type list alone says how many bits each value takes (init data,
///   game and message events).
///
///     auto types = qirn_replay::type_table(*protocol);   // registry.hpp: one shared table per build
///     auto dec = qirn_replay::new_versioned_decoder(std::move(bytes), types);
///     DecodedValue details = dec.decode_value(protocol->game_details_typeid);
///
/// Failures throw `ReplayError` (CorruptData, TruncatedData); their texts carry one
/// "(typeid {}) " prefix per enclosing value, outermost first.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qirn_replay/bitstream.hpp"
#include "qirn_replay/error.hpp"
#include "qirn_replay/protocol.hpp"
#include "qirn_replay/value.hpp"

namespace qirn_replay {

/// A type list prepared for decoding: the entries as read, plus what the decoders would
/// otherwise work out for every value (member tag lookup, "__parent" members, the fewest bits a
/// value of each type can take). Immutable; shared by every decoder of the same protocol.
class TypeTable {
public:
    explicit TypeTable(std::vector<TypeInfo> types);

    TypeTable(const TypeTable&) = delete;
    TypeTable& operator=(const TypeTable&) = delete;

    [[nodiscard]] const std::vector<TypeInfo>& types() const noexcept { return types_; }
    [[nodiscard]] std::size_t size() const noexcept { return types_.size(); }

    /// Per struct type: how its members are found and merged.
    struct StructPlan {
        /// Member i carries the tag i, so a tag finds its member by index.
        bool dense_tags = false;
        /// Member i is named "__parent".
        std::vector<bool> parent;
    };
    [[nodiscard]] const StructPlan& plan(std::uint32_t type_id) const noexcept { return plans_[type_id]; }
    /// The fewest bits a value of the type takes in the bit-packed (`versioned` false) or the
    /// versioned form; 0 for types whose values may take no data at all.
    [[nodiscard]] std::uint64_t min_bits(std::uint32_t type_id, bool versioned) const noexcept {
        return versioned ? min_bits_versioned_[type_id] : min_bits_packed_[type_id];
    }

private:
    std::vector<TypeInfo> types_;
    std::vector<StructPlan> plans_;
    std::vector<std::uint64_t> min_bits_packed_;
    std::vector<std::uint64_t> min_bits_versioned_;
};

/// Reads values of one section in one wire form. Owns its reader (over its own copy of the
/// section's bytes) and shares the read-only type table. One caller at a time.
class Decoder {
public:
    Decoder(std::vector<std::uint8_t> bytes, std::shared_ptr<const TypeTable> types, bool versioned);

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Decoder(Decoder&&) noexcept = default;
    Decoder& operator=(Decoder&&) noexcept = default;
    ~Decoder() = default;

    /// Decodes one whole value of the type `type_id` (members and elements included).
    [[nodiscard]] DecodedValue decode_value(std::uint32_t type_id);
    /// Reads one variable-length integer of the versioned form.
    [[nodiscard]] std::int64_t read_vlq_int();
    /// Reads past one versioned value of any kind without knowing its type.
    void skip_versioned_instance();

    [[nodiscard]] BitReader& reader() noexcept { return reader_; }
    [[nodiscard]] const BitReader& reader() const noexcept { return reader_; }
    [[nodiscard]] bool versioned() const noexcept { return versioned_; }
    [[nodiscard]] const TypeTable& types() const noexcept { return *types_; }

private:
    DecodedValue decode_at(std::uint32_t type_id, unsigned depth);
    DecodedValue decode_kind(std::uint32_t type_id, const TypeInfo& info, unsigned depth);
    DecodedValue decode_struct(std::uint32_t type_id, const TypeInfo& info, unsigned depth);
    void skip_at(unsigned depth);
    void count_value();

    BitReader reader_;
    std::shared_ptr<const TypeTable> types_;
    bool versioned_;
    /// Values the current top-level decode may still create: the bits left when it began plus a
    /// fixed allowance for values that take no data, so that no input can make a decode run or
    /// allocate without end.
    std::uint64_t value_budget_ = 0;
};

/// A decoder of the bit-packed form over `bytes`, starting at the first bit.
[[nodiscard]] Decoder new_bitpacked_decoder(std::vector<std::uint8_t> bytes, std::shared_ptr<const TypeTable> types);
/// A decoder of the versioned form over `bytes`, starting at the first bit.
[[nodiscard]] Decoder new_versioned_decoder(std::vector<std::uint8_t> bytes, std::shared_ptr<const TypeTable> types);
/// Convenience forms that prepare a table of their own from a type list.
[[nodiscard]] Decoder new_bitpacked_decoder(std::vector<std::uint8_t> bytes, std::vector<TypeInfo> types);
[[nodiscard]] Decoder new_versioned_decoder(std::vector<std::uint8_t> bytes, std::vector<TypeInfo> types);

}  // namespace qirn_replay
