/*
 * Pins down how BitReader takes bits out of bytes, how it counts them, and which text each failure
 * carries. Bits leave each byte from the low end in both modes; the big-endian flag only decides
 * whether earlier pieces land in the high or the low part of the result. Wide reads are checked
 * against narrower reads from a second reader over the same data. Position matters after failures
 * too, since bit reads and aligned byte reads leave the reader in different places.
 */
#include "qirn_replay/bitstream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qirn_replay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text "no error" stands in when nothing is thrown, so a missing failure shows up as a text
// mismatch. Exceptions other than ReplayError pass through to the test framework.
std::string error_of(auto&& action) {
    try {
        action();
    } catch (const ReplayError& e) {
        return e.what();
    }
    return "no error";
}

// Twelve bits of AB CD take all of AB and then the low four bits of CD, which are D. Big-endian
// puts the first piece on top, giving 0xABD; little-endian puts it at the bottom, giving 0xDAB.
TEST(BitReader, ReadsInBothOrders) {
    struct Case {
        const char* what;
        Bytes data;
        bool big_endian;
        std::vector<std::uint32_t> reads;
        std::vector<std::uint64_t> values;
        std::uint64_t used_bits;
    };
    // In the odd-width case, 3 bits of FF give 7. The next 7 bits join the five ones left in FF
    // with two zeros from the second byte, 1111100 or 0x7C. The last 14 join six zeros with the
    // final FF, giving 0xFF.
    const std::vector<Case> cases = {
        {"12 bits big-endian", {0xAB, 0xCD}, true, {12}, {0xABD}, 12},
        {"12 bits little-endian", {0xAB, 0xCD}, false, {12}, {0xDAB}, 12},
        {"4 then 4", {0xAB, 0xCD}, true, {4, 4}, {0xB, 0xA}, 8},
        {"0 bits reads nothing", {0xAB}, true, {0, 3, 0}, {0, 3, 0}, 3},
        {"32 bits little-endian is a little-endian word", {0x78, 0x56, 0x34, 0x12}, false, {32}, {0x12345678}, 32},
        {"32 bits big-endian assembles the first byte highest", {0x78, 0x56, 0x34, 0x12}, true, {32}, {0x78563412}, 32},
        {"64 bits", Bytes(8, 0xFF), true, {64}, {~std::uint64_t{0}}, 64},
        {"odd widths across bytes", {0xFF, 0x00, 0xFF}, true, {3, 7, 14}, {0x7, 0x7C, 0xFF}, 24},
        {"1-bit reads take the low bits first", {0b0000'0101}, true, {1, 1, 1}, {1, 0, 1}, 3},
    };
    for (const auto& c : cases) {
        BitReader r(c.data, c.big_endian);
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(static_cast<std::uint64_t>(r.read_bits(c.reads[i])), c.values[i]) << c.what << " read " << i;
        }
        EXPECT_EQ(r.used_bits(), c.used_bits) << c.what;
    }
}

TEST(BitReader, WideReadsUseAll128Bits) {
    BitReader r(Bytes(16, 0xFF), true);
    EXPECT_EQ(r.read_bits(128), ~uint128{0});
    EXPECT_TRUE(r.at_end());

    // 100 bits big-endian after a 4-bit read: 0x0 then the rest assembled high-first.
    Bytes data(17);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 17 + 1);
    BitReader be(data, true);
    BitReader be_small(data, true);
    (void)be.read_bits(4);
    (void)be_small.read_bits(4);
    // The comparison splits the read at 4 + 36 = 40 bits, a byte boundary. In big-endian order a
    // split inside a byte would not give the same number, because the low part of that byte would
    // land above its high part.
    const uint128 wide = be.read_bits(100);
    // The same value assembled from smaller reads.
    const uint128 expected = (be_small.read_bits(36) << 64) | be_small.read_bits(64);
    EXPECT_TRUE(wide == expected);
    BitReader le(data, false);
    BitReader le_small(data, false);
    // In little-endian order the first 64 bits are the low half, so the second read of 56 bits is
    // the one to shift up.
    const uint128 le_wide = le.read_bits(120);
    const uint128 low = le_small.read_bits(64);
    const uint128 high = le_small.read_bits(56);
    EXPECT_TRUE(le_wide == (low | (high << 64)));
}

