/*
 * Builds replay archives and event streams byte by byte, checks what the replay library reads back
 * from them, and then walks real replays where there are some. VersionedWriter produces the
 * self-describing form used by the header and tracker events, BitWriter the bit-packed form used
 * by game and message events. The open and section tests wrap a header with header_bytes and
 * replay_bytes and go through open_replay. Most stream tests skip the archive and hand raw bytes
 * plus small_protocol to new_event_stream. Failures are compared as exact texts through error_of,
 * so rewording a library message breaks them.
 */
#include "qirn_replay/replay.hpp"

#include <gtest/gtest.h>

#include <string>

#include "archive_writer.hpp"
#include "qirn_replay/registry.hpp"
#include "replay_samples.hpp"

namespace qirn_replay {
namespace {

using testing::Bytes;
using testing::TestArchive;
using testing::file;
using testing::read_bytes;
using testing::replay_dir;
using testing::replay_files;
using testing::write_archive;

/// Writes values in the versioned (self-describing) form.
struct VersionedWriter {
    // Each method appends here and returns the writer, so a nested value is written as one chain.
    // The caller has to follow structure(n) with n member tags and values; the count is not
    // checked.
    Bytes out;

    // Variable-length integer: the first byte holds the sign in bit 0, the low 6 bits of the
    // magnitude above it and a continuation flag in bit 7. Further bytes carry 7 bits each, lowest
    // group first. 200 has low bits 8 and 3 left over, giving 0x90 0x03, and 8 + 3 * 64 is 200
    // again; -1 is the single byte 0x03.
    VersionedWriter& vint(std::int64_t v) {
        // Adding 1 before negating keeps the most negative 64-bit value from overflowing; the 1 is
        // put back in unsigned arithmetic.
        std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
        std::uint8_t first = static_cast<std::uint8_t>(((m & 0x3F) << 1) | (v < 0 ? 1 : 0));
        m >>= 6;
        if (m != 0) first |= 0x80;
        out.push_back(first);
        while (m != 0) {
            std::uint8_t b = m & 0x7F;
            m >>= 7;
            if (m != 0) b |= 0x80;
            out.push_back(b);
        }
        return *this;
    }
    // Every value starts with a byte for its kind, here 9, which lets the reader notice a value of
    // the wrong kind. An integer below 64 in magnitude therefore takes two bytes.
    VersionedWriter& integer(std::int64_t v) { out.push_back(9); return vint(v); }
    VersionedWriter& structure(std::int64_t members) { out.push_back(5); return vint(members); }
    // A member tag is a bare vint without a kind byte; the member's value must follow and brings
    // its own.
    VersionedWriter& member(std::int64_t tag) { return vint(tag); }
    VersionedWriter& choice(std::int64_t tag) { out.push_back(3); return vint(tag); }
    // The length is a vint too, so a blob under 64 bytes costs two bytes on top of its content.
    VersionedWriter& blob(std::string_view s) {
        out.push_back(2);
        vint(static_cast<std::int64_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
};

/// Writes values in the bit-packed form: an n-bit value comes out of a big-endian `read_bits(n)`.
struct BitWriter {
    Bytes out;
    unsigned bit = 0;  // bits used in the last byte

    // Takes the value from its high end and fills each byte from its low end. After bits(1, 2),
    // bits(1000, 14) puts the top 6 bits, 3, above the 1 already there, giving 0x0D, and the
    // remaining 8 bits become 0xE8.
    BitWriter& bits(std::uint64_t v, unsigned n) {
        while (n > 0) {
            if (bit == 0) out.push_back(0);
            // Takes as many bits as the current byte still has room for, or fewer if the value
            // runs out first.
            const unsigned g = std::min(n, 8 - bit);
            const auto chunk = static_cast<std::uint8_t>((v >> (n - g)) & ((1U << g) - 1));
            out.back() = static_cast<std::uint8_t>(out.back() | (chunk << bit));
            bit = (bit + g) % 8;
            n -= g;
        }
        return *this;
    }
    // The unused bits stay zero and the next bits() call starts a new byte. On a byte boundary
    // this changes nothing.
    BitWriter& align() { bit = 0; return *this; }
};

/// The replay header with only m_signature and m_version { m_baseBuild } written.
Bytes header_bytes(std::int64_t base_build) {
    VersionedWriter w;
    // The two final digits are written as \x31 because a plain 1 right after \x1b would be read as
    // part of that hex escape.
    w.structure(2).member(0).blob("Heroes of the Storm replay\x1b\x31\x31");
    // Tag 5 is the member read back as m_baseBuild; tag 4 carries the same number.
    w.member(1).structure(2).member(4).integer(base_build).member(5).integer(base_build);
    return w.out;
}

// The header travels as the archive's user data, not as a file in it. Passing nullopt leaves the
// user data out, which is how the missing header case is made.
Bytes replay_bytes(std::optional<Bytes> header, std::vector<testing::TestFile> files = {}) {
    TestArchive a;
    a.user_data = std::move(header);
    a.files = std::move(files);
    return write_archive(a);
}

// Only ReplayError is caught, so an exception of another kind fails the test by itself. The
// fallback text equals none of the expected messages, so an action that wrongly succeeds shows up
// as a mismatch.
std::string error_of(auto&& action) {
    try {
        action();
    } catch (const ReplayError& e) {
        return e.what();
    }
    return "no error";
}

TEST(OpenReplay, FindsTheProtocolOfTheHeadersBaseBuild) {
    struct Case {
        // Signed and 64 bits wide because the header can hold numbers outside the 32-bit range;
        // 4294967295 is the greatest that still opens.
        std::int64_t base_build;
        std::uint32_t protocol;
    };
    for (const Case& c : {Case{29406, 29406}, Case{29407, 29406}, Case{30414, 30414}, Case{52100, 52008},
                          Case{96477, 96477}, Case{4294967295, 96477}}) {
        const Replay replay = open_replay(replay_bytes(header_bytes(c.base_build)));
        EXPECT_EQ(replay.base_build(), static_cast<std::uint32_t>(c.base_build));
        EXPECT_EQ(replay.build_protocol().build, c.protocol) << c.base_build;
        // Same address, not just equal content: the replay refers to the registry's shared record.
        EXPECT_EQ(&replay.build_protocol(), protocol_for_build(static_cast<std::uint32_t>(c.base_build)));
    }
}

TEST(OpenReplay, FailuresCarryTheirTexts) {
    VersionedWriter no_version;
    no_version.structure(1).member(2).integer(1);
    VersionedWriter version_without_build;  // m_version with only m_build
    version_without_build.structure(1).member(1).structure(1).member(4).integer(50000);
    VersionedWriter not_a_struct;
    not_a_struct.integer(5);
    Bytes truncated = header_bytes(50000);
    // The full header takes 47 bytes and ends in a 3-byte vint for 50000. Cutting 2 leaves 45, so
    // the reader has the kind byte and the first vint byte, whose flag asks for one more; hence
    // used=45 in the expected text.
    truncated.resize(truncated.size() - 2);
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no archive", Bytes{'n', 'o', 't', ' ', 'm', 'p', 'q'}, "MPQ: invalid MPQ archive: bad magic"},
        {"no user data", replay_bytes(std::nullopt), "replay section user data header is missing"},
        {"below the oldest build", replay_bytes(header_bytes(29405)),
         "unsupported base build 29405: no embedded protocol covers it"},
        {"zero build", replay_bytes(header_bytes(0)), "unsupported base build 0: no embedded protocol covers it"},
        {"negative build", replay_bytes(header_bytes(-1)), "corrupted protocol data: m_baseBuild out of range: -1"},
        {"build past 32 bits", replay_bytes(header_bytes(4294967296)),
         "corrupted protocol data: m_baseBuild out of range: 4294967296"},
        {"no m_version", replay_bytes(no_version.out), "corrupted protocol data: header has no m_version.m_baseBuild"},
        {"m_version without m_baseBuild", replay_bytes(version_without_build.out),
         "corrupted protocol data: header has no m_version.m_baseBuild"},
        {"header of the wrong kind", replay_bytes(not_a_struct.out),
         "corrupted protocol data: (typeid 18) unexpected type tag"},
        {"truncated header", replay_bytes(truncated),
         "truncated protocol data: (typeid 18) (typeid 11) (typeid 6) read_bits(8) at used=45"},
    };
    for (const auto& c : cases) {
        // The typeids in a message run from the outermost type inwards, so they show the path to
        // the value that failed.
        EXPECT_EQ(error_of([&] { (void)open_replay(c.bytes); }), c.error) << c.what;
    }
}

TEST(OpenReplay, TheFirstVersionHoldingABuildCounts) {
    VersionedWriter w;  // m_version twice: the first lacks m_baseBuild, the second holds it
    w.structure(2);
    w.member(1).structure(1).member(4).integer(1);
    // The search must go on past an m_version without the wanted member instead of stopping at the
    // first one it meets.
    w.member(1).structure(1).member(5).integer(40336);
    EXPECT_EQ(open_replay(replay_bytes(w.out)).base_build(), 40336u);

    VersionedWriter twice;  // both hold one: the first wins
    twice.structure(2);
    twice.member(1).structure(1).member(5).integer(45000);
    twice.member(1).structure(1).member(5).integer(29406);
    // A reader that let later duplicates overwrite earlier ones would give 29406 here.
    EXPECT_EQ(open_replay(replay_bytes(twice.out)).base_build(), 45000u);
}

TEST(ReplaySections, MissingSectionsAndArchiveErrorsAreNamed) {
    // A replay with nothing but its header, one whose attribute file is damaged and one whose
    // details file declares an unknown compression.
    const Replay bare = open_replay(replay_bytes(header_bytes(96477)));
    // Opening needs the header alone; a section is looked for when its accessor is called, so its
    // absence shows up only now.
    EXPECT_EQ(error_of([&] { (void)bare.details(); }), "replay section replay.details is missing");
    EXPECT_EQ(error_of([&] { (void)bare.init_data(); }), "replay section replay.initData is missing");
    EXPECT_EQ(error_of([&] { (void)bare.attributes(); }), "replay section replay.attributes.events is missing");
    EXPECT_EQ(error_of([&] { (void)bare.tracker_events(); }), "replay section replay.tracker.events is missing");
    const DecodedValue header = bare.header();
    ASSERT_NE(header.find("m_version"), nullptr);
    EXPECT_EQ(*header.find("m_version")->find("m_baseBuild"), DecodedValue::integer(96477));

    // The first stored byte names the compression, here 7. The attribute file has 3 bytes, or 24
    // bits, which is too short for the 32-bit read that fails.
    const Replay damaged = open_replay(replay_bytes(
        header_bytes(96477), {file("replay.details").zlib().stored_as({0x07, 1, 2}).declaring(40),
                              file("replay.attributes.events", {1, 2, 3})}));
    EXPECT_EQ(error_of([&] { (void)damaged.details(); }), "MPQ: unsupported MPQ feature: compression type 7");
    EXPECT_EQ(error_of([&] { (void)damaged.attributes(); }), "truncated protocol data: read_bits(32) at used=3");
    // Failed accessors leave the replay as it was.
    EXPECT_EQ(damaged.header(), bare.header());

    // A 2 KB details file that declares 1 GiB and really expands to it is refused unread.
    const Replay hostile = open_replay(replay_bytes(
        header_bytes(96477), {file("replay.details").bzip2().stored_as(testing::gibibyte_bomb_piece()).declaring(1U << 30)}));
    // The declared size, 1 << 30, is eight times the limit of 1 << 27.
    EXPECT_EQ(error_of([&] { (void)hostile.details(); }),
              "MPQ: unsupported MPQ feature: declared size 1073741824 is above the 134217728-byte limit");
}

TEST(ReplaySections, EmptyTrackerFileEndsAtOnce) {
    const Replay replay = open_replay(replay_bytes(header_bytes(96477), {file("replay.tracker.events", {1})}));
    // A one-byte file is present; an empty one would be absent, so build the stream directly.
    EventStream stream = new_event_stream({}, replay.build_protocol(), EventKind::Tracker);
    // An empty stream ends normally with nullopt rather than with a truncation error, and asking
    // again gives the same answer.
    EXPECT_EQ(stream.next_event(), std::nullopt);
    EXPECT_TRUE(stream.finished());
    EXPECT_EQ(stream.next_event(), std::nullopt);
}

/// A small protocol of framing types and a few event bodies.
ProtocolData small_protocol() {
    ProtocolData p;
    p.build = 1;
    // A type's position in this list is its typeid, and the structs, the choice and the fields
    // below refer to it by number. Add new types at the end, or those references shift. In an int
    // type the second number is the width in bits.
    p.typeinfos = {
        TypeInfo::int_type({0, 7}),   // 0 game event id
        TypeInfo::int_type({0, 4}),   // 1 message event id
        TypeInfo::int_type({0, 5}),   // 2 tracker event id
        TypeInfo::int_type({0, 6}),   // 3
        TypeInfo::int_type({0, 14}),  // 4
        TypeInfo::int_type({0, 22}),  // 5
        TypeInfo::int_type({0, 32}),  // 6
        TypeInfo::choice_type({0, 2}, {{0, "m_uint6", 3}, {1, "m_uint14", 4}, {2, "m_uint22", 5}, {3, "m_uint32", 6}}),
        TypeInfo::struct_type({{"m_userId", 2, -1}}),  // 8 user id
        TypeInfo::struct_type({{"m_x", 6, 0}}),        // 9 versioned body
        TypeInfo::int_type({0, 8}),                    // 10 a body that is no struct
        TypeInfo::struct_type({}),                     // 11 empty body
        TypeInfo::struct_type({{"m_x", 10, -1}}),      // 12 bit-packed body
    };
    p.game_eventid_typeid = 0;
    p.message_eventid_typeid = 1;
    p.tracker_eventid_typeid = 2;
    // The frame delta is a choice of four widths: a 2-bit tag followed by 6, 14, 22 or 32 bits in
    // the packed form.
    p.svaruint32_typeid = 7;
    p.replay_userid_typeid = 8;
    // Each entry gives the event id, the typeid of its body and the name. Type 9 has member tag 0
    // for the versioned form, while the packed struct 12 uses -1, as packed members are told apart
    // by position alone.
    p.tracker_event_types = {{1, 9, "NNet.Replay.Tracker.SUnitBornEvent"}, {2, 10, "NNet.Replay.Tracker.SPlain"}};
    p.game_event_types = {{5, 12, "NNet.Game.SCmdEvent"}, {6, 11, "NNet.Game.SEmptyEvent"}};
    p.message_event_types = {{0, 12, "NNet.Game.SChatMessage"}};
    return p;
}

DecodedValue event(ValueMembers members) { return DecodedValue::structure(std::move(members)); }
DecodedValue num(std::int64_t n) { return DecodedValue::integer(n); }
DecodedValue text(std::string_view s) { return DecodedValue::bytes(s); }

TEST(EventStreams, TrackerEventsCarryTheirFrame) {
    const ProtocolData p = small_protocol();
    VersionedWriter w;
    // Two bytes each for the choice, delta, id and struct head, one for the member tag and two for
    // 42: 11 bytes, the 8 * 11 expected in _bits.
    w.choice(0).integer(0).integer(1).structure(1).member(0).integer(42);    // delta 0, born
    // A body that is no struct has no members to merge into the event, so it appears under
    // __value. 200 needs a two-byte vint, which makes this event 9 bytes long.
    w.choice(1).integer(5).integer(2).integer(200);                          // delta 5, no struct
    // The deltas add up, so this event lands on loop 5 + 3 = 8. An absent member is left out of
    // the result instead of being filled in.
    w.choice(3).integer(3).integer(1).structure(0);                          // delta 3, members absent
    EventStream stream = new_event_stream(w.out, p, EventKind::Tracker);
    const std::vector<DecodedValue> expected = {
        event({{"m_x", num(42)}, {"_event", text("NNet.Replay.Tracker.SUnitBornEvent")}, {"_eventid", num(1)},
               {"_gameloop", num(0)}, {"_bits", num(8 * 11)}}),
        event({{"__value", num(200)}, {"_event", text("NNet.Replay.Tracker.SPlain")}, {"_eventid", num(2)},
               {"_gameloop", num(5)}, {"_bits", num(8 * 9)}}),
        event({{"_event", text("NNet.Replay.Tracker.SUnitBornEvent")}, {"_eventid", num(1)}, {"_gameloop", num(8)},
               {"_bits", num(8 * 8)}}),
    };
    for (const auto& e : expected) {
        EXPECT_EQ(stream.next_event(), e);
    }
    EXPECT_EQ(stream.next_event(), std::nullopt);
    EXPECT_TRUE(stream.finished());
}

TEST(EventStreams, GameAndMessageEventsCarryTheUserAndPadToTheByte) {
    const ProtocolData p = small_protocol();
    BitWriter w;
    // delta m_uint6 = 2, user 3, event 6 (empty body): 8 + 5 + 7 = 20 bits, padded to 24.
    w.bits(0, 2).bits(2, 6).bits(3, 5).bits(6, 7).align();
    // delta m_uint14 = 1000, user 31, event 5 with m_x = 0xAB: 16 + 5 + 7 + 8 = 36 bits, padded to 40.
    w.bits(1, 2).bits(1000, 14).bits(31, 5).bits(5, 7).bits(0xAB, 8).align();
    EventStream game = new_event_stream(w.out, p, EventKind::Game);
    const DecodedValue user3 = event({{"m_userId", num(3)}});
    const DecodedValue user31 = event({{"m_userId", num(31)}});
    EXPECT_EQ(game.next_event(), event({{"_event", text("NNet.Game.SEmptyEvent")}, {"_eventid", num(6)},
                                        {"_gameloop", num(2)}, {"_userid", user3}, {"_bits", num(24)}}));
    // The game loop is 2 + 1000 = 1002. This event starts at the fourth byte, so reading it
    // correctly proves the padding after the first was skipped.
    EXPECT_EQ(game.next_event(), event({{"m_x", num(0xAB)}, {"_event", text("NNet.Game.SCmdEvent")}, {"_eventid", num(5)},
                                        {"_gameloop", num(1002)}, {"_userid", user31}, {"_bits", num(40)}}));
    EXPECT_EQ(game.next_event(), std::nullopt);

    BitWriter m;  // message ids are 4 bits and come from the message list
    // 8 + 5 + 4 + 8 = 25 bits, padded to 32. Id 0 is an ordinary event id here.
    m.bits(0, 2).bits(7, 6).bits(1, 5).bits(0, 4).bits(9, 8).align();
    EventStream messages = new_event_stream(m.out, p, EventKind::Message);
    EXPECT_EQ(messages.next_event(), event({{"m_x", num(9)}, {"_event", text("NNet.Game.SChatMessage")}, {"_eventid", num(0)},
                                            {"_gameloop", num(7)}, {"_userid", event({{"m_userId", num(1)}})},
                                            {"_bits", num(32)}}));
    EXPECT_EQ(messages.next_event(), std::nullopt);
}

TEST(EventStreams, BadEventsAreErrorsThatEndTheStream) {
    ProtocolData p = small_protocol();
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    // The two out-of-range ids have no body after them, yet the range is what gets reported: the
    // id is checked before any body is read. In the truncated body, the 9 bytes used are
    // everything up to and including the member tag.
    const std::vector<Case> cases = {
        {"unknown id", VersionedWriter{}.choice(0).integer(0).integer(7).integer(1).out,
         "corrupted protocol data: unknown eventid 7"},
        {"negative id", VersionedWriter{}.choice(0).integer(0).integer(-1).out,
         "corrupted protocol data: eventid out of range: -1"},
        {"id past 32 bits", VersionedWriter{}.choice(0).integer(0).integer(std::int64_t{1} << 33).out,
         "corrupted protocol data: eventid out of range: 8589934592"},
        {"truncated body", VersionedWriter{}.choice(0).integer(4).integer(1).structure(1).member(0).out,
         "truncated protocol data: (typeid 9) (typeid 6) read_bits(8) at used=9"},
        {"truncated delta", Bytes{0x03}, "truncated protocol data: (typeid 7) read_bits(8) at used=1"},
    };
    for (const auto& c : cases) {
        EventStream stream = new_event_stream(c.bytes, p, EventKind::Tracker);
        EXPECT_EQ(error_of([&] { (void)stream.next_event(); }), c.error) << c.what;
        // A failure finishes the stream just as a normal end does.
        EXPECT_TRUE(stream.finished()) << c.what;
    }
    // The delta read before a failure stays counted; the well-formed event after the failed one
    // is not read, since the reader stopped inside the failed one.
    EventStream stream = new_event_stream(
        VersionedWriter{}.choice(0).integer(4).integer(7).choice(0).integer(1).integer(2).integer(3).out, p,
        EventKind::Tracker);
    EXPECT_EQ(error_of([&] { (void)stream.next_event(); }), "corrupted protocol data: unknown eventid 7");
    EXPECT_EQ(stream.gameloop(), 4);
    // The error is thrown once and later calls return nullopt, so a caller that catches it and
    // keeps looping still comes to an end.
    EXPECT_EQ(stream.next_event(), std::nullopt);
    EXPECT_EQ(stream.next_event(), std::nullopt);

    // The protocol is altered only after the last read from the streams above that were made with
    // it.
    p.tracker_eventid_typeid = 11;  // an event id type that is not an integer
    EventStream odd = new_event_stream(VersionedWriter{}.choice(0).integer(0).structure(0).out, p, EventKind::Tracker);
    // The message prints the decoded value itself, here a struct without members.
    EXPECT_EQ(error_of([&] { (void)odd.next_event(); }), "corrupted protocol data: eventid not an int: Struct([])");
}

// ---- Real replays ----------------------------------------------------------------------------

/// Reads a whole stream; returns the number of events. Game loops never go back.
std::size_t drain(EventStream stream, std::string_view prefix, bool with_user) {
    std::size_t n = 0;
    // Starting at 0 also rejects a negative first loop; equal loops in a row are allowed, as
    // several events can share one.
    int128 last = 0;
    while (auto e = stream.next_event()) {
        ++n;
        const auto* name = e->find("_event")->as_bytes();
        // substr cuts a shorter name without throwing, so such a name fails as a mismatch.
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()).substr(0, prefix.size()),
                  prefix);
        const int128 loop = *e->find("_gameloop")->as_int();
        EXPECT_GE(loop, last);
        last = loop;
        EXPECT_EQ(e->find("_userid") != nullptr, with_user);
        // Keeps one bad event from repeating its failure thousands of times. HasFailure covers the
        // whole running test, so after any earlier failure, even in another replay, a later drain
        // stops at its first event.
        if (::testing::Test::HasFailure()) break;
    }
    return n;
}

TEST(RealReplays, EverySectionAndStreamDecodesToTheEnd) {
    const auto files = replay_files();
    if (files.empty()) GTEST_SKIP() << "no replays in " << replay_dir();
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        // An exception is recorded against the file named by the trace and the loop goes on to the
        // next replay. A failed ASSERT, by contrast, returns from the test and ends the walk.
        try {
            const Replay replay = open_replay(read_bytes(path));
            const DecodedValue header = replay.header();
            ASSERT_NE(header.find("m_version"), nullptr);
            EXPECT_EQ(*header.find("m_version")->find("m_baseBuild"), DecodedValue::integer(replay.base_build()));
            // Not equality, because a base build without a protocol of its own uses the nearest
            // one below it.
            EXPECT_LE(replay.build_protocol().build, replay.base_build());
            EXPECT_NE(replay.details().find("m_playerList"), nullptr);
            // Old builds pack lobby masks wider than 128 bits; the init data must still decode.
            EXPECT_NE(replay.init_data().find("m_syncLobbyState"), nullptr);
            EXPECT_NE(replay.attributes().find("scopes"), nullptr);
            // Tracker events carry no _userid, unlike the game and message events drained below.
            EXPECT_GT(drain(replay.tracker_events(), "NNet.Replay.Tracker.", false), 0u);
            auto game = read_file(replay.archive(), "replay.game.events");
            auto messages = read_file(replay.archive(), "replay.message.events");
            ASSERT_TRUE(game && messages);
            // The bytes are moved out, so game must not be read after this. At least one game
            // event is required, while the count of messages below is ignored and may be zero.
            EXPECT_GT(drain(new_event_stream(std::move(*game), replay.build_protocol(), EventKind::Game), "NNet.Game.", true), 0u);
            (void)drain(new_event_stream(std::move(*messages), replay.build_protocol(), EventKind::Message), "NNet.Game.", true);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
}  // namespace qirn_replay
