#pragma once
/// The game's bit packing: bits are taken from the low-order end of each byte, and a value of
/// several bits is assembled with its first bits either as the high-order part (big-endian, every
/// protocol decoder) or as the low-order part (little-endian, the attribute events).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qirn_replay/error.hpp"

namespace qirn_replay {

using uint128 = unsigned __int128;

/// Reads bits and whole bytes, forward only, from one owned buffer. Shared by the typed decoders,
/// the attribute-events reader and the event streams. Failures throw `ReplayError`
/// (CorruptData, TruncatedData); the reader is not reset afterwards.
class BitReader {
public:
    BitReader(std::vector<std::uint8_t> data, bool big_endian) noexcept
        : data_(std::move(data)), big_endian_(big_endian) {}

    /// The next `n` bits (0 to 128) as one value.
    [[nodiscard]] uint128 read_bits(std::uint32_t n) {
        // The common small reads of the decoders: up to 64 bits assembled in a 64-bit register.
        if (n <= 64) {
            return assemble<std::uint64_t>(n);
        }
        if (n > 128) {
            fail_too_large(n);
        }
        return assemble<uint128>(n);
    }

    /// The next `n` bits, any number of them, as the bytes (most significant first, the first
    /// holding the `n` mod 8 top bits when `n` is no multiple of 8) of the one number that
    /// `read_bits(n)` would assemble if it had room; for values too wide for `read_bits`. When
    /// fewer than `n` bits remain, fails as `read_bits(n)` would, having consumed the rest of the
    /// data, and allocates nothing.
    [[nodiscard]] std::vector<std::uint8_t> read_bits_as_bytes(std::uint64_t n);

    /// Drops the rest of the current byte, then returns the next `n` whole bytes.
    [[nodiscard]] std::vector<std::uint8_t> read_aligned_bytes(std::size_t n);
    /// `n` successive 8-bit reads, one byte each.
    [[nodiscard]] std::vector<std::uint8_t> read_unaligned_bytes(std::size_t n);

    /// Drops the unread rest of the current byte.
    void byte_align() noexcept { bits_left_ = 0; }
    /// True when no unread bit remains in the current byte and every byte has been loaded.
    [[nodiscard]] bool at_end() const noexcept { return bits_left_ == 0 && pos_ >= data_.size(); }
    /// The number of bits consumed so far.
    [[nodiscard]] std::uint64_t used_bits() const noexcept {
        return static_cast<std::uint64_t>(pos_) * 8 - bits_left_;
    }
    /// The number of bytes loaded so far, the partly read current byte included.
    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    /// The number of bits not yet read.
    [[nodiscard]] std::uint64_t remaining_bits() const noexcept {
        return static_cast<std::uint64_t>(data_.size() - pos_) * 8 + bits_left_;
    }
    [[nodiscard]] bool big_endian() const noexcept { return big_endian_; }
    [[nodiscard]] std::size_t size() const noexcept { return data_.size(); }

private:
    /// Takes `n` bits (at most the width of `Value`) and assembles them in the reader's order.
    template <class Value>
    [[nodiscard]] Value assemble(std::uint32_t n);
    [[noreturn]] static void fail_too_large(std::uint32_t n);
    [[noreturn]] void fail_truncated(std::uint64_t n);

    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint32_t current_ = 0;
    bool big_endian_;
    std::uint8_t bits_left_ = 0;
};

template <class Value>
Value BitReader::assemble(std::uint32_t n) {
    Value result = 0;
    std::uint32_t taken = 0;
    while (taken < n) {
        if (bits_left_ == 0) {
            if (pos_ >= data_.size()) {
                fail_truncated(n);
            }
            current_ = data_[pos_++];
            bits_left_ = 8;
        }
        const std::uint32_t g = n - taken < bits_left_ ? n - taken : bits_left_;
        const Value chunk = current_ & ((1U << g) - 1U);
        current_ >>= g;
        bits_left_ = static_cast<std::uint8_t>(bits_left_ - g);
        result |= big_endian_ ? chunk << (n - taken - g) : chunk << taken;
        taken += g;
    }
    return result;
}

}  // namespace qirn_replay