TEST(BitReader, WideValuesAsBigEndianBytes) {
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Up to 128 bits the bytes are those of the number `read_bits` gives, from any bit offset.
    for (const std::uint32_t skip : {0U, 3U, 8U}) {
        for (const std::uint32_t n : {1U, 7U, 8U, 13U, 64U, 100U, 128U}) {
            BitReader wide(data, true);
            BitReader narrow(data, true);
            (void)wide.read_bits(skip);
            (void)narrow.read_bits(skip);
            const Bytes bytes = wide.read_bits_as_bytes(n);
            // The byte count rounds up: 13 bits need two bytes, with the number right-aligned and
            // three zero bits of padding on top.
            EXPECT_EQ(bytes.size(), (n + 7) / 8) << skip << "+" << n;
            uint128 number = 0;
            for (const std::uint8_t b : bytes) number = (number << 8) | b;
            EXPECT_TRUE(number == narrow.read_bits(n)) << skip << "+" << n;
            EXPECT_EQ(wide.used_bits(), narrow.used_bits()) << skip << "+" << n;
        }
    }
    // Beyond 128 bits. Reads that end on a byte boundary of the data compose: the wide number is
    // the concatenation of its parts. Here 255 bits from bit 3: 5 bits to the boundary, 128, 122.
    BitReader r(data, true);
    BitReader parts(data, true);
    (void)r.read_bits(3);
    (void)parts.read_bits(3);
    const Bytes mask = r.read_bits_as_bytes(255);
    std::vector<bool> bits{false};  // the one bit of padding above 255
    for (const std::uint32_t n : {5U, 128U, 122U}) {
        const uint128 part = parts.read_bits(n);
        // Each part is pushed highest bit first, so the parts line up as one long big-endian
        // number.
        for (std::uint32_t i = n; i-- > 0;) bits.push_back(((part >> i) & 1) != 0);
    }
    Bytes expected;
    // One padding bit plus 255 bits makes 256, a multiple of 8, which keeps bits[i + j] in range.
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte << 1 | (bits[i + j] ? 1 : 0));
        expected.push_back(byte);
    }
    EXPECT_EQ(mask, expected);
    EXPECT_EQ(r.used_bits(), 258u);
}

TEST(BitReader, ByteReads) {
    BitReader aligned({0xAB, 0xCD}, true);
    (void)aligned.read_bits(4);
    // The four bits still unread in AB are dropped, and the read starts at the next whole byte.
    EXPECT_EQ(aligned.read_aligned_bytes(1), Bytes{0xCD});

    BitReader unaligned({0xAB, 0xCD}, true);
    (void)unaligned.read_bits(4);
    // Without alignment, the byte is made of the high half of AB (A) on top and the low half of CD
    // (D) below.
    EXPECT_EQ(unaligned.read_unaligned_bytes(1), Bytes{0xAD});

    BitReader whole({1, 2, 3, 4}, true);
    EXPECT_EQ(whole.read_unaligned_bytes(3), (Bytes{1, 2, 3}));
    EXPECT_EQ(whole.read_aligned_bytes(0), Bytes{});
    EXPECT_EQ(whole.read_aligned_bytes(1), Bytes{4});
    EXPECT_TRUE(whole.at_end());

    BitReader zero({0xFF}, true);
    (void)zero.read_bits(3);
    EXPECT_EQ(zero.read_aligned_bytes(0), Bytes{});  // only drops the partial byte
    EXPECT_EQ(zero.used_bits(), 8u);
    EXPECT_TRUE(zero.at_end());
}

