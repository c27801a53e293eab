/*
 * Checks the JSON library through its public functions: parsing, writing, the Value type, typed
 * reading and the debug quoting of strings. Many tests are tables of input and expected text, with
 * error_of turning a thrown json::Error into a string that can be compared. Typed reading goes
 * through the read_json overloads for Sample and Tail, which describe their fields to read_object.
 * from_str gives errors a line and column by itself, whereas tests that call parse and then a
 * reader must call locate with the same text before rethrowing.
 */
#include <json/debug_text.hpp>
#include <json/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <tuple>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

/// The full text of the error `fn` throws, or "no error".
template <class Fn>
std::string error_of(Fn&& fn) {
    // Only json::Error is turned into text. Another exception type passes through and fails the
    // test, so a wrong type is not mistaken for a wrong message.
    try {
        fn();
    } catch (const json::Error& e) {
        return e.what();
    }
    return "no error";
}

// ---------------------------------------------------------------------------------------------
// Reading text

struct ParseErrorCase {
    std::string text;
    std::string error;
};

TEST(JsonParse, MalformedTextGivesTheKnownTextAndPosition) {
    // The column is the number of bytes consumed on the line, the offending one included: in [1 2]
    // the 2 is the fourth byte, hence column 4. At the end of input it is the length of the last
    // line, and right after a line feed it is 0. Bad UTF-8 is reported once the closing quote has
    // been read, which is why an invalid escape later in the same string is reported in its place.
    const std::vector<ParseErrorCase> cases = {
        // End of input
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        // Structure
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,1:2}", "key must be a string at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1.5.3", "trailing characters at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"'a'", "expected value at line 1 column 1"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[truE]", "expected ident at line 1 column 5"},
        // Strings
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\xff\" ", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},   // encoded surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},       // overlong form
        {"{\"k\xe9y\":1}", "invalid unicode code point at line 1 column 6"},      // in a key
        {"\"\xff\\q\"", "invalid escape at line 1 column 4"},  // the escape is found first
        // Numbers
        {"01", "invalid number at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"[-]", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "invalid number at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        // Lines and columns count bytes, restarting after each line feed
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},
        {"[1,\r\n 2,\r\n ]", "trailing comma at line 3 column 2"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { (void)json::parse(c.text); }), c.error) << "text: " << c.text;
    }
}

// Pins the depth limit on both sides: 127 open containers are accepted, and the 128th is refused
// at its opening bracket.
TEST(JsonParse, NestingStopsAtTheRecursionLimit) {
    const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
    EXPECT_NO_THROW((void)json::parse(deepest_allowed));
    // Builds {"a":{"a":...1...}} with 127 objects. The number in the innermost one is no container
    // and takes up no level.
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 127; ++i) s += "{\"a\":";
        s += "1";
        return s + std::string(127, '}');
    }();
    EXPECT_NO_THROW((void)json::parse(objects));

    EXPECT_EQ(error_of([] { (void)json::parse(std::string(128, '[') + std::string(128, ']')); }),
              "recursion limit exceeded at line 1 column 128");
    // None of these brackets is closed, yet the error is the depth and not the end of input:
    // parsing has to stop at the 128th bracket instead of recursing 100000 times.
    EXPECT_EQ(error_of([] { (void)json::parse(std::string(100000, '[')); }),
              "recursion limit exceeded at line 1 column 128");
    // The limit is on depth, not on the number of containers.
    std::string wide = "[";
    // Each group is 100 deep inside one outer array, so the depth peaks at 101. If closing a
    // bracket did not give its level back, the second group would already pass the limit.
    for (int i = 0; i < 1000; ++i) wide += std::string(100, '[') + std::string(100, ']') + ",";
    // The closing 1 follows the last comma of the loop, which would otherwise be a trailing comma.
    wide += "1]";
    EXPECT_NO_THROW((void)json::parse(wide));
}

// The parts of an error must agree with each other: message() stays bare, while what() adds the
// position.
TEST(JsonParse, ErrorKeepsBareMessageOffsetAndPosition) {
    try {
        (void)json::parse("{\n\"a\" 1}");
        // Needed because a parse that returns normally would skip the catch block and let the test
        // pass without checking anything.
        FAIL() << "no error";
    } catch (const json::Error& e) {
        EXPECT_EQ(e.message(), "expected `:`");
        // The unexpected 1 is at index 6 and the offset points just past it. One line feed
        // precedes it, at index 1, so the line is 2 and the column 7 - 1 - 1 = 5.
        EXPECT_EQ(e.offset(), 7u);
        EXPECT_EQ(e.line(), 2u);
        EXPECT_EQ(e.column(), 5u);
        EXPECT_TRUE(e.has_position());
        EXPECT_STREQ(e.what(), "expected `:` at line 2 column 5");
    }
}

