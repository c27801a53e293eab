/*
 * Checks both decoders against one small list of types, then against real replay files where there
 * are some. Each table case goes through run_cases, which decodes its bytes as one type and
 * compares either the value and the bits consumed or the exact error text. The versioned form
 * marks values with tag bytes, so unknown parts can be skipped; the bit-packed form has no such
 * marks and depends wholly on the type list. Other tests cover skipping, the nesting limit and
 * bare variable-length integers. The last test chains the real steps: header, base build, matching
 * protocol, details and init data.
 */
#include "qirn_replay/decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "qirn_replay/mpq.hpp"
#include "qirn_replay/registry.hpp"
#include "replay_samples.hpp"

namespace qirn_replay {
namespace {

using V = DecodedValue;
using Bytes = std::vector<std::uint8_t>;

// Takes int128 because the bit-packed cases go up to 18446744073709551615, which does not fit a
// signed 64-bit integer.
V I(int128 n) { return V::integer(n); }
V B(bool b) { return V::boolean(b); }
// Members are kept as a list in the order given, and a name may occur twice; the repeated-tag case
// relies on both.
V S(std::initializer_list<std::pair<const char*, V>> members) {
    ValueMembers out;
    for (const auto& [name, value] : members) out.emplace_back(name, value);
    return V::structure(std::move(out));
}

// Type ids of the test type list.
enum : std::uint32_t {
    // Each id is an index into the list from test_types, so the two must stay in the same order.
    // The expected error texts also spell ids out as numbers, such as typeid 11 for kArrayInt7, so
    // add new types at the end, just before kTypeCount.
    kInt7,
    kSignedByte,
    kInt64,
    kBool,
    kNull,
    kOptInt7,
    kBlob,
    kBitarray,
    kFourcc,
    kReal32,
    kReal64,
    kArrayInt7,
    kChoice,
    kXY,
    kParentThenC,
    kOneNull,
    kOnlyParent,
    kXThenParent,
    kNullArray,
    kOptMissing,
    kOddTags,
    kIntParentThenC,
    kOnlyIntParent,
    // Doubles as the expected size of the list and as an id one past its end, which the
    // invalid-typeid case uses. Adding a type therefore changes the 23 in that error text.
    kTypeCount,
};

// Integer types take a lowest value and a bit width, and lengths and choice tags use the same
// pair. Choice entries are tag, name, type; struct fields are name, type, tag. The optional of
// type 99 points outside the list on purpose: building the table must succeed, and only decoding a
// present value reports it.
std::vector<TypeInfo> test_types() {
    return {
        TypeInfo::int_type({0, 7}),
        TypeInfo::int_type({-128, 8}),
        TypeInfo::int_type({0, 64}),
        TypeInfo::plain(TypeKind::Bool),
        TypeInfo::plain(TypeKind::Null),
        TypeInfo::optional_type(kInt7),
        TypeInfo::blob_type({0, 8}),
        TypeInfo::bitarray_type({0, 8}),
        TypeInfo::plain(TypeKind::Fourcc),
        TypeInfo::plain(TypeKind::Real32),
        TypeInfo::plain(TypeKind::Real64),
        TypeInfo::array_type({0, 3}, kInt7),
        TypeInfo::choice_type({0, 2}, {{0, "m_a", kInt7}, {1, "m_b", kBool}}),
        TypeInfo::struct_type({{"x", kInt7, 0}, {"y", kBool, 1}}),
        TypeInfo::struct_type({{"__parent", kXY, 0}, {"c", kInt7, 1}}),
        TypeInfo::struct_type({{"n", kNull, 0}}),
        TypeInfo::struct_type({{"__parent", kXY, 0}}),
        TypeInfo::struct_type({{"x", kBool, 0}, {"__parent", kXY, 1}}),
        TypeInfo::array_type({0, 64}, kNull),
        TypeInfo::optional_type(99),
        // Tags out of list order, as one real struct has them.
        TypeInfo::struct_type({{"a", kInt7, 16}, {"b", kBool, 15}}),
        TypeInfo::struct_type({{"__parent", kInt7, 0}, {"c", kInt7, 1}}),
        TypeInfo::struct_type({{"__parent", kInt7, 0}}),
    };
}

/// One decoding: the bytes, the type, and either the value with the bits it must consume or the
/// error text.
struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t type_id;
    // Which alternative is held decides how run_cases judges the case, so error texts must be
    // given as std::string for the variant to pick the right one.
    std::variant<std::pair<V, std::uint64_t>, std::string> expected;
};

std::pair<V, std::uint64_t> ok(V v, std::uint64_t bits) { return {std::move(v), bits}; }

void run_cases(bool versioned, const std::vector<Case>& cases) {
    auto types = std::make_shared<const TypeTable>(test_types());
    // Catches an enum and list that have drifted apart in length. It cannot notice two swapped
    // entries, and on failure it leaves run_cases before any case has run.
    ASSERT_EQ(types->size(), kTypeCount);
    for (const Case& c : cases) {
        Decoder dec = versioned ? new_versioned_decoder(c.bytes, types) : new_bitpacked_decoder(c.bytes, types);
        if (const auto* want = std::get_if<std::pair<V, std::uint64_t>>(&c.expected)) {
            try {
                const V got = dec.decode_value(c.type_id);
                // Comparing the printed forms makes a mismatch readable in the test output.
                EXPECT_EQ(debug_string(got), debug_string(want->first)) << c.name;
                // The bit count matters as much as the value: a decoder that reads too much or too
                // little would garble whatever follows.
                EXPECT_EQ(dec.reader().used_bits(), want->second) << c.name << ": bits consumed";
            } catch (const ReplayError& e) {
                ADD_FAILURE() << c.name << ": unexpected error " << e.what();
            }
        } else {
            try {
                const V got = dec.decode_value(c.type_id);
                ADD_FAILURE() << c.name << ": expected an error, got " << debug_string(got);
            } catch (const ReplayError& e) {
                EXPECT_EQ(e.what(), std::get<std::string>(c.expected)) << c.name;
            }
        }
    }
}

// A versioned value starts with a tag byte: 0 array, 1 bitarray, 2 blob, 3 choice, 4 optional, 5
// struct, 6 bool, 7 four bytes, 8 eight bytes, 9 integer. Null has no tag and takes no bits.
// Lengths, counts, choice tags and member tags are variable-length integers whose lowest bit is
// the sign, so 0x04 means 2 and 0x03 means -1. Bools and the optional's flag are plain bytes, and
// 0x05 counts as true.
TEST(VersionedDecoder, DecodesEachKind) {
    // After the integer tag come nine bytes with the continue bit set and then a tenth. Nine bytes
    // carry 6 + 8 * 7 = 62 bits of magnitude, the most that is accepted; a tenth is an error.
    const Bytes nine_continued = {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // Trace of the plain struct: 05 is the tag, 04 means two members, 00 is member tag 0 followed
    // by 09 02 (integer 1), 02 is member tag 1 followed by 06 01 (true). Members come out in
    // stream order and unknown tags are skipped. A __parent whose value is a struct is merged: its
    // members are added, and one with a name already present replaces the old value in place. A
    // negative count gives a struct no members, but makes an array read on until the data runs
    // out.
    run_cases(true, {
        {"int -1", {0x09, 0x03}, kInt7, ok(I(-1), 16)},
        {"int 63", {0x09, 0x7E}, kInt7, ok(I(63), 16)},
        {"int 64", {0x09, 0x80, 0x01}, kInt7, ok(I(64), 24)},
        {"int -64", {0x09, 0x81, 0x01}, kInt7, ok(I(-64), 24)},
        {"int ignores the bounds", {0x09, 0xFE, 0x7F}, kSignedByte, ok(I(8191), 24)},
        {"nine-byte int is the longest", {0x09, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, kInt64,
         ok(I((static_cast<int128>(1) << 62) - 1), 80)},
        {"int of ten bytes", nine_continued, kInt7, std::string("corrupted protocol data: (typeid 0) vint too large")},
        {"wrong tag", {0x06, 0x02}, kInt7, std::string("corrupted protocol data: (typeid 0) unexpected type tag")},
        {"bool true", {0x06, 0x05}, kBool, ok(B(true), 16)},
        {"bool false", {0x06, 0x00}, kBool, ok(B(false), 16)},
        {"null reads nothing", {0xAA}, kNull, ok(V::null(), 0)},
        {"struct of one null member", {0x05, 0x02, 0x00, 0xAA}, kOneNull, ok(S({{"n", V::null()}}), 24)},
        {"optional absent", {0x04, 0x00}, kOptInt7, ok(V::null(), 16)},
        {"optional present is the value itself", {0x04, 0x01, 0x09, 0x02}, kOptInt7, ok(I(1), 32)},
        {"blob", {0x02, 0x04, 'a', 'b'}, kBlob, ok(V::bytes("ab"), 32)},
        {"blob past the end", {0x02, 0x08, 'a'}, kBlob,
         std::string("truncated protocol data: (typeid 6) read_aligned_bytes(4) at used=2")},
        {"bitarray of 10 bits", {0x01, 0x14, 0xAB, 0xCD}, kBitarray,
         ok(V::array({I(10), V::bytes(Bytes{0xAB, 0xCD})}), 32)},
        {"fourcc", {0x07, 'A', 'B', 'C', 'D'}, kFourcc, ok(V::bytes("ABCD"), 40)},
        {"real32", {0x07, 0x3F, 0x80, 0x00, 0x00}, kReal32, ok(V::real(1.0), 40)},
        {"real64", {0x08, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}, kReal64, ok(V::real(-2.5), 72)},
        {"array", {0x00, 0x04, 0x09, 0x02, 0x09, 0x04}, kArrayInt7, ok(V::array({I(1), I(2)}), 48)},
        {"empty array", {0x00, 0x00}, kArrayInt7, ok(V::array({}), 16)},
        {"array longer than its data", {0x00, 0x7E, 0x09, 0x02}, kArrayInt7,
         std::string("truncated protocol data: (typeid 11) (typeid 0) read_bits(8) at used=4")},
        {"negative array length runs into the end", {0x00, 0x03, 0x09, 0x02}, kArrayInt7,
         std::string("truncated protocol data: (typeid 11) (typeid 0) read_bits(8) at used=4")},
        {"choice", {0x03, 0x02, 0x06, 0x01}, kChoice, ok(S({{"m_b", B(true)}}), 32)},
        {"choice with an unknown tag skips its value", {0x03, 0x04, 0x09, 0x02, 0xAA}, kChoice, ok(S({}), 32)},
        {"struct", {0x05, 0x04, 0x00, 0x09, 0x02, 0x02, 0x06, 0x01}, kXY, ok(S({{"x", I(1)}, {"y", B(true)}}), 64)},
        {"struct members in stream order", {0x05, 0x04, 0x02, 0x06, 0x00, 0x00, 0x09, 0x04}, kXY,
         ok(S({{"y", B(false)}, {"x", I(2)}}), 64)},
        {"unknown member tag is skipped", {0x05, 0x04, 0x04, 0x09, 0x02, 0x02, 0x06, 0x01}, kXY,
         ok(S({{"y", B(true)}}), 64)},
        {"repeated tag gives two members", {0x05, 0x04, 0x00, 0x09, 0x02, 0x00, 0x09, 0x04}, kXY,
         ok(S({{"x", I(1)}, {"x", I(2)}}), 64)},
        {"negative member count", {0x05, 0x03}, kXY, ok(S({}), 16)},
        {"tags out of order", {0x05, 0x04, 0x1E, 0x06, 0x01, 0x20, 0x09, 0x06}, kOddTags,
         ok(S({{"b", B(true)}, {"a", I(3)}}), 64)},
        {"parent members come first",
         {0x05, 0x04, 0x00, 0x05, 0x04, 0x00, 0x09, 0x02, 0x02, 0x06, 0x01, 0x02, 0x09, 0x06}, kParentThenC,
         ok(S({{"x", I(1)}, {"y", B(true)}, {"c", I(3)}}), 112)},
        {"parent member replaces a gathered one in place",
         {0x05, 0x04, 0x00, 0x06, 0x00, 0x02, 0x05, 0x04, 0x00, 0x09, 0x02, 0x02, 0x06, 0x01}, kXThenParent,
         ok(S({{"x", I(1)}, {"y", B(true)}}), 112)},
        {"a lone parent becomes the struct", {0x05, 0x02, 0x00, 0x05, 0x02, 0x02, 0x06, 0x01}, kOnlyParent,
         ok(S({{"y", B(true)}}), 64)},
        {"a parent that is no struct stays a member", {0x05, 0x06, 0x00, 0x09, 0x02, 0x02, 0x09, 0x06, 0x00, 0x09, 0x04},
         kIntParentThenC, ok(S({{"__parent", I(1)}, {"c", I(3)}, {"__parent", I(2)}}), 88)},
        {"a lone parent that is no struct replaces what was gathered", {0x05, 0x04, 0x00, 0x09, 0x02, 0x00, 0x09, 0x04},
         kOnlyIntParent, ok(S({{"__parent", I(2)}}), 64)},
        {"typeid past the list", {0x09, 0x02}, kTypeCount, std::string("corrupted protocol data: invalid typeid 23")},
        {"inner typeid past the list", {0x04, 0x01}, kOptMissing,
         std::string("corrupted protocol data: (typeid 19) invalid typeid 99")},
        {"nested error names every typeid", {0x05, 0x02, 0x02}, kXThenParent,
         std::string("truncated protocol data: (typeid 17) (typeid 13) read_bits(8) at used=3")},
    });
}

// Without tags, each value takes just the bits its type states, low bits of a byte first. For the
// struct in 0x85, the low seven bits are x = 5 and the top bit is y = true. Members follow the
// declared order, since no member tags are stored. Blob contents start at a byte boundary. An
// unknown choice tag has to be an error here, because nothing tells how long its value is.
TEST(BitPackedDecoder, DecodesEachKind) {
    // Trace of the array 0A 05 01: the low three bits of 0A give length 2. The first integer joins
    // the five bits left, 00001, with the low two bits of 05, 01, to make 0000101, or 5. The
    // second joins the remaining 000001 with the low bit of 01 to make 3, at 3 + 7 + 7 = 17 bits.
    // The array of nulls claims a huge length while its elements use no bits, so running out of
    // data would never stop it; a separate limit does.
    run_cases(false, {
        {"int with offset", {0x00}, kSignedByte, ok(I(-128), 8)},
        {"int of 64 bits", Bytes(8, 0xFF), kInt64, ok(I(18446744073709551615ULL), 64)},
        {"int of 7 bits", {0x85}, kInt7, ok(I(5), 7)},
        {"bool", {0x01}, kBool, ok(B(true), 1)},
        {"null", {}, kNull, ok(V::null(), 0)},
        {"optional present is the value itself", {0x0B}, kOptInt7, ok(I(5), 8)},
        {"optional absent", {0x0A}, kOptInt7, ok(V::null(), 1)},
        {"blob", {0x02, 'a', 'b'}, kBlob, ok(V::bytes("ab"), 24)},
        {"bitarray of 10 bits is one number", {0x0A, 0xFF, 0x03}, kBitarray, ok(V::array({I(10), I(1023)}), 18)},
        {"bitarray above 128 bits keeps its bytes",
         {0x88, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB},
         kBitarray, ok(V::array({I(136), V::bytes(std::string(17, '\xAB'))}), 144)},
        {"bitarray above 128 bits is the one wide number, not byte-wise reads",
         [] {
             Bytes b(18, 0x00);
             // The length byte, followed by 17 bytes of data: 130 bits need 16 whole bytes and two
             // bits more, so 138 bits are consumed in all.
             b[0] = 130;
             b[1] = 0x01;  // its first 8 bits are the number's bits 129..122: only bit 122 set
             return b;
         }(),
         kBitarray, ok(V::array({I(130), V::bytes([] {
                                    Bytes wide(17, 0x00);
                                    // The 130-bit number fills 17 bytes with six padding bits on
                                    // top. Bit 122 is bit 2 of the byte that covers bits 120 to
                                    // 127, the second from the front, hence 0x04.
                                    wide[1] = 0x04;
                                    return wide;
                                }())}),
                       138)},
        {"bitarray above 128 bits longer than the data", {0xC8, 0xFF}, kBitarray,
         std::string("truncated protocol data: (typeid 7) read_bits(200) at used=2")},
        {"fourcc in stream order", {'A', 'B', 'C', 'D'}, kFourcc, ok(V::bytes("ABCD"), 32)},
        {"real32", {0x3F, 0x80, 0x00, 0x00}, kReal32, ok(V::real(1.0), 32)},
        {"real64", {0x40, 0x00, 0, 0, 0, 0, 0, 0}, kReal64, ok(V::real(2.0), 64)},
        {"array of two 7-bit ints", {0x0A, 0x05, 0x01}, kArrayInt7, ok(V::array({I(5), I(3)}), 17)},
        {"choice", {0x05}, kChoice, ok(S({{"m_b", B(true)}}), 3)},
        {"unknown choice tag", {0x03}, kChoice, std::string("corrupted protocol data: (typeid 12) unknown choice tag")},
        {"struct members in declared order", {0x85}, kXY, ok(S({{"x", I(5)}, {"y", B(true)}}), 8)},
        {"parent members come first", {0x85, 0x03}, kParentThenC,
         ok(S({{"x", I(5)}, {"y", B(true)}, {"c", I(3)}}), 15)},
        {"truncated", {0xFF, 0xFF}, kInt64, std::string("truncated protocol data: (typeid 2) read_bits(64) at used=2")},
        {"array of nulls without end", Bytes(8, 0xFF), kNullArray,
         std::string("corrupted protocol data: (typeid 18) (typeid 4) more values than the data can hold")},
    });
}

TEST(VersionedDecoder, SkipsEveryKindOfValue) {
    // Each entry pairs a value with the bits that skipping it must consume. Skipping goes by the
    // tags alone and takes no type id. Unlike decoding, a negative array length here means no
    // elements, so 00 03 ends after 16 bits.
    const std::vector<std::pair<Bytes, std::uint64_t>> skipped = {
        {{0x00, 0x04, 0x09, 0x02, 0x06, 0x01}, 48},  // array of two values
        {{0x00, 0x03}, 16},                          // negative length: nothing
        {{0x01, 0x14, 0xAB, 0xCD}, 32},              // bitarray of 10 bits
        {{0x02, 0x04, 'a', 'b'}, 32},                // blob
        {{0x03, 0x02, 0x09, 0x02}, 32},              // choice
        {{0x04, 0x00}, 16},                          // optional absent
        {{0x04, 0x01, 0x06, 0x01}, 32},              // optional present
        {{0x05, 0x04, 0x00, 0x09, 0x02, 0x08, 0x06, 0x01}, 64},  // struct of two members
        {{0x06, 0x01}, 16},
        {{0x07, 1, 2, 3, 4}, 40},
        {{0x08, 1, 2, 3, 4, 5, 6, 7, 8}, 72},
        {{0x09, 0x80, 0x01}, 24},
    };
    auto types = std::make_shared<const TypeTable>(test_types());
    for (const auto& [bytes, bits] : skipped) {
        Bytes with_tail = bytes;
        // A byte that belongs to no value follows each one, so a skip that goes too far moves past
        // it and shows in the bit count instead of failing at the end of the data.
        with_tail.push_back(0xEE);
        Decoder dec = new_versioned_decoder(with_tail, types);
        dec.skip_versioned_instance();
        EXPECT_EQ(dec.reader().used_bits(), bits) << "skipping value with tag " << int(bytes[0]);
    }
    // Tags end at 9. An unknown one gives no clue to the length of its value, so skipping has to
    // stop with an error.
    Decoder bad = new_versioned_decoder(Bytes{0x0A}, types);
    try {
        bad.skip_versioned_instance();
        ADD_FAILURE() << "tag 10 was skipped";
    } catch (const ReplayError& e) {
        EXPECT_STREQ(e.what(), "corrupted protocol data: unknown skip tag 10");
    }
}

TEST(VersionedDecoder, RefusesNestingWithoutEnd) {
    // An optional of itself, present at every level: the data alone would decide the depth.
    auto types = std::make_shared<const TypeTable>(std::vector<TypeInfo>{TypeInfo::optional_type(0)});
    Bytes deep;
    // Each pair of bytes is an optional tag and a present flag, which opens one more level. 5000
    // levels go far past the limit of 256, so the limit is met long before the data runs out.
    for (int i = 0; i < 5000; ++i) {
        deep.push_back(0x04);
        deep.push_back(0x01);
    }
    Decoder dec = new_versioned_decoder(deep, types);
    try {
        (void)dec.decode_value(0);
        ADD_FAILURE() << "decoded without a depth limit";
    } catch (const ReplayError& e) {
        EXPECT_EQ(e.kind(), ReplayError::Kind::CorruptData);
        // Only part of the text is compared, since errors from nested values also name the type
        // ids on the way down.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("values nested deeper than 256"));
    }
    // Skipping is bounded the same way.
    Decoder skipper = new_versioned_decoder(deep, types);
    EXPECT_THROW(skipper.skip_versioned_instance(), ReplayError);
}

TEST(VersionedDecoder, ReadsVariableLengthIntegers) {
    // These are bare integers without the leading tag byte. In 80 01 the first byte has the
    // continue bit, sign 0 and six zero bits; the second adds 1 shifted up by 6, which makes 64.
    // In 81 01 the sign bit is set, so the result is -64.
    const std::vector<std::pair<Bytes, std::int64_t>> cases = {
        {{0x02}, 1}, {{0x03}, -1}, {{0x7E}, 63}, {{0x80, 0x01}, 64}, {{0x81, 0x01}, -64}, {{0x00}, 0},
    };
    // An empty type list is enough, because read_vlq_int looks up no types.
    auto types = std::make_shared<const TypeTable>(std::vector<TypeInfo>{});
    for (const auto& [bytes, value] : cases) {
        Decoder dec = new_versioned_decoder(bytes, types);
        EXPECT_EQ(dec.read_vlq_int(), value);
    }
    // A tenth byte that cannot be read reports the truncation, not the length.
    Decoder short_dec = new_versioned_decoder(Bytes(9, 0xFF), types);
    try {
        (void)short_dec.read_vlq_int();
        ADD_FAILURE();
    } catch (const ReplayError& e) {
        EXPECT_STREQ(e.what(), "truncated protocol data: read_bits(8) at used=9");
    }
}

// Real replays: the header read with the newest protocol names the base build, and that build's
// protocol decodes the header, the details (versioned) and the init data (bit-packed) whole.
TEST(DecoderOnRealReplays, DecodesHeaderDetailsAndInitData) {
    // The replays are optional test data, so a machine without them skips this test rather than
    // failing it.
    const auto files = testing::replay_files();
    if (files.empty()) GTEST_SKIP() << "no replays in " << testing::replay_dir();
    // The largest possible build number selects the newest protocol known, which is needed to read
    // the header before the replay's own build is known.
    const ProtocolData* newest = protocol_for_build(UINT32_MAX);
    ASSERT_NE(newest, nullptr);
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        // An exception is recorded against the current file and the loop goes on to the next one.
        // A failed ASSERT is different: it returns from the whole test and leaves the remaining
        // files unchecked.
        try {
            const Archive archive = open_archive(testing::read_bytes(path));
            ASSERT_TRUE(archive.user_data.has_value());
            // The header lies in the archive's user data, not in a named file inside the archive,
            // so it can be decoded before read_file is used.
            Decoder head = new_versioned_decoder(*archive.user_data, type_table(*newest));
            const V header = head.decode_value(newest->replay_header_typeid);
            const V* version = header.find("m_version");
            ASSERT_NE(version, nullptr);
            const V* base = version->find("m_baseBuild");
            ASSERT_NE(base, nullptr);
            ASSERT_NE(base->as_int(), nullptr);
            const ProtocolData* own = protocol_for_build(static_cast<std::uint32_t>(*base->as_int()));
            ASSERT_NE(own, nullptr);

            // A fresh decoder is needed to read the same bytes again from the start. Both
            // protocols must agree on the base build, or the choice of protocol would contradict
            // itself.
            Decoder own_head = new_versioned_decoder(*archive.user_data, type_table(*own));
            EXPECT_EQ(own_head.decode_value(own->replay_header_typeid).find("m_version")->find("m_baseBuild")->as_int()[0],
                      *base->as_int());

            const auto details = read_file(archive, "replay.details");
            ASSERT_TRUE(details.has_value());
            // The type ids and the type table must come from the same protocol, because an id only
            // has meaning as an index into its own table.
            Decoder d = new_versioned_decoder(*details, type_table(*own));
            const V det = d.decode_value(own->game_details_typeid);
            ASSERT_NE(det.find("m_playerList"), nullptr);
            EXPECT_NE(det.find("m_playerList")->as_array(), nullptr);

            const auto init = read_file(archive, "replay.initData");
            ASSERT_TRUE(init.has_value());
            // The init data carries no tags, so it needs the bit-packed decoder, and a type table
            // from the wrong build could not be noticed by tag checks.
            Decoder i = new_bitpacked_decoder(*init, type_table(*own));
            const V init_data = i.decode_value(own->replay_initdata_typeid);
            EXPECT_NE(init_data.find("m_syncLobbyState"), nullptr);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
}  // namespace qirn_replay