TEST(BitReader, FailuresCarryTheirTexts) {
    struct Case {
        const char* what;
        Bytes data;
        std::uint32_t skip_bits;
        std::function<void(BitReader&)> action;
        const char* error;
        // Where the reader must stand after the failure. A bit read that runs out uses up what was
        // left; a count above 128 for read_bits and an aligned read that is too long are refused
        // before anything moves.
        std::uint64_t used_after;
    };
    // Error texts count bytes begun, not bits. With 4 bits skipped of three bytes, three unaligned
    // bytes are read as 8 bits each: two succeed and reach bit 20, the third finds only four bits
    // and fails at used=3, bit 24. The huge counts must fail the same way, without wrapping around
    // in a size calculation or trying to allocate.
    const std::vector<Case> cases = {
        {"too many bits", {1, 2}, 0, [](BitReader& r) { (void)r.read_bits(129); },
         "corrupted protocol data: read_bits(129) too large", 0},
        {"empty buffer", {}, 0, [](BitReader& r) { (void)r.read_bits(1); },
         "truncated protocol data: read_bits(1) at used=0", 0},
        {"17 of 16 bits", {1, 2}, 0, [](BitReader& r) { (void)r.read_bits(17); },
         "truncated protocol data: read_bits(17) at used=2", 16},
        {"wide read past the end", Bytes(15), 0, [](BitReader& r) { (void)r.read_bits(128); },
         "truncated protocol data: read_bits(128) at used=15", 120},
        {"aligned bytes past the end", {1, 2, 3}, 8, [](BitReader& r) { (void)r.read_aligned_bytes(3); },
         "truncated protocol data: read_aligned_bytes(3) at used=1", 8},
        {"aligned count that would overflow", {1, 2, 3}, 8,
         [](BitReader& r) { (void)r.read_aligned_bytes(~std::size_t{0}); },
         "truncated protocol data: read_aligned_bytes(18446744073709551615) at used=1", 8},
        {"unaligned bytes past the end", {1, 2, 3}, 4, [](BitReader& r) { (void)r.read_unaligned_bytes(3); },
         "truncated protocol data: read_bits(8) at used=3", 24},
        {"wide bytes past the end", {1, 2, 3}, 4, [](BitReader& r) { (void)r.read_bits_as_bytes(200); },
         "truncated protocol data: read_bits(200) at used=3", 24},
        {"wide bytes of an impossible count", {1, 2, 3}, 0,
         [](BitReader& r) { (void)r.read_bits_as_bytes(~std::uint64_t{0}); },
         "truncated protocol data: read_bits(18446744073709551615) at used=3", 24},
        {"huge unaligned count", {1, 2, 3}, 0,
         [](BitReader& r) { (void)r.read_unaligned_bytes(~std::size_t{0}); },
         "truncated protocol data: read_bits(8) at used=3", 24},
    };
    for (const auto& c : cases) {
        BitReader r(c.data, true);
        (void)r.read_bits(c.skip_bits);
        EXPECT_EQ(error_of([&] { c.action(r); }), c.error) << c.what;
        EXPECT_EQ(r.used_bits(), c.used_after) << c.what;
    }
}

TEST(BitReader, EndAndAlignment) {
    BitReader r({0xFF}, true);
    EXPECT_FALSE(r.at_end());
    (void)r.read_bits(3);
    EXPECT_EQ(r.used_bits(), 3u);
    EXPECT_FALSE(r.at_end());  // five unread bits remain
    // Aligning moves from bit 3 to bit 8 and so discards the five unread bits, which is what makes
    // at_end true.
    r.byte_align();
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.used_bits(), 8u);
    EXPECT_EQ(r.read_bits(0), uint128{0});  // still fine at the end

    BitReader empty({}, false);
    EXPECT_TRUE(empty.at_end());
}

}  // namespace
}  // namespace qirn_replay
