/*
 * Checks the helper library's time texts, digests, random identifiers, Unicode handling, path
 * comparison and guarded file access against fixed expectations. The usual shape is a local table
 * of cases walked by one loop, which streams the input or sets a trace so that a failure names its
 * row. Time tests build their instants through one shared helper, so expected values are plain
 * epoch numbers. The file tests work on real entries in a temporary directory, and their steps
 * build on each other: an earlier call's effect on disk is what a later line checks.
 */
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace util = tarvix_uploader_lib::util;
using namespace std::chrono;

namespace {

// The fraction is added forward from the second, also before the epoch: at(-1, 500'000'000) is
// half a second before 1970. The sum is made in nanoseconds, so with 64 bits it holds only about
// 292 years either side of 1970. The cast is needed where the clock's own unit is coarser than a
// nanosecond.
util::SysTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return util::SysTime{duration_cast<util::SysTime::duration>(seconds{secs} + nanoseconds{nanos})};
}

// ---------------------------------------------------------------- time

TEST(Time, FormatsTheThreeForms) {
    // One instant with its three texts. The first form writes as few groups of three fraction
    // digits as the value needs: 0 ns gives none, 120'000'000 ns gives ".120" and 1'000 ns gives
    // ".000001". The other two have a fixed width.
    struct Case {
        util::SysTime t;
        const char* rfc3339;
        const char* seconds_form;
        const char* millis_form;
    };
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000Z"},
        {at(1'714'557'600), "2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00.000Z"},
        {at(1'714'557'600, 120'000'000), "2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00+00:00",
         "2024-05-01T10:00:00.120Z"},
        {at(1'714'557'600, 1'000), "2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00+00:00",
         "2024-05-01T10:00:00.000Z"},
        {at(1'714'557'600, 999'999'999), "2024-05-01T10:00:00.999999999Z", "2024-05-01T10:00:00+00:00",
         "2024-05-01T10:00:00.999Z"},
        // Leap day, and a time before the epoch (the fraction still counts forward from the second).
        {at(951'782'400 + 86'399), "2000-02-29T23:59:59Z", "2000-02-29T23:59:59+00:00", "2000-02-29T23:59:59.000Z"},
        {at(-1, 500'000'000), "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59+00:00", "1969-12-31T23:59:59.500Z"},
    };
    // The shorter forms cut and never round up, so 999'999'999 ns stays in its second and shows as
    // ".999". Before the epoch the cut goes down, not toward zero: half a second before 1970
    // belongs to 23:59:59, not to 00:00:00.
    for (const auto& c : cases) {
        EXPECT_EQ(util::format_rfc3339(c.t), c.rfc3339);
        EXPECT_EQ(util::format_rfc3339_seconds(c.t), c.seconds_form);
        EXPECT_EQ(util::format_rfc3339_millis(c.t), c.millis_form);
    }
}

TEST(Time, ParsesOffsetsAndRejectsMalformedText) {
    // An expected nullopt means that the whole text must be refused; there is no partial result.
    struct Case {
        const char* text;
        std::optional<util::SysTime> expected;
    };
    // An offset is subtracted to reach UTC, so 12:30 at +02:30 and 05:00 at -05:00 are both 10:00.
    // Fraction digits past the ninth are dropped. A leap second is accepted and counts as the
    // first second of the next minute, so 2016-12-31T23:59:60Z equals 2017-01-01T00:00:00Z, which
    // is 1'483'228'800.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", at(1'714'557'600)},
        {"2024-05-01T10:00:00+00:00", at(1'714'557'600)},
        {"2024-05-01T12:30:00+02:30", at(1'714'557'600)},
        {"2024-05-01T05:00:00-05:00", at(1'714'557'600)},
        {"2024-05-01t10:00:00z", at(1'714'557'600)},
        {"2024-05-01 10:00:00Z", at(1'714'557'600)},
        {"2024-05-01T10:00:00.5Z", at(1'714'557'600, 500'000'000)},
        {"2024-05-01T10:00:00.123456789123Z", at(1'714'557'600, 123'456'789)},
        {"2016-12-31T23:59:60Z", at(1'483'228'800)},
        {"1969-12-31T23:59:59Z", at(-1)},
        {"", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},        // no offset
        {"2024-05-01T10:00:00+0000", std::nullopt},   // offset without colon
        {"2024-05-01T10:00:00.Z", std::nullopt},      // empty fraction
        {"2024-02-30T10:00:00Z", std::nullopt},       // no such day
        {"2023-02-29T10:00:00Z", std::nullopt},       // not a leap year
        {"2024-13-01T10:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:60:00Z", std::nullopt},
        {"2024-05-01T10:00:00+24:00", std::nullopt},
        {"2024-05-01T10:00:00Z ", std::nullopt},      // trailing text
        {"24-05-01T10:00:00Z", std::nullopt},
        {"２０２４-05-01T10:00:00Z", std::nullopt},   // non-ASCII digits
        {"9999-12-31T00:00:00Z", std::nullopt},       // beyond what the clock can hold
        {"0001-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(util::parse_rfc3339(c.text), c.expected) << c.text;
}

// The result is a plain count of seconds and never passes through the clock type, so years 1 and
// 9999 work here although parse_rfc3339 refuses them. Malformed texts are still refused.
TEST(Time, EpochSecondsOfRfc3339TextsCoverEveryFourDigitYear) {
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
        {"2024-05-01T12:00:00.9+02:00", 1'714'557'600},  // offset applied, fraction dropped
        {"1969-12-31T23:59:59Z", -1},
        {"2300-01-01T00:00:00+00:00", 10'413'792'000},   // beyond the clock's range
        {"9999-12-31T23:59:59Z", 253'402'300'799},
        {"0001-01-01T00:00:00Z", -62'135'596'800},
        {"2024-02-30T10:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(util::parse_rfc3339_unix_seconds(text), expected) << text;
}

TEST(Time, WrittenTextsParseBackToTheSameTime) {
    // The last instant is the start of 2100 plus 7 ns, which survives only if all nine fraction
    // digits are written and read back. The 1'000 ns value does the same for six digits.
    for (const auto t : {at(0), at(1'714'557'600, 120'000'000), at(1'714'557'600, 1'000), at(4'102'444'800, 7)}) {
        EXPECT_EQ(util::parse_rfc3339(util::format_rfc3339(t)), t);
    }
}

TEST(Time, EpochMillisecondsTruncateAndClampBeforeTheEpoch) {
    // The millisecond count is unsigned, so it cannot express a time before 1970 and stops at 0
    // there instead of wrapping to a huge number.
    EXPECT_EQ(util::unix_millis(at(1'714'557'600, 999'999'999)), 1'714'557'600'999u);
    EXPECT_EQ(util::unix_millis(at(0)), 0u);
    EXPECT_EQ(util::unix_millis(at(-5, 0)), 0u);
    EXPECT_EQ(util::from_unix_millis(1'714'557'600'123u), at(1'714'557'600, 123'000'000));
    // This many milliseconds lies far beyond the clock's range; the result is held at the latest
    // time instead of overflowing.
    EXPECT_EQ(util::from_unix_millis(UINT64_MAX), util::SysTime::max());
    // The seconds count is signed and rounds down, so half a second before the epoch is -1 and not
    // 0.
    EXPECT_EQ(util::unix_seconds(at(-1, 500'000'000)), -1);
    EXPECT_EQ(util::unix_seconds(at(10, 999'999'999)), 10);
}

// ---------------------------------------------------------------- digests

TEST(Digest, KnownVectors) {
    // The input is a std::string because one row holds a zero byte: built with an explicit length
    // of 3, it keeps all its bytes, where a plain C string would end after the "a".
    struct Case {
        std::string input;
        const char* md5;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b",
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::md5_hex(c.input), c.md5);
        EXPECT_EQ(util::sha256_hex(c.input), c.sha256);
        // The same bytes go through the overloads that return a raw digest, and to_hex must then
        // give the same text as the one-step functions.
        const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                                  c.input.size()};
        EXPECT_EQ(util::to_hex(util::sha256(bytes)), c.sha256);
        EXPECT_EQ(util::to_hex(util::md5(bytes)), c.md5);
    }
}

// SHA-256 works on blocks of 64 bytes, so 300 bytes fill four blocks and leave a rest. Cutting at
// 0, 13, 26 and so on up to 299 puts the seam inside blocks at many different offsets, and the
// first round starts with an empty update.
TEST(Digest, IncrementalHasherMatchesOneShotAtEverySplit) {
    std::string data;
    // Multiplying by 7 and keeping the low eight bits runs through all 256 byte values before
    // repeating, so high bytes and zero bytes are both hashed.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
    const std::string expected = util::sha256_hex(data);
    for (std::size_t split = 0; split <= data.size(); split += 13) {
        util::Sha256Hasher h;
        h.update(std::string_view(data).substr(0, split));
        h.update(std::string_view(data).substr(split));
        EXPECT_EQ(h.finish_hex(), expected) << split;
    }
    // One million "a" characters in 1000 updates is a well-known test vector. It checks the
    // running length and the carried state over many blocks against an outside value, not only
    // against the one-shot function.
    util::Sha256Hasher million;
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i) million.update(chunk);
    EXPECT_EQ(million.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, HasherRefusesUseAfterFinish) {
    util::Sha256Hasher h;
    (void)h.finish();
    // Finishing ends the hasher's life even when nothing was fed to it. Both more input and a
    // second finish must throw, so a caller needs a new object for each digest.
    EXPECT_THROW(h.update("x"), std::logic_error);
    EXPECT_THROW((void)h.finish(), std::logic_error);
}

// ---------------------------------------------------------------- random

TEST(Random, UuidsAreVersion4AndTheirValueMatchesTheirText) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const util::Uuid u = util::uuid_v4();
        const std::string text = u.to_string();
        ASSERT_EQ(text.size(), 36u);
        // These positions give the 8-4-4-4-12 grouping, so the character checks below can use
        // fixed indexes.
        for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[dash], '-');
        // Index 14 is the version digit. Index 19 carries the variant in its top two bits, binary
        // 10, which leaves only 8, 9, a and b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        for (const char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
        // The 128-bit value is the hexadecimal text read as one big-endian number.
        unsigned __int128 from_text = 0;
        // Each digit adds four bits at the low end, so 32 digits fill exactly 128 bits with the
        // first digit on top. The letter "c" becomes 12, from its distance to "a" plus 10; this
        // relies on lower-case digits, which the loop above checks.
        for (const char c : text) {
            if (c == '-') continue;
            from_text = (from_text << 4) | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // The comparison is made inside EXPECT_TRUE because a 128-bit integer has no standard
        // stream output; the UUID's text identifies the failure instead.
        EXPECT_TRUE(u.value() == from_text) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_NE(util::random_u64(), util::random_u64());
}

// ---------------------------------------------------------------- unicode

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The last two rows differ in where the ill-formed byte stands. At an end it shields the
    // spaces behind it, while in the middle the spaces around it are still removed.
    const Case cases[] = {
        {"", ""},
        {"  \t\n", ""},
        {" a b ", "a b"},
        {"\u00a0\u2003x\u3000", "x"},   // no-break space, em space, ideographic space
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
        {"\u0085x\u2028", "x"},         // next line, line separator
        {"\xff x \xff", "\xff x \xff"}, // ill-formed ends stop trimming
        {" \xe9 ", "\xe9"},             // an ill-formed byte inside is kept as it is
    };
    for (const auto& c : cases) EXPECT_EQ(util::trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, CaseMapping) {
    // The lower and upper columns use full Unicode mappings, which may depend on neighbouring
    // letters and may change the length: "ß" becomes two letters, and "İ" grows from two bytes to
    // three. A caller therefore cannot map in place or reuse byte offsets from the input.
    struct Case {
        std::string_view in;
        std::string_view lower;
        std::string_view upper;
        std::string_view ascii_lower;
    };
    const Case cases[] = {
        {"Hero-1-ABC", "hero-1-abc", "HERO-1-ABC", "hero-1-abc"},
        {"ÉCOLE", "école", "ÉCOLE", "École" /* only ASCII letters change */},
        {"ΣΑΣ", "σας", "ΣΑΣ", "ΣΑΣ"},  // final sigma in context
        {"straße", "straße", "STRASSE", "straße"},
        {"İ", "i\u0307", "İ", "İ"},   // one character lowers to two, without a Turkish locale
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(util::to_upper(c.in), c.upper) << c.in;
        EXPECT_EQ(util::ascii_lower(c.in), c.ascii_lower) << c.in;
    }
    EXPECT_EQ(util::ascii_upper("abc-é"), "ABC-é");
    EXPECT_TRUE(util::equals_ignore_ascii_case("HTTPS://Www.X", "https://www.x"));
    // Letters outside ASCII must match byte for byte, so "É" and "é" differ even though full
    // lower-casing would make them equal.
    EXPECT_FALSE(util::equals_ignore_ascii_case("É", "é"));
    EXPECT_FALSE(util::equals_ignore_ascii_case("ab", "abc"));
    // Only what follows the last dot counts, and something must stand before that dot, so
    // ".StormSave" is a name without an extension. The name need not be valid UTF-8: the row with
    // a lone 0xE9 byte still matches.
    for (const auto& [name, has] : std::vector<std::pair<std::string, bool>>{
             {"a.StormSave", true}, {"a.b.STORMSAVE", true}, {".StormSave", false}, {"StormSave", false},
             {"aStormSave", false}, {"a.StormSave.part", false}, {"caf\xe9.stormsave", true}}) {
        EXPECT_EQ(util::has_extension_ignoring_case(name, "StormSave"), has) << name;
    }
    // This maps one code point without its neighbours, so a capital sigma always gives "σ" here,
    // while to_lower gives "ς" at the end of a word. The result is a string because one code point
    // may map to several.
    EXPECT_EQ(util::lower_mapping(U'Σ'), U"σ");
    EXPECT_EQ(util::lower_mapping(U'İ'), U"i\u0307");
}

TEST(Unicode, Utf8ValidityAndRoundTrip) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},           {"abc", true},        {"\xc3\xa9", true},     {"\xf0\x9f\x98\x80", true},
        {"\xe9", false},      {"\xc3", false},      {"\xc0\xaf", false},    // overlong "/"
        {"\xed\xa0\x80", false},                                          // surrogate
        {"\xf4\x90\x80\x80", false},                                      // past U+10FFFF
        {"\xe0\x80\xaf", false}, {"\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
        // Decoding succeeds exactly for the bytes that the validity check accepts. Every code
        // point has just one well-formed encoding, so encoding the decoded text must return the
        // very same bytes.
        const auto decoded = util::decode_utf8(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.valid);
        if (decoded) {
            EXPECT_EQ(util::encode_utf8(*decoded), c.bytes);
        }
    }
    std::string out;
    // A surrogate has no UTF-8 form. The replacement character U+FFFD is appended in its place, as
    // the bytes EF BF BD, so the output stays well-formed.
    util::append_utf8(out, 0xD800);
    EXPECT_EQ(out, "\xef\xbf\xbd");
}

TEST(Unicode, LossyDecodingReplacesEachIllFormedPartOnce) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // Bytes that begin a possible sequence but are cut off share one replacement mark, so E2 82
    // before "A" gives one and the "A" survives. After ED the byte A0 is not allowed, so ED, A0
    // and 80 each get their own. The literal is split before "A" because the hexadecimal escape
    // would otherwise take that letter as another digit.
    const Case cases[] = {
        {"", ""},
        {"abc \xc3\xa9 \xf0\x9f\x98\x80", "abc \xc3\xa9 \xf0\x9f\x98\x80"},   // well-formed: kept
        {"ok \xC3\xA9 \xFF end \xE2\x82", "ok \xC3\xA9 \uFFFD end \uFFFD"},      // cut-off sequence: one
        {"\xE2\x82" "A", "\uFFFD" "A"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                                     // overlong: per byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                           // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},                 // past U+10FFFF
        {"\x80\x80x", "\uFFFD\uFFFDx"},                                   // stray continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::utf8_lossy(c.bytes), c.text) << testing::PrintToString(std::string(c.bytes));
    }
}

// The limit counts bytes and includes the ellipsis, which takes three. With a limit of 7, four
// bytes of "abcdefgh" remain. With 6, three remain, but the third would split the first "é", so
// the cut moves back to "ab". A limit of 2 has no room for the ellipsis, and the result is empty.
TEST(Unicode, ExcerptCutsAtACharacterBoundary) {
    struct Case {
        std::string_view text;
        std::size_t max;
        std::string_view excerpt;
    };
    const Case cases[] = {
        {"short", 5, "short"},                                    // fits: unchanged, no ellipsis
        {"abcdefgh", 7, "abcd\u2026"},                            // room left for the ellipsis
        {"ab\xC3\xA9\xC3\xA9x", 6, "ab\u2026"},                    // "é" not split in two
        {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "a\u2026"},       // nor a four-byte character
        {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 8, "a\xF0\x9F\x98\x80\u2026"},
        {"\x80\x80\x80\x80\x80\x80\x80\x80", 6, "\u2026"},             // stray continuations: cut anyway
        {"abcdef", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " in " + std::to_string(c.max));
        const std::string out = util::utf8_excerpt(c.text, c.max);
        EXPECT_EQ(out, c.excerpt);
        EXPECT_LE(out.size(), c.max);
    }
}

TEST(Unicode, CodePointProperties) {
    // There is no column for alphanumeric because it must follow from the other two: it is true
    // when either of them is.
    struct Case {
        char32_t cp;
        bool white_space, alphabetic, numeric;
    };
    const Case cases[] = {
        {U' ', true, false, false},   {U'\u00a0', true, false, false}, {U'a', false, true, false},
        {U'é', false, true, false},   {U'中', false, true, false},     {U'7', false, false, true},
        {U'Ⅻ', false, true, true},    // letter number (Nl) that is also Alphabetic
        {U'½', false, false, true},   // other number (No)
        {U'٣', false, false, true},   // Arabic-Indic digit (Nd)
        {U'\u0301', false, false, false}, {U'\'', false, false, false}, {U'-', false, false, false},
    };
    for (const auto& c : cases) {
        // The code point is streamed as a number because C++20 deletes the output of char32_t to a
        // narrow stream.
        EXPECT_EQ(util::is_white_space(c.cp), c.white_space) << static_cast<unsigned>(c.cp);
        EXPECT_EQ(util::is_alphabetic(c.cp), c.alphabetic) << static_cast<unsigned>(c.cp);
        EXPECT_EQ(util::is_numeric(c.cp), c.numeric) << static_cast<unsigned>(c.cp);
        EXPECT_EQ(util::is_alphanumeric(c.cp), c.alphabetic || c.numeric) << static_cast<unsigned>(c.cp);
    }
}

// ---------------------------------------------------------------- paths

TEST(Files, SamePathComparesComponentsAsWritten) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The comparison is on the text of the paths alone. Repeated separators, a trailing separator
    // and an inner "." do not matter, but ".." does: if x were a link, x/.. could be a different
    // folder, so dropping it would need a look at the disk.
    const Case cases[] = {
        {"/home/u/Accounts", "/home/u/Accounts", true},
        {"/home/u/Accounts", "/home/u/Accounts/", true},
        {"/home/u/Accounts", "/home/u//Accounts//", true},
        {"/home/u/Accounts", "/home/u/./Accounts/.", true},
        {"/home/u/Accounts", "/home/u/accounts", false},   // letter case counts
        {"/home/u/Accounts", "/home/u/x/../Accounts", false},  // nothing is resolved
        {"/home/u/Accounts", "home/u/Accounts", false},
        {"./Accounts", "Accounts", false},                  // a leading "." stays
        {"/home/u/Accounts", "/home/u/Accounts/Replays", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
        // Each pair is also tried the other way round, since the answer must not depend on the
        // order of the arguments.
        EXPECT_EQ(util::same_path(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST(Paths, NormalPathIsTheOneFormOfWhatSamePathCallsTheSame) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/u/Accounts", "/home/u/Accounts"},
        {"/home/u/Accounts/", "/home/u/Accounts"},
        {"/home/u//Accounts//", "/home/u/Accounts"},
        {"/home/u/./Accounts/.", "/home/u/Accounts"},
        {"/home/u/accounts", "/home/u/accounts"},
        {"/home/u/x/../Accounts", "/home/u/x/../Accounts"},  // nothing is resolved
        {"home/u/Accounts/", "home/u/Accounts"},
        {"./Accounts", "./Accounts"},  // a leading "." stays, as in same_path
        {"./", "."},
        {".", "."},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [given, normal] : cases) {
        // The form is compared as a string because path equality works on components and would not
        // notice a doubled separator that was left in.
        EXPECT_EQ(util::normal_path(given).string(), normal) << given;
        EXPECT_TRUE(util::same_path(util::normal_path(given), given)) << given;
    }
    // Two paths have one normal form exactly when same_path calls them the same.
    for (const auto& a : cases) {
        // Every row is paired with every row, itself included, so both directions are covered:
        // equal paths share a form, and different paths never fall together. This is what lets a
        // normal form stand in for same_path, for example as a lookup key.
        for (const auto& b : cases) {
            EXPECT_EQ(util::normal_path(a.first) == util::normal_path(b.first), util::same_path(a.first, b.first))
                << a.first << " | " << b.first;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- files

namespace {

// Reads the permission bits of the entry itself, since lstat does not follow a link. The mask
// drops the file type and the special bits. If the call fails, the test is marked failed and the
// zeroed struct gives 0. EXPECT is needed here because ASSERT returns without a value and cannot
// stand in a function that returns one.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

// One of the program's own files is used only when it is a regular file: whatever else holds its
// place is reported by kind, never opened through (a pipe with no writer is not waited on) and,
// for a link, never followed, also when creating.
TEST(Files, OwnFilesAreOpenedOnlyWhenRegular) {
    namespace fs = std::filesystem;
    using Kind = util::OwnFileKind;
    const test_support::TempDir dir;
    test_support::write_file(dir.path() / "target", "target");
    test_support::write_file(dir.path() / "file", "own");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    // Creating through this link would make the file "nowhere", whose absence is checked after the
    // loop.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");

    struct Case {
        const char* name;
        int flags;
        Kind kind;
        bool opened;
    };
    const int create = O_WRONLY | O_APPEND | O_CREAT;
    // The order of the two "missing" rows matters: the read must find nothing before the creating
    // row makes the file. The append flags do not truncate, so the content of "file" is left
    // alone.
    const Case cases[] = {
        {"file", O_RDONLY, Kind::Regular, true},
        {"file", create, Kind::Regular, true},
        {"missing", O_RDONLY, Kind::Missing, false},
        {"missing", create, Kind::Regular, true},
        {"link", O_RDONLY, Kind::Link, false},
        {"link", create, Kind::Link, false},
        {"dangling", create, Kind::Link, false},
        {"pipe", O_RDONLY, Kind::Other, false},
        {"pipe", create, Kind::Other, false},
        {"folder", O_RDONLY, Kind::Folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags == O_RDONLY ? " read" : " append"));
        const util::OwnFile file = util::open_own_file(dir.path() / c.name, c.flags);
        EXPECT_EQ(file.kind, c.kind);
        EXPECT_EQ(file.fd.valid(), c.opened);
        // Only a link or an entry of kind Other counts as the wrong kind. A folder and a missing
        // file also fail to open, but they are told apart by kind alone.
        EXPECT_EQ(file.wrong_kind(), c.kind == Kind::Link || c.kind == Kind::Other);
        if (file.fd.valid()) {
            EXPECT_EQ(::fcntl(file.fd.get(), F_GETFL) & O_NONBLOCK, 0);  // reads and writes block as usual
        } else {
            EXPECT_NE(file.error, 0);
        }
        if (c.flags == O_RDONLY && c.opened) {
            EXPECT_EQ(util::read_up_to(file.fd.get(), 100).value(), "own");
        }
    }
    // After all rows, the entries on disk must show that no link was used: the target keeps its
    // text and the dangling link's target was not created. The status calls look at the entries
    // themselves.
    EXPECT_EQ(test_support::read_file(dir.path() / "target"), "target");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "missing")));

    // A link is moved aside itself, never its target.
    const auto aside = util::set_aside_broken(dir.path() / "link");
    ASSERT_TRUE(aside.ok()) << aside.error();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside.value())));
    EXPECT_EQ(test_support::read_file(dir.path() / "target"), "target");
}

TEST(Files, APrivateFolderIsMadeOrTightenedButNeverThroughALink) {
    namespace fs = std::filesystem;
    const test_support::TempDir dir;

    const fs::path fresh = dir.path() / "new" / "data";
    // An empty optional means success. The parent "new" does not exist yet either, so missing
    // folders on the way have to be created as well.
    EXPECT_EQ(util::make_private_dir(fresh), std::nullopt);
    EXPECT_EQ(mode_of(fresh), 0700u);

    // An older install, open to everyone, two levels deep and one more.
    const fs::path old = dir.path() / "old";
    for (const char* file : {"settings.json", "logs/app.log", "logs/deeper/kept.log"}) {
        test_support::write_file(old / file, "x");
        // The mode is set explicitly because the mode of a newly created file depends on the
        // process's umask, and the checks below need exact starting values.
        ASSERT_EQ(::chmod((old / file).c_str(), 0644), 0);
    }
    for (const fs::path& folder : {old, old / "logs", old / "logs" / "deeper"}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    test_support::write_file(dir.path() / "outside", "someone else's");
    ASSERT_EQ(::chmod((dir.path() / "outside").c_str(), 0644), 0);
    fs::create_symlink(dir.path() / "outside", old / "link");
    // The umask also cuts the mode given to mkfifo, so the chmod after it sets 0666 for certain;
    // otherwise the later check could not tell an untouched pipe from a tightened one.
    ASSERT_EQ(::mkfifo((old / "pipe").c_str(), 0666), 0);
    ::chmod((old / "pipe").c_str(), 0666);

    // The 2 is the depth below the folder. Level one holds settings.json and logs, level two holds
    // app.log and deeper. The file kept.log is on level three and keeps its mode, although the
    // folder around it is tightened.
    EXPECT_EQ(util::make_private_dir(old, 2), std::nullopt);
    EXPECT_EQ(mode_of(old), 0700u);
    EXPECT_EQ(mode_of(old / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(old / "logs"), 0700u);
    EXPECT_EQ(mode_of(old / "logs" / "app.log"), 0600u);
    EXPECT_EQ(mode_of(old / "logs" / "deeper"), 0700u);
    EXPECT_EQ(mode_of(old / "logs" / "deeper" / "kept.log"), 0644u);  // below the levels asked for
    EXPECT_EQ(mode_of(dir.path() / "outside"), 0644u);                // never through the link
    EXPECT_EQ(mode_of(old / "pipe"), 0666u);                          // only files and folders

    // A link in the folder's place is neither followed nor changed; nor is another user's file.
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    fs::create_directory_symlink(target, dir.path() / "linked");
    // A link in this place is not reported as an error. A caller that gets an empty optional back
    // therefore cannot conclude that the folder is now private.
    EXPECT_EQ(util::make_private_dir(dir.path() / "linked", 2), std::nullopt);
    EXPECT_EQ(mode_of(target), 0755u);
    // Giving a file away needs root, so this part runs only there. Root could change the file's
    // mode as well, so an unchanged 0644 shows that the owner is checked and that the call does
    // not merely lack permission.
    if (::geteuid() == 0) {
        test_support::write_file(old / "theirs", "x");
        ASSERT_EQ(::chmod((old / "theirs").c_str(), 0644), 0);
        ASSERT_EQ(::chown((old / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(util::make_private_dir(old, 2), std::nullopt);
        EXPECT_EQ(mode_of(old / "theirs"), 0644u);
    }

    // A file where the folder should be cannot be made into one.
    test_support::write_file(dir.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so nothing can be created below it,
    // and the call must return an error instead of an empty optional.
    EXPECT_NE(util::make_private_dir(dir.path() / "file" / "data"), std::nullopt);
}
