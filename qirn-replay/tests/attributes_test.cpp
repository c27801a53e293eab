/*
 * Builds attribute-event sections byte by byte and checks the tree that decode_attributes_events
 * makes of them. The helpers fall into two groups: section_header and add_record lay down the
 * input, section and record build the expected tree. A section is a 9-byte header followed by
 * 13-byte records, and the tree files the records under their scope and then their attribute id,
 * both as decimal strings. The truncation test cuts the same layout short at several points and
 * compares the exact error text.
 */
#include "qirn_replay/attributes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qirn_replay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowest byte first: 999 (0x3E7) is stored as E7 03 00 00.
void put_le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes section_header(std::uint8_t source, std::uint32_t map_namespace, std::uint32_t count) {
    Bytes b{source};
    put_le32(b, map_namespace);
    put_le32(b, count);
    return b;
}

// The value is appended at whatever length it has, so passing fewer than four bytes produces a
// truncated record.
void add_record(Bytes& b, std::uint32_t name_space, std::uint32_t attrid, std::uint8_t scope, Bytes value) {
    put_le32(b, name_space);
    put_le32(b, attrid);
    b.push_back(scope);
    b.insert(b.end(), value.begin(), value.end());
}

DecodedValue record(std::uint32_t name_space, std::uint32_t attrid, std::string_view value) {
    return DecodedValue::structure({
        {"namespace", DecodedValue::integer(name_space)},
        {"attrid", DecodedValue::integer(attrid)},
        {"value", DecodedValue::bytes(value)},
    });
}

DecodedValue section(std::int64_t source, std::int64_t map_namespace, ValueMembers scopes) {
    return DecodedValue::structure({
        {"source", DecodedValue::integer(source)},
        {"mapNamespace", DecodedValue::integer(map_namespace)},
        {"scopes", DecodedValue::structure(std::move(scopes))},
    });
}

TEST(AttributeEvents, GroupsRecordsByScopeThenAttributeInOrderOfFirstAppearance) {
    // The count field says 0: records are read to the end of the data regardless.
    Bytes b = section_header(7, 999, 0);
    // Values are stored back to front with NUL padding: 00 '3' '2' '1' reverses to "123" plus a
    // trailing NUL, which is dropped.
    add_record(b, 999, 4023, 16, {0x00, '3', '2', '1'});
    add_record(b, 999, 3009, 1, {'e', 'd', 'o', 'M'});
    add_record(b, 999, 4023, 16, {0x00, 0x00, 0x00, 0x00});
    // Reversed, this is 00 'a' 00 'b'. Only outer NULs are stripped, so the inner one survives,
    // and the expected string_view needs its explicit length 3 to reach past it.
    add_record(b, 999, 500, 16, {'b', 0x00, 'a', 0x00});
    add_record(b, 999, 3009, 1, {0x00, 0x00, 'X', 0x00});

    const DecodedValue expected = section(7, 999, {
        {"16", DecodedValue::structure({
                   {"4023", DecodedValue::array({record(999, 4023, "123"), record(999, 4023, "")})},
                   {"500", DecodedValue::array({record(999, 500, std::string_view("a\0b", 3))})},
               })},
        {"1", DecodedValue::structure({
                  {"3009", DecodedValue::array({record(999, 3009, "Mode"), record(999, 3009, "X")})},
              })},
    });
    EXPECT_EQ(decode_attributes_events(b), expected);
}

TEST(AttributeEvents, EmptyAndHeaderOnlySections) {
    EXPECT_EQ(decode_attributes_events({}), DecodedValue::structure({}));
    // The namespace is unsigned: 0xFFFFFFFF must come out as 4294967295, not -1. A count of 5 with
    // no records behind it is no error.
    EXPECT_EQ(decode_attributes_events(section_header(1, 0xFFFFFFFF, 5)), section(1, 0xFFFFFFFF, {}));
}

TEST(AttributeEvents, TruncatedSectionsFailWithTheReadersText) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    Bytes record_without_value = section_header(1, 2, 1);
    add_record(record_without_value, 1, 2, 3, {});
    // This section has 9 + 9 + 2 = 20 bytes, yet the error must report used=18, because a failed
    // read of aligned bytes consumes nothing.
    Bytes short_value = section_header(1, 2, 1);
    add_record(short_value, 1, 2, 3, {'a', 'b'});
    const std::vector<Case> cases = {
        {"inside the header", Bytes{1, 2, 3}, "truncated protocol data: read_bits(32) at used=3"},
        {"9 + 5 bytes", [] {
             // Header and record namespace take 13 bytes; the attribute id finds one byte, uses it
             // up and fails at 14.
             Bytes b = section_header(1, 2, 3);
             b.insert(b.end(), {1, 2, 3, 4, 5});
             return b;
         }(),
         "truncated protocol data: read_bits(32) at used=14"},
        {"record without its value", record_without_value,
         "truncated protocol data: read_aligned_bytes(4) at used=" + std::to_string(record_without_value.size())},
        {"record with half its value", short_value,
         "truncated protocol data: read_aligned_bytes(4) at used=" + std::to_string(short_value.size() - 2)},
    };
    for (const auto& c : cases) {
        try {
            (void)decode_attributes_events(c.bytes);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ReplayError& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }
}

TEST(AttributeEvents, ManyDistinctIdsStayInOrder) {
    Bytes b = section_header(0, 0, 0);
    // Ids run downwards so that a result sorted in ascending order, by number or by text, would
    // fail the checks on the first and last member.
    for (std::uint32_t id = 5000; id > 0; --id) add_record(b, 0, id, 2, {'1', 0, 0, 0});
    const DecodedValue v = decode_attributes_events(b);
    const auto* scope = v.find("scopes")->find("2");
    ASSERT_NE(scope, nullptr);
    const auto& members = *scope->as_struct();
    ASSERT_EQ(members.size(), 5000u);
    EXPECT_EQ(members.front().first, "5000");
    EXPECT_EQ(members.back().first, "1");
}

}  // namespace
}  // namespace qirn_replay
