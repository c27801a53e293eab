#include "qirn_replay/bitstream.hpp"

#include <string>

namespace qirn_replay {

void BitReader::fail_too_large(std::uint32_t n) {
    throw ReplayError::corrupt_data("read_bits(" + std::to_string(n) + ") too large");
}

void BitReader::fail_truncated(std::uint64_t n) {
    // Bits consumed before the end are not given back.
    pos_ = data_.size();
    bits_left_ = 0;
    current_ = 0;
    throw ReplayError::truncated_data("read_bits(" + std::to_string(n) + ") at used=" + std::to_string(pos_));
}

std::vector<std::uint8_t> BitReader::read_bits_as_bytes(std::uint64_t n) {
    if (n > remaining_bits()) {
        fail_truncated(n);
    }
    // The chunks land where `read_bits(n)` would put them in one wide number, whose bytes are
    // filled from the last (least significant) one.
    const auto length = static_cast<std::size_t>(n / 8 + (n % 8 != 0 ? 1 : 0));
    std::vector<std::uint8_t> out(length, 0);
    std::uint64_t taken = 0;
    while (taken < n) {
        if (bits_left_ == 0) {
            current_ = data_[pos_++];
            bits_left_ = 8;
        }
        const auto g = static_cast<std::uint32_t>(n - taken < bits_left_ ? n - taken : bits_left_);
        const std::uint32_t chunk = current_ & ((1U << g) - 1U);
        current_ >>= g;
        bits_left_ = static_cast<std::uint8_t>(bits_left_ - g);
        const std::uint64_t shift = big_endian_ ? n - taken - g : taken;
        const std::uint32_t placed = chunk << (shift % 8);
        const std::size_t at = length - 1 - static_cast<std::size_t>(shift / 8);
        out[at] = static_cast<std::uint8_t>(out[at] | placed);
        if ((placed >> 8) != 0) {
            out[at - 1] = static_cast<std::uint8_t>(out[at - 1] | (placed >> 8));
        }
        taken += g;
    }
    return out;
}

std::vector<std::uint8_t> BitReader::read_aligned_bytes(std::size_t n) {
    bits_left_ = 0;
    if (n > data_.size() - pos_) {
        throw ReplayError::truncated_data("read_aligned_bytes(" + std::to_string(n) + ") at used=" +
                                          std::to_string(pos_));
    }
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

std::vector<std::uint8_t> BitReader::read_unaligned_bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    // Never reserve more than the input can still supply: a hostile count fails at the end of the
    // data instead of allocating.
    const std::uint64_t available = remaining_bits() / 8;
    out.reserve(n < available ? n : static_cast<std::size_t>(available));
    if (bits_left_ == 0 && n <= data_.size() - pos_) {
        // Aligned: the bytes are the next whole bytes of the buffer.
        const auto* first = data_.data() + pos_;
        out.assign(first, first + n);
        pos_ += n;
        return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<std::uint8_t>(assemble<std::uint64_t>(8)));
    }
    return out;
}

}  // namespace qirn_replay