// The text starts and ends with a space on purpose, so that the offsets of the outer object differ
// from the bounds of the text.
TEST(JsonParse, ValuesKeepTextOrderAndSourceOffsets) {
    const std::string text =
        R"( {"z": 1, "a": [true, false, null], "big": 123456789012345678901234567890,)"
        R"( "neg": -170141183460469231731687303715884105729, "f": 1E+5, "s": "x\u00e9\/\"\ud83d\ude00"} )";
    const json::Value v = json::parse(text);
    ASSERT_TRUE(v.is_object());
    std::vector<std::string> keys;
    for (const json::Member& m : v.object()) keys.push_back(m.key);
    // Neither sorted nor hashed: z stays ahead of a because it came first in the text.
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "big", "neg", "f", "s"}));

    EXPECT_EQ(v.find("big")->number(), "123456789012345678901234567890");
    // One below the smallest int128, so only stored text can hold it exactly. The number after it
    // likewise keeps its capital E and plus sign.
    EXPECT_EQ(v.find("neg")->number(), "-170141183460469231731687303715884105729");
    EXPECT_EQ(v.find("f")->number(), "1E+5");
    EXPECT_EQ(v.find("s")->string(), "x\xc3\xa9/\"\xf0\x9f\x98\x80");
    EXPECT_EQ(v.find("a")->array().at(2).kind(), json::Value::Kind::Null);

    // Offsets: every value's first character and the offset past its last; each key's end.
    EXPECT_EQ(v.source_begin(), 1u);
    // One space follows the closing brace, so the end offset is one short of the text size.
    EXPECT_EQ(v.source_end(), text.size() - 1);
    for (const json::Member& m : v.object()) {
        // key_end is just past the closing quote. For "z" it is 5, and 5 - 1 - 2 = 2 is the
        // opening quote, from which three characters are taken. Counting back by the decoded size
        // works only because no key here contains an escape.
        EXPECT_EQ(text.substr(m.key_end - m.key.size() - 2, m.key.size() + 2), "\"" + m.key + "\"");
    }
    const json::Value& arr = *v.find("a");
    EXPECT_EQ(text.substr(arr.source_begin(), arr.source_end() - arr.source_begin()),
              "[true, false, null]");
    EXPECT_EQ(text.substr(arr.array()[1].source_begin(), 5), "false");
    const json::Value& s = *v.find("s");
    // The range covers the string as written, quotes and escapes included, not its decoded
    // content.
    EXPECT_EQ(text.substr(s.source_begin(), s.source_end() - s.source_begin()),
              R"("x\u00e9\/\"\ud83d\ude00")");

    // A repeated key is kept (typed readers reject it); lookups see the last one.
    const json::Value dup = json::parse(R"({"k":1,"k":2})");
    EXPECT_EQ(dup.object().size(), 2u);
    EXPECT_EQ(dup.find("k")->number(), "2");
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, CompactFormRoundTripsParsedText) {
    // Each text is already in the form the writer produces, so it must come back byte for byte.
    // That covers number spellings such as -0 and 1E+5, the short escapes, lowercase hex digits,
    // and é, the emoji and DEL without any escape.
    const std::vector<std::string> texts = {
        R"({"z":1,"a":[true,false,null],"e":{},"l":[]})",
        R"([123456789012345678901234567890,-0,1E+5,0.1e-2,-1.5])",
        R"(["tab\there","nl\n","cr\r","ff\f","bs\b","q\"","back\\","\u0001\u001f","é😀/","del)"
        "\x7f" R"("])",
        R"({"":""})",
    };
    for (const auto& text : texts) EXPECT_EQ(json::write(json::parse(text)), text);

    // Escapes are normalised: only quote, backslash and control characters are escaped.
    EXPECT_EQ(json::write(json::parse(R"(["\/\u00e9\u0000\u000B\ud83d\ude00"])")),
              "[\"/\xc3\xa9\\u0000\\u000b\xf0\x9f\x98\x80\"]");
    // Whitespace between tokens is not kept, unlike the spelling of numbers.
    EXPECT_EQ(json::write(json::parse(" { \"a\" : [ 1 , 2 ] } ")), R"({"a":[1,2]})");
    // The explicit length of 3 is needed: taken as a C string, the literal would end at the zero
    // byte and the escape would not be tested.
    EXPECT_EQ(json::quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonWrite, PrettyFormIndentsByTwoSpaces) {
    // Mixes filled and empty containers at several depths. The object inside b sits at level 2, so
    // its braces are indented by four spaces and its member by six.
    const json::Value v = json::parse(R"({"a":1,"b":[1,{"c":null}],"d":{},"e":[],"f":{"g":"h"}})");
    EXPECT_EQ(json::write_pretty(v),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": null\n"
              "    }\n"
              "  ],\n"
              "  \"d\": {},\n"
              "  \"e\": [],\n"
              "  \"f\": {\n"
              "    \"g\": \"h\"\n"
              "  }\n"
              "}");
    // At the top level there is no surrounding container, so neither an indent nor a final line
    // feed is added.
    EXPECT_EQ(json::write_pretty(json::Value(json::Array{})), "[]");
    EXPECT_EQ(json::write_pretty(json::Value("x")), "\"x\"");
}

