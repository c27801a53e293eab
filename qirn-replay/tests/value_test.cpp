/*
 * Checks the text that a DecodedValue turns into, as JSON through value_to_json and json::write,
 * and as debug text through debug_string, plus member lookup with find. The two large tests are
 * tables of values and expected strings, so a new case is one more row. The debug text also serves
 * the JSON test, which compares it before and after each conversion.
 */
#include "qirn_replay/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qirn_replay {
namespace {

using V = DecodedValue;

// Appends the members as given, so order and repeated names survive, which the tests on repeated
// names depend on.
V member_struct(std::initializer_list<std::pair<const char*, V>> members) {
    ValueMembers out;
    for (const auto& [name, value] : members) out.emplace_back(name, value);
    return V::structure(std::move(out));
}

// Works for n up to 126, since 2^127 does not fit a signed 128-bit integer. The most negative
// value is therefore built as -pow2(126) * 2, which reaches -2^127 without overflowing on the way.
int128 pow2(int n) { return static_cast<int128>(1) << n; }

struct JsonCase {
    const char* name;
    V value;
    std::string json;
};

TEST(ValueToJson, WritesEveryCaseInItsJsonForm) {
    const JsonCase cases[] = {
        {"null", V::null(), "null"},
        {"bools", V::array({V::boolean(true), V::boolean(false)}), "[true,false]"},
        {"2^100 with all digits", V::integer(pow2(100)), "1267650600228229401496703205376"},
        {"minus one", V::integer(-1), "-1"},
        {"zero", V::integer(0), "0"},
        {"most negative 128-bit", V::integer(-pow2(126) * 2), "-170141183460469231731687303715884105728"},
        {"largest unsigned 64-bit", V::integer(static_cast<int128>(std::numeric_limits<std::uint64_t>::max())),
         "18446744073709551615"},
        {"half", V::real(0.5), "0.5"},
        {"NaN", V::real(std::nan("")), "null"},
        {"infinity", V::real(std::numeric_limits<double>::infinity()), "null"},
        // Bytes are ISO-8859-1: C3 A9 is two characters (U+00C3 U+00A9), not U+00E9.
        {"latin-1 bytes", V::bytes(ValueBytes{0xC3, 0xA9}), "\"\xC3\x83\xC2\xA9\""},
        {"a zero byte", V::bytes(ValueBytes{0x00}), "\"\\u0000\""},
        {"empty bytes", V::bytes(ValueBytes{}), "\"\""},
        {"byte FF", V::bytes(ValueBytes{'a', 0xFF}), "\"a\xC3\xBF\""},
        {"repeated member keeps its first place and takes the later value",
         member_struct({{"a", V::integer(1)}, {"b", V::integer(2)}, {"a", V::integer(3)}}), "{\"a\":3,\"b\":2}"},
        {"empty struct", V::structure({}), "{}"},
        {"empty array", V::array({}), "[]"},
        {"nested", member_struct({{"m", V::array({V::null(), member_struct({{"x", V::bytes("hi")}})})}}),
         "{\"m\":[null,{\"x\":\"hi\"}]}"},
    };
    for (const JsonCase& c : cases) {
        // Comparing text also works for the NaN row, where floating-point equality would be false
        // even for an unchanged value.
        const std::string before = debug_string(c.value);
        EXPECT_EQ(json::write(value_to_json(c.value)), c.json) << c.name;
        EXPECT_EQ(debug_string(c.value), before) << c.name << ": the input must stay unchanged";
    }
}

// 2^100 is wider than 64 bits, so it is read back through as_u128, while the negative number goes
// through as_i64.
TEST(ValueToJson, IntegerNumbersReadBackExactly) {
    const json::Value big = value_to_json(V::integer(pow2(100)));
    ASSERT_TRUE(big.is_number());
    EXPECT_EQ(big.as_u128(), static_cast<unsigned __int128>(pow2(100)));
    EXPECT_EQ(value_to_json(V::integer(-5)).as_i64(), -5);
}

// The float rows fix where the notation changes: 1234567.0 and 0.0001 stay plain, while 1e16 and
// -1.5e-7 take an exponent. Whole numbers in plain form keep their ".0", and negative zero keeps
// its sign.
TEST(DecodedValueDebug, WritesTheDerivedDebugForm) {
    const std::pair<V, std::string> cases[] = {
        {V::null(), "Null"},
        {V::boolean(true), "Bool(true)"},
        {V::integer(-7), "Int(-7)"},
        {V::real(1.0), "Float(1.0)"},
        {V::real(0.25), "Float(0.25)"},
        {V::real(1e20), "Float(1e20)"},
        {V::real(1e16), "Float(1e16)"},
        {V::real(1234567.0), "Float(1234567.0)"},
        {V::real(123.456), "Float(123.456)"},
        {V::real(-0.5), "Float(-0.5)"},
        {V::real(0.0001), "Float(0.0001)"},
        {V::real(-1.5e-7), "Float(-1.5e-7)"},
        {V::real(std::nan("")), "Float(NaN)"},
        {V::real(-0.0), "Float(-0.0)"},
        {V::bytes(ValueBytes{65, 0}), "Bytes([65, 0])"},
        {V::array({V::integer(1), V::null()}), "Array([Int(1), Null])"},
        {member_struct({{"m_a", V::integer(1)}, {"q\"", V::structure({})}}),
         "Struct([(\"m_a\", Int(1)), (\"q\\\"\", Struct([]))])"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(debug_string(value), text);
}

// Lookup takes the first of two equal names, whereas the JSON form of such a struct shows the
// later value.
TEST(DecodedValue, FindsTheFirstMemberOfAName) {
    const V v = member_struct({{"a", V::integer(1)}, {"a", V::integer(2)}});
    // ASSERT ends the test on a null result, so the next line does not dereference it.
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_EQ(*v.find("a"), V::integer(1));
    EXPECT_EQ(v.find("b"), nullptr);
    // A value that is not a struct gives a null pointer, just like a missing name.
    EXPECT_EQ(V::integer(1).find("a"), nullptr);
}

}  // namespace
}  // namespace qirn_replay