TEST(JsonWrite, DoublesUseShortestRoundTripForm) {
    // The rows sit on both sides of the change of notation: 1e15 is written out in full and 1e16
    // with an exponent, 0.00001 in full and 1e-7 with an exponent. Whole numbers keep a .0, so
    // they still read as floating point. The smallest and largest doubles and 0.30000000000000004
    // need their exact shortest digits, and values that are not finite become null.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {1e20, "1e20"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {1.5e17, "1.5e17"},
        {1e-7, "1e-7"},
        {1.25e-7, "1.25e-7"},
        {0.00001, "0.00001"},
        {1.234e-5, "0.00001234"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [d, text] : cases) {
        EXPECT_EQ(json::write(json::Value(d)), text) << d;
        // The rows written as null are skipped, since null does not read back as a number. For
        // -0.0 this comparison ignores the sign, as -0.0 equals 0.0; the text check above it
        // covers the sign.
        if (std::isfinite(d)) {
            EXPECT_EQ(json::parse(text).as_f64(), d) << text;
        }
    }
}

TEST(JsonWrite, FloatsUseTheirOwnShortestDigits) {
    // Floats change notation at other points than doubles: 1e13 already takes an exponent, though
    // the double 1e15 is still written out in full. 0.1f must come out as 0.1, without the extra
    // digits that show up once it is widened to double.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.1f, "0.1"},
        {2.5f, "2.5"},
        {-1.0f, "-1.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [f, text] : cases) EXPECT_EQ(json::to_string(f), text) << f;
}

TEST(JsonWrite, IntegersOfEveryWidth) {
    // -2^127 is reached by doubling -2^126, because +2^127 does not fit in an int128 and so cannot
    // be made first and negated.
    constexpr json::int128 kMin128 = -(static_cast<json::int128>(1) << 126) * 2;
    // The extremes of the signed and unsigned types matter most here: the minimum has no positive
    // counterpart in its own type, and the unsigned maximum would turn negative if it passed
    // through a signed one. number_text shows that a given spelling is not reformatted.
    const std::vector<std::pair<json::Value, std::string>> cases = {
        {json::Value(0), "0"},
        {json::Value(-7), "-7"},
        {json::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json::Value(kMin128), "-170141183460469231731687303715884105728"},
        {json::Value(~static_cast<json::uint128>(0)), "340282366920938463463374607431768211455"},
        {json::Value(static_cast<json::uint128>(0)), "0"},
        {json::Value::number_text("1.50"), "1.50"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::write(v), text);

    // Built from plain C++ values through the implicit Value constructors: the bool, the literal
    // and nullptr must each end up as their own JSON kind.
    const json::Value built = json::Object{{"a", 1}, {"b", "text"}, {"c", json::Array{true, nullptr}}};
    EXPECT_EQ(json::write(built), R"({"a":1,"b":"text","c":[true,null]})");
    EXPECT_EQ(built, json::parse(R"({"a":1,"b":"text","c":[true,null]})"));
    // The same members in another order make a different object, because equality compares them in
    // sequence.
    EXPECT_NE(built, json::parse(R"({"b":"text","a":1,"c":[true,null]})"));
}

// ---------------------------------------------------------------------------------------------
// The value

TEST(JsonValue, NumberConversionsOnlyWhenInRange) {
    // For the 128-bit types a row tells only whether there is a value; their exact limits are
    // compared after the loop.
    struct Case {
        std::string text;
        std::optional<std::int64_t> i64;
        std::optional<std::uint64_t> u64;
        bool i128;
        bool u128;
        std::optional<double> f64;
    };
    // Limits are paired with the next number beyond them. 9223372036854775807 fits both 64-bit
    // types, while one more fits only the unsigned one. 1.0 and 1e2 are whole numbers but give no
    // integer, since the spelling decides. 1e400 is too large for a double and gives nothing,
    // whereas 1e-400 is too small and gives 0.0.
    const std::vector<Case> cases = {
        {"0", 0, 0u, true, true, 0.0},
        {"-1", -1, std::nullopt, true, false, -1.0},
        {"9223372036854775807", INT64_MAX, 9223372036854775807u, true, true, 9223372036854775807.0},
        {"9223372036854775808", std::nullopt, 9223372036854775808u, true, true, 9223372036854775808.0},
        {"-9223372036854775808", INT64_MIN, std::nullopt, true, false, -9223372036854775808.0},
        {"-9223372036854775809", std::nullopt, std::nullopt, true, false, -9223372036854775809.0},
        {"18446744073709551615", std::nullopt, UINT64_MAX, true, true, 18446744073709551615.0},
        {"18446744073709551616", std::nullopt, std::nullopt, true, true, 18446744073709551616.0},
        {"170141183460469231731687303715884105728", std::nullopt, std::nullopt, false, true, 1.7014118346046923e38},
        {"340282366920938463463374607431768211456", std::nullopt, std::nullopt, false, false, 3.402823669209385e38},
        {"1.0", std::nullopt, std::nullopt, false, false, 1.0},
        {"1e2", std::nullopt, std::nullopt, false, false, 100.0},
        {"1e400", std::nullopt, std::nullopt, false, false, std::nullopt},
        {"-1e400", std::nullopt, std::nullopt, false, false, std::nullopt},
        {"1e-400", std::nullopt, std::nullopt, false, false, 0.0},
        {"4.9e-324", std::nullopt, std::nullopt, false, false, 4.9e-324},
    };
    for (const auto& c : cases) {
        const json::Value v = json::parse(c.text);
        EXPECT_EQ(v.as_i64(), c.i64) << c.text;
        EXPECT_EQ(v.as_u64(), c.u64) << c.text;
        EXPECT_EQ(v.as_i128().has_value(), c.i128) << c.text;
        EXPECT_EQ(v.as_u128().has_value(), c.u128) << c.text;
        EXPECT_EQ(v.as_f64(), c.f64) << c.text;
        // Ties is_integer to the spelling alone: a point or an exponent rules it out, whatever the
        // numeric value is, and size does not matter.
        EXPECT_EQ(v.is_integer(), c.text.find_first_of(".eE") == std::string::npos) << c.text;
    }
    // The smallest int128, whose magnitude is one more than that of the largest.
    EXPECT_EQ(json::parse("-170141183460469231731687303715884105728").as_i128(),
              -(static_cast<json::int128>(1) << 126) * 2);
    EXPECT_EQ(json::parse("340282366920938463463374607431768211455").as_u128(), ~static_cast<json::uint128>(0));
    EXPECT_FALSE(json::Value("5").as_i64());  // a string is no number
}

TEST(JsonValue, ObjectEditingAndCopies) {
    json::Object o{{"a", 1}, {"b", 2}};
    // set changes a in its place and appends the unknown c. push does not look for an existing
    // key, so b then occurs twice.
    o.set("a", "x");
    o.set("c", nullptr);
    o.push("b", 3);
    EXPECT_EQ(json::write(json::Value(o)), R"({"a":"x","b":2,"c":null,"b":3})");
    // One call removes both members named b, which is why the second call finds nothing and
    // returns false.
    EXPECT_TRUE(o.erase("b"));
    EXPECT_FALSE(o.erase("b"));
    EXPECT_EQ(json::write(json::Value(o)), R"({"a":"x","c":null})");

    json::Value v = json::parse(R"({"list":[[1,2],{"k":"v"}]})");
    json::Value copy = v;
    // The change is made two levels down in the copy. Since v still prints its old text, copying
    // must duplicate nested containers and not share them.
    copy.object().find("list")->array().push_back(json::Value(true));
    EXPECT_EQ(json::write(v), R"({"list":[[1,2],{"k":"v"}]})");
    EXPECT_EQ(json::write(copy), R"({"list":[[1,2],{"k":"v"},true]})");
    EXPECT_EQ(copy.source_begin(), 0u);  // a copy keeps where it came from

    // Assigning a part of a value to the value itself keeps the part.
    json::Value nested = json::parse(R"([["inner", 1], 2])");
    nested = nested.array()[0];
    EXPECT_EQ(json::write(nested), R"(["inner",1])");
    // Here the source of the move lives inside the target. It has to be taken out before the old
    // array is destroyed, or the string would be lost with it.
    nested = std::move(nested.array()[0]);
    EXPECT_EQ(json::write(nested), R"("inner")");

    // Read-only access of the wrong kind is empty; changing access of the wrong kind throws.
    const json::Value n(5);
    EXPECT_TRUE(n.array().empty());
    EXPECT_EQ(n.string(), "");
    EXPECT_EQ(n.find("x"), nullptr);
    json::Value m(5);
    EXPECT_THROW((void)m.object(), std::logic_error);
    // A value that did not come from a text has no offset to report.
    EXPECT_EQ(json::Value().source_begin(), json::kNoOffset);
}

// ---------------------------------------------------------------------------------------------
// Typed reading

/// A record read in both forms: { "id", "name", "flag", "list", "mode" }.
struct Sample {
    std::uint32_t id = 0;
    std::string name;
    // An optional field may be absent as well as null; both leave it empty.
    std::optional<bool> flag;
    std::vector<std::int64_t> list;
    // Keeps this initial value when the member is absent, as the field is marked kDefault in
    // read_json.
    std::string mode = "auto";
};

// The order of the fields counts twice: it assigns the elements of the array form, and it decides
// which missing field is named first. Without sequence_defaults an array must hold all five
// elements, even those marked kDefault.
void read_json(const json::Value& v, Sample& s) {
    json::read_object(v, "struct Sample",
                      {
                          json::field("id", s.id),
                          json::field("name", s.name),
                          json::field("flag", s.flag),
                          json::field("list", s.list, json::kDefault),
                          json::field("mode", s.mode, json::kDefault),
                      },
                      json::ObjectForm{.allow_array = true});
}

// Uses the same names and order as read_json, so that written text can be read back into an equal
// record.
json::Value to_json(const Sample& s) {
    return json::Object{{"id", json::to_value(s.id)},
                        {"name", s.name},
                        {"flag", json::to_value(s.flag)},
                        {"list", json::to_value(s.list)},
                        {"mode", s.mode}};
}

/// A record whose array form may leave out its defaulted tail: { "dir", "a", "b", "c" }.
struct Tail {
    std::optional<std::string> dir;
    bool a = false;
    bool b = false;
    // The value that remains when c is left out of either form.
    int c = 20;
};

// sequence_defaults lets an array stop early, but only where the fields left out are marked
// kDefault. [null,true,false] is accepted and leaves c at 20, while [null,true] is too short
// because b has no default.
void read_json(const json::Value& v, Tail& t) {
    json::read_object(v, "struct Tail",
                      {json::field("dir", t.dir), json::field("a", t.a), json::field("b", t.b),
                       json::field("c", t.c, json::kDefault)},
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
}

TEST(JsonRecord, ReadsBothFormsIgnoringUnknownMembers) {
    // The members are out of order, and the unknown zzz holds nested containers that must be
    // skipped whole. flag is null and mode is absent.
    const Sample s = json::from_str<Sample>(
        R"({"zzz":{"deep":[1,{"x":2}]},"name":"n","list":[-1,2],"id":7,"flag":null})");
    EXPECT_EQ(s.id, 7u);
    EXPECT_EQ(s.name, "n");
    EXPECT_FALSE(s.flag);
    EXPECT_EQ(s.list, (std::vector<std::int64_t>{-1, 2}));
    EXPECT_EQ(s.mode, "auto");

    // In the array form the position alone names the field: id, name, flag, list, mode. 4294967295
    // is the largest uint32_t, so it also checks the top of the range.
    const Sample a = json::from_str<Sample>(R"([4294967295,"n",true,[],"manual"])");
    EXPECT_EQ(a.id, 4294967295u);
    EXPECT_EQ(a.flag, true);
    EXPECT_EQ(a.mode, "manual");

    EXPECT_EQ(json::to_string(a), R"({"id":4294967295,"name":"n","flag":true,"list":[],"mode":"manual"})");
    // Reads the written object form back, which ties to_json and read_json together.
    const Sample back = json::from_str<Sample>(json::to_string(a));
    EXPECT_EQ(back.id, a.id);
    EXPECT_EQ(back.mode, a.mode);

    const Tail t = json::from_str<Tail>(R"([null,true,false])");
    EXPECT_FALSE(t.dir);
    EXPECT_TRUE(t.a);
    EXPECT_EQ(t.c, 20);
    EXPECT_EQ(json::from_str<Tail>(R"(["d",true,false,3])").c, 3);
}

struct TypedErrorCase {
    std::string text;
    std::string error;
};

// Checks both which fault is reported and where. Faults come in text order: a bad name is reported
// before a missing id, because absence is known only at the closing brace.
TEST(JsonRecord, ErrorsNameTheFaultWhereTheReaderFoundIt) {
    // A scalar fault is placed at the last byte of the value: in {"name":5 the 5 is byte 9. A
    // container in the wrong place is reported one column earlier than its bracket, a repeated key
    // at its closing quote, and a missing field or short array at the closing bracket. A surplus
    // array element is reported at its first byte. Integers beyond 64 bits are described as
    // floating point, so 18446744073709551616 appears as 1.8446744073709552e19.
    const std::vector<TypedErrorCase> sample_cases = {
        // Members
        {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id":1} )", "missing field `name` at line 1 column 8"},
        {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":1,"id" : 2})", "duplicate field `id` at line 1 column 13"},     // before missing
        {R"({"name":5,"zzz":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"id":1,"name":"a","name":"b","id":"x"})", "duplicate field `name` at line 1 column 25"},
        // Scalars: the position is just past the value
        {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        {R"({"id":5000000000})", "invalid value: integer `5000000000`, expected u32 at line 1 column 16"},
        {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
        {R"({"id":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 9"},
        {R"({"id":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 9"},
        {R"({"id":true})", "invalid type: boolean `true`, expected u32 at line 1 column 10"},
        {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
        {R"({"id":1,"name":"a","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
        {R"({"id":1,"name":"a","list":[1,"2"]})", "invalid type: string \"2\", expected i64 at line 1 column 32"},
        {R"({"id":1,"name":"a","list":[18446744073709551616]})",
         "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 47"},
        {R"({"id":1,"name":"a","list":[1e400]})", "number out of range at line 1 column 32"},
        // Containers where a scalar was expected: the position is just before the bracket
        {R"({"id":1,"name":[1]})", "invalid type: sequence, expected a string at line 1 column 15"},
        {R"({"id":1,"name":"a","list":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
        {R"({"id":1,"name":"a","list":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 29"},
        // The record itself
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"\"hello\"", "invalid type: string \"hello\", expected struct Sample at line 1 column 7"},
        {" null", "invalid type: null, expected struct Sample at line 1 column 5"},
        {R"([1,"a"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
        {R"([ ])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 3"},
        {R"([1,"a",null,[],"m", 9])", "trailing characters at line 1 column 21"},
        {R"([1,"a",null,[],"m",[9],0])", "trailing characters at line 1 column 20"},
        {R"([-1,"a"])", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
        {"{\n  \"id\": 1,\n  \"name\": \"a\",\n  \"id\": 2\n}", "duplicate field `id` at line 4 column 6"},
        {"{\n  \"name\": \"a\"\n}", "missing field `id` at line 3 column 1"},
        // Malformed text is reported as such; a fault of the value comes before text after it
        {R"({"id":1,})", "trailing comma at line 1 column 9"},
        {R"({"name":"a"} x)", "missing field `id` at line 1 column 12"},
        {R"({"id":1,"name":"a"}  x)", "trailing characters at line 1 column 22"},
        {"[-1,\"a\"]\n]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
    };
    // from_str parses, reads and locates in one step, so the expected texts contain the position.
    for (const auto& c : sample_cases) {
        EXPECT_EQ(error_of([&] { (void)json::from_str<Sample>(c.text); }), c.error) << c.text;
    }

    // The empty array fails although dir is optional: in the array form only kDefault fields may
    // be left out, and dir must be given as null. In the object form dir may be absent, so the
    // last row names b as the first missing field.
    const std::vector<TypedErrorCase> tail_cases = {
        {R"([null,true])", "invalid length 2, expected struct Tail with 4 elements at line 1 column 11"},
        {R"([])", "invalid length 0, expected struct Tail with 4 elements at line 1 column 2"},
        {R"([null,true,false,1,2])", "trailing characters at line 1 column 20"},
        {R"({"a":true})", "missing field `b` at line 1 column 10"},
    };
    for (const auto& c : tail_cases) {
        EXPECT_EQ(error_of([&] { (void)json::from_str<Tail>(c.text); }), c.error) << c.text;
    }
}

// Without a source text there is no offset, so what() must be the bare message, with no line or
// column made up for it.
TEST(JsonRecord, ValuesBuiltInCodeGiveErrorsWithoutPosition) {
    const json::Value v = json::Object{{"name", "a"}};
    try {
        (void)json::from_value<Sample>(v);
        FAIL() << "no error";
    } catch (const json::Error& e) {
        EXPECT_STREQ(e.what(), "missing field `id`");
        EXPECT_FALSE(e.has_position());
        EXPECT_EQ(e.offset(), json::kNoOffset);
    }
    // Six elements for the five fields of Sample. The surplus one gives the same message as it
    // would in a text.
    EXPECT_EQ(error_of([] { (void)json::from_value<Sample>(json::Array{1, "a", nullptr, json::Array{}, "m", 2}); }),
              "trailing characters");
    // 256 is one more than a uint8_t can hold; it must be refused and not wrapped to 0.
    EXPECT_EQ(error_of([] { (void)json::from_value<std::uint8_t>(json::Value(256)); }),
              "invalid value: integer `256`, expected u8");
}

TEST(JsonRecord, NonRecordFormsAreRejectedUnlessAllowed) {
    // A struct local to a function cannot have a read_json overload at namespace scope, so the
    // test calls read_object directly.
    struct Plain {
        int x = 0;
    };
    // Does by hand what from_str does: parse, read, and locate the error in the same text. The
    // parse stays outside the try block because its errors already have a position.
    auto read_plain = [](std::string_view text) {
        Plain p;
        const json::Value v = json::parse(text);
        try {
            json::read_object(v, "struct Plain", {json::field("x", p.x)});
        } catch (json::Error& e) {
            // The handler catches by non-const reference and uses a bare throw, so the position
            // added here is part of the exception that leaves the lambda.
            e.locate(text);
            throw;
        }
        return p;
    };
    EXPECT_EQ(read_plain(R"({"x":-3})").x, -3);
    // Without an ObjectForm the array form is refused. The fault lies just before the bracket,
    // which at the start of the text is column 0.
    EXPECT_EQ(error_of([&] { (void)read_plain("[1]"); }),
              "invalid type: sequence, expected struct Plain at line 1 column 0");
    int custom = 0;
    // field_with hands the raw value to a callback in place of a built-in conversion: the string
    // "41" becomes 41, and adding 1 proves that the callback ran.
    json::read_object(json::parse(R"({"x":"41"})"), "struct Custom",
                      {json::field_with("x", [&](const json::Value& v) { custom = std::stoi(v.string()) + 1; })});
    EXPECT_EQ(custom, 42);
}

TEST(JsonRecord, ErrorFromADocumentInsideAMemberKeepsItsOwnPosition) {
    // The member holds a JSON text of its own; its fault is located in that text.
    auto read = [](std::string_view text) {
        int inner = 0;
        return error_of([&] {
            json::Value outer = json::parse(text);
            try {
                json::read_object(outer, "struct Outer", {json::field_with("doc", [&](const json::Value& v) {
                                      inner = json::from_str<int>(json::from_value<std::string>(v));
                                  })});
            } catch (json::Error& e) {
                e.locate(text);
                throw;
            }
        });
    };
    EXPECT_EQ(read(R"({"doc":"\n  true"})"), "invalid type: boolean `true`, expected i32 at line 2 column 6");
    EXPECT_EQ(read(R"({"doc":"[1,"})"), "EOF while parsing a value at line 1 column 3");
    // Here the string conversion fails before the inner text is read, so the fault belongs to the
    // outer text: two spaces and {"doc": take nine bytes, and the 1 is the tenth.
    EXPECT_EQ(read(R"(  {"doc":1})"), "invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(JsonVariant, NamesKnownVariantsOrExplainsTheUnknown) {
    // Lists of three, two, one and no names, because the wording of the error depends on how many
    // there are. The spans in the table only refer to these arrays, so the arrays must stay in
    // scope until the loop ends.
    constexpr std::array<std::string_view, 3> three = {"int", "blob", "struct"};
    constexpr std::array<std::string_view, 2> two = {"left", "right"};
    constexpr std::array<std::string_view, 1> one = {"only"};
    const std::span<const std::string_view> none;

    // Returns the index of the name in the list. As from_value is not involved, the error has to
    // be located here.
    auto variant = [](std::string_view text, std::span<const std::string_view> names) {
        const json::Value v = json::parse(text);
        try {
            return json::read_variant(v, "enum Kind", names);
        } catch (json::Error& e) {
            e.locate(text);
            throw;
        }
    };
    // The result counts from zero, so the second name gives 1.
    EXPECT_EQ(variant(R"("blob")", three), 1u);
    EXPECT_EQ(variant(R"("right")", two), 1u);

    // Three names are listed after "one of", two are joined by "or", one stands alone and an empty
    // list gets its own sentence. Matching is case-sensitive: Int is not int. A number or an
    // object is a type error instead of an unknown variant.
    const std::vector<std::tuple<std::string, std::span<const std::string_view>, std::string>> cases = {
        {R"("Int")", three, "unknown variant `Int`, expected one of `int`, `blob`, `struct` at line 1 column 5"},
        {R"(  "up")", two, "unknown variant `up`, expected `left` or `right` at line 1 column 6"},
        {R"("x")", one, "unknown variant `x`, expected `only` at line 1 column 3"},
        {R"("x")", none, "unknown variant `x`, there are no variants at line 1 column 3"},
        {R"(3)", three, "invalid type: integer `3`, expected enum Kind at line 1 column 1"},
        {R"({"int":1})", three, "invalid type: map, expected enum Kind at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto& text = std::get<0>(c);
        EXPECT_EQ(error_of([&] { (void)variant(text, std::get<1>(c)); }), std::get<2>(c)) << text;
    }
}

TEST(JsonCodec, BuiltInTypesReadTheirRangeAndNameTheirType) {
    // Each case: a reader, the text and the error ("" when it reads).
    using Reader = std::function<void(std::string_view)>;
    // T is deduced from the expected value, and std::function hides it again, so readers of
    // different types fit into one table.
    auto reader = []<class T>(T expected) -> Reader {
        return [expected](std::string_view text) {
            const T got = json::from_str<T>(text);
            // A wrong value is reported as an error too, so that error_of covers both outcomes. In
            // rows that expect an error the expected value plays no part, since from_str throws
            // first.
            if (!(got == expected)) throw json::Error("read another value");
        };
    };
    // The shift is done on the unsigned type, where it brings in a zero at the top: the result is
    // 2^127 - 1.
    constexpr json::int128 kMax128 = ~static_cast<json::uint128>(0) >> 1;
    // The 128-bit readers have rules of their own. They report "number out of range" or "invalid
    // number" without naming a type, and int128 reads -0 as 0, whereas the 32-bit and 64-bit rows
    // take -0 for the floating point -0.0 and refuse it. uint128 refuses a minus sign even before
    // 0. A map keeps the last of two equal keys, so b becomes 3, unlike a record, which rejects
    // the repetition.
    const std::vector<std::tuple<Reader, std::string, std::string>> cases = {
        {reader(std::int8_t{-128}), "-128", ""},
        {reader(std::int8_t{0}), "128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
        {reader(std::uint16_t{65535}), "65535", ""},
        {reader(std::int32_t{0}), "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {reader(std::int64_t{INT64_MIN}), "-9223372036854775808", ""},
        {reader(std::int64_t{0}), "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {reader(std::uint64_t{UINT64_MAX}), "18446744073709551615", ""},
        {reader(std::int64_t{0}), "0", ""},
        {reader(std::uint64_t{0}), "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {reader(std::int32_t{0}), "-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2"},
        {reader(std::uint64_t{0}), "[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
        {reader(kMax128), "170141183460469231731687303715884105727", ""},
        {reader(json::int128{0}), "170141183460469231731687303715884105728", "number out of range at line 1 column 39"},
        {reader(~static_cast<json::uint128>(0)), "340282366920938463463374607431768211455", ""},
        {reader(json::uint128{0}), "340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
        {reader(json::uint128{0}), "-1", "number out of range at line 1 column 1"},
        {reader(json::uint128{0}), " -0", "number out of range at line 1 column 2"},
        {reader(json::int128{0}), "-0", ""},
        {reader(json::int128{-5}), "-5", ""},
        {reader(json::int128{0}), "\"7\"", "invalid number at line 1 column 1"},
        {reader(json::uint128{0}), "null", "invalid number at line 1 column 1"},
        {reader(1.5), "1.5", ""},
        {reader(1e20), "100000000000000000000", ""},
        {reader(0.0), "1e999", "number out of range at line 1 column 5"},
        {reader(0.0), "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
        {reader(2.5f), "2.5", ""},
        {reader(true), "true", ""},
        {reader(false), "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {reader(std::string("a\"b")), R"("a\"b")", ""},
        {reader(std::string()), "false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
        {reader(std::string()), "-0.0", "invalid type: floating point `-0.0`, expected a string at line 1 column 4"},
        {reader(std::optional<int>()), "null", ""},
        {reader(std::optional<int>(3)), "3", ""},
        {reader(std::vector<std::string>{"a", "b"}), R"(["a","b"])", ""},
        {reader(std::vector<int>()), "{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {reader(std::map<std::string, int>{{"a", 1}, {"b", 3}}), R"({"b":2,"a":1,"b":3})", ""},
        {reader(std::map<std::string, int>()), "[]", "invalid type: sequence, expected a map at line 1 column 0"},
        {reader(json::parse(R"({"k":[1]})")), R"({"k":[1]})", ""},
    };
    for (const auto& c : cases) {
        const auto& text = std::get<1>(c);
        const auto& error = std::get<2>(c);
        // An empty expectation stands for success and is translated into the text error_of returns
        // in that case.
        EXPECT_EQ(error_of([&] { std::get<0>(c)(text); }), error.empty() ? "no error" : error) << text;
    }
}

TEST(JsonCodec, UnexpectedValuesAreDescribedAsReadersShowThem) {
    // number_text lets a row choose a spelling that the numeric constructors would not produce.
    // Integers are shown as written while they fit in 64 bits; 100000000000000000000 does not and
    // becomes 1e20. Other numbers are formatted anew, so 2.50 loses its zero, -0 becomes -0.0 and
    // 1e400 becomes inf. Containers are named only by their kind, without their content.
    const std::vector<std::pair<json::Value, std::string>> cases = {
        {json::Value("a\"b\\c\n\t\x01\xc3\xa9"), "string \"a\\\"b\\\\c\\n\\t\\u{1}\xc3\xa9\""},
        {json::Value("it's"), "string \"it's\""},
        {json::Value(-12), "integer `-12`"},
        // Floats in the writer's shortest form
        {json::Value::number_text("1e300"), "floating point `1e300`"},
        {json::Value::number_text("100000000000000000000"), "floating point `1e20`"},
        {json::Value::number_text("0.000001"), "floating point `1e-6`"},
        {json::Value::number_text("0.00001"), "floating point `0.00001`"},
        {json::Value::number_text("2.50"), "floating point `2.5`"},
        {json::Value::number_text("-0"), "floating point `-0.0`"},
        {json::Value::number_text("1e400"), "floating point `inf`"},
        {json::Value(false), "boolean `false`"},
        {json::Value(), "null"},
        {json::Value(json::Array{}), "sequence"},
        {json::Value(json::Object{}), "map"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::describe_unexpected(v), text);
}

TEST(JsonDebugText, QuotesAndEscapesLikeADebugFormatter) {
    struct Case {
        std::string text;
        // Passed on to append_debug_quoted to choose whether controls such as U+0085 are shown by
        // code point.
        bool c1_controls;
        std::string quoted;
    };
    // The length of 10 keeps the zero byte and the z after it in the text. Literals are split
    // after \x85 because the b that follows is a hex digit and would be read as part of the
    // escape. In the last row C2 is the final byte, so there is no second byte to look at and it
    // is passed through unchanged.
    const std::vector<Case> cases = {
        {"plain é", false, "\"plain é\""},
        {std::string("q\"b\\n\n\r\t\0z", 10), false, R"("q\"b\\n\n\r\t\0z")"},
        {"\x01\x1f\x7f", false, R"("\u{1}\u{1f}\u{7f}")"},
        // U+0085 and U+009F: passed through unless asked for, then shown by code point.
        {"a\xC2\x85" "b\xC2\x9F", false, "\"a\xC2\x85" "b\xC2\x9F\""},
        {"a\xC2\x85" "b\xC2\x9F", true, R"("a\u{85}b\u{9f}")"},
        // Not a C1 control: U+00A0, and a lead byte cut off at the end.
        {"\xC2\xA0|\xC2", true, "\"\xC2\xA0|\xC2\""},
    };
    for (const auto& c : cases) {
        // Starting with a character already in the string shows that the function appends and does
        // not overwrite.
        std::string out = "<";
        json::append_debug_quoted(out, c.text, c.c1_controls);
        EXPECT_EQ(out, "<" + c.quoted) << c.text;
    }
}

}  // namespace
