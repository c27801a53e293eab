/*
 * Tests the MPQ reader against archives built in memory by a test writer. Some of them are damaged
 * by overwriting header or table fields, then passed to open_archive and read_file. Outcomes are
 * compared as file contents, as nullopt for a file that cannot be served, or as the text of the
 * MpqError. The replaced operator new works with three shared atomics, through which a test can
 * measure the largest single allocation or make large ones fail. A test that starts watching or
 * lowers the ceiling has to undo that before its assertions allocate.
 */
#include "qirn_replay/mpq.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "archive_writer.hpp"

// g++ sees the replaced operator delete call free() on memory from operator new and warns,
// not knowing that this operator new allocates with malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The largest single allocation made while a test watches, so that a test can show that what an
// archive merely declares is never allocated up front; and a ceiling above which allocations fail,
// as they do under a memory limit.
namespace {
// Constant-initialised, so operator new can read these even for allocations made during static
// initialisation, before main runs.
std::atomic<bool> g_watch_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};
// SIZE_MAX means no ceiling, since no size can be greater. The limit applies to one request at a
// time, not to the total in use.
std::atomic<std::size_t> g_allocation_ceiling{SIZE_MAX};
}  // namespace

// Serves the whole test program; the default array and nothrow forms forward to it as well. Memory
// that a C library takes straight from malloc is not seen here.
void* operator new(std::size_t size) {
    // Checked before recording, so a refused request never counts as the largest allocation.
    if (size > g_allocation_ceiling.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (g_watch_allocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop retries against the newer maximum or stops
        // once another thread has recorded something as large. With size 300 and seen 100, a
        // concurrent 500 ends the loop and stays.
        while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a non-null pointer even for size zero.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The compiler may pick the plain or the sized form for the same memory, so both have to pair with
// the malloc above. free needs no size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qirn_replay {
namespace {

using testing::Bytes;
using testing::Codec;
using testing::Packing;
using testing::TestArchive;
using testing::TestFile;
using testing::put_u16;
using testing::put_u32;
using testing::sample_bytes;
using testing::write_archive;
using testing::file;
using testing::archive_of;

// Turns the outcome into a string, so that case tables can compare success and failure alike. Only
// MpqError is caught; any other exception escapes and fails the test.
std::string open_error(Bytes bytes) {
    try {
        (void)open_archive(std::move(bytes));
    } catch (const MpqError& e) {
        return e.what();
    }
    return "opened";
}

// An absent file also gives "read", because read_file reports it with nullopt and not with an
// exception.
std::string read_error(const Archive& archive, std::string_view name) {
    try {
        (void)read_file(archive, name);
    } catch (const MpqError& e) {
        return e.what();
    }
    return "read";
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// A valid archive with one small file, for header damage.
Bytes small_archive(bool with_user_data) {
    // The offsets patched in the header tests depend on this content: the user data is 12 bytes
    // long, and without it the archive header is at offset 0.
    TestArchive a;
    if (with_user_data) a.user_data = bytes_of("header bytes");
    a.files.push_back(file("a.txt", bytes_of("hello")));
    return write_archive(a);
}

// Fixed numbers pin the algorithms down, because a mistake made alike in the writer and the reader
// would cancel out in the round-trip tests.
TEST(MpqFormat, KnownValuesOfTheFormatAlgorithms) {
    EXPECT_EQ(crypt_table()[0], 0x55C636E2u);
    EXPECT_EQ(hash_string("replay.details", HashType::Name1), 0xD383C29Cu);
    EXPECT_EQ(hash_string("replay.details", HashType::Name2), 0xEF402E92u);
    // The table keys are themselves hashes of the table names, so the constants have to agree with
    // hash_string.
    EXPECT_EQ(hash_string("(hash table)", HashType::FileKey), kHashTableKey);
    EXPECT_EQ(hash_string("(block table)", HashType::FileKey), kBlockTableKey);
    // With no characters to mix in, the result is the starting seed, and the hash type makes no
    // difference.
    EXPECT_EQ(hash_string("", HashType::Name1), 0x7FED7FEDu);
    EXPECT_EQ(hash_string("", HashType::Name2), 0x7FED7FEDu);
    // Only a-z fold; slashes stay distinct.
    EXPECT_EQ(hash_string("Replay.DETAILS", HashType::Name1), hash_string("replay.details", HashType::Name1));
    EXPECT_NE(hash_string("a/b", HashType::Name1), hash_string("a\\b", HashType::Name1));
}

// Starts from archives that open and overwrites their header fields, so that the error text shows
// which check refused them.
TEST(MpqOpen, RejectsDamagedHeadersWithTheirTexts) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const Bytes good = small_archive(true);
    const Bytes plain = small_archive(false);
    // Takes the bytes by value, so each call patches its own copy, calls can be nested, and the
    // two source archives stay intact.
    auto patched = [](Bytes b, std::size_t at, std::uint32_t v) {
        put_u32(b, at, v);
        return b;
    };
    // The format version is 16 bits wide with the sector size shift right behind it, which a
    // 32-bit write would overwrite too.
    auto patched16 = [](Bytes b, std::size_t at, std::uint16_t v) {
        put_u16(b, at, v);
        return b;
    };
    // Patches to the archive header of `good` have to add this offset: its format version lies at
    // 32 + 12 = 44.
    const std::uint32_t ao = 32;  // archive offset of `good`: 16 + 12 bytes rounded up to 16
    Bytes hash_one_past = plain;  // the hash table (5 entries) made to end one byte past the end
    put_u32(hash_one_past, 16, static_cast<std::uint32_t>(plain.size()) - 5 * 16 + 1);
    // The fields at 16 and 20 are the positions of the hash and block tables. With both out of
    // range the hash table must be named, which fixes the order of the checks.
    Bytes both_out = patched(patched(plain, 16, 0xFFFFFF00), 20, 0xFFFFFF00);
    // Some values would wrap in 32-bit arithmetic and slip through: 0x10000000 block entries of 16
    // bytes are exactly 2^32, which becomes 0, and so does a user-data size of 0xFFFFFFF0 plus its
    // 16-byte header. An archive offset of size - 31 leaves one byte less than the 32 that the
    // header takes.
    const std::vector<Case> cases = {
        {"3 bytes", {0x4D, 0x50, 0x51}, "invalid MPQ archive: file too small"},
        {"no magic", bytes_of("PK\x03\x04 not an archive"), "invalid MPQ archive: bad magic"},
        {"15-byte user-data header", Bytes(good.begin(), good.begin() + 15),
         "invalid MPQ archive: truncated user-data header"},
        {"content larger than user data", patched(good, 12, 13), "invalid MPQ archive: user data out of bounds"},
        {"user data past the end", patched(patched(good, 4, 0xFFFFFFF0), 12, 0),
         "invalid MPQ archive: user data out of bounds"},
        {"archive header past the end", patched(good, 8, static_cast<std::uint32_t>(good.size()) - 31),
         "invalid MPQ archive: truncated MPQ header"},
        {"archive header offset overflows", patched(good, 8, 0xFFFFFFFF), "invalid MPQ archive: truncated MPQ header"},
        {"bad archive magic", patched(good, ao, 0x1A51504E), "invalid MPQ archive: bad MPQ magic"},
        {"format version 4", patched16(good, ao + 12, 4), "unsupported MPQ feature: MPQ format version 4"},
        {"hash table one byte past the end", hash_one_past, "invalid MPQ archive: hash table out of bounds"},
        {"both tables out: hash first", both_out, "invalid MPQ archive: hash table out of bounds"},
        {"block table past the end", patched(plain, 28, 0x10000000), "invalid MPQ archive: block table out of bounds"},
        {"huge entry counts", patched(plain, 24, 0xFFFFFFFF), "invalid MPQ archive: hash table out of bounds"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_error(c.bytes), c.error) << c.what;
    }
    // The table end computed exactly: ending on the last byte is fine.
    Bytes exact = plain;
    // Five entries of 16 bytes take 80, so a table starting at size - 80 ends exactly where the
    // buffer does.
    put_u32(exact, 16, static_cast<std::uint32_t>(plain.size()) - 5 * 16);
    EXPECT_EQ(open_error(exact), "opened");
}

TEST(MpqOpen, ASharedFileIsReadWhereItLies) {
    // Whoever read the file (an uploader sending it too) keeps one buffer: the archive shares it.
    const auto shared = std::make_shared<const Bytes>(small_archive(true));
    const Archive archive = open_archive(shared);
    // Comparing addresses and not contents is what proves that no copy was made.
    EXPECT_EQ(archive.data.get(), shared.get());
    EXPECT_EQ(read_file(archive, "a.txt"), bytes_of("hello"));
    // A null buffer has to end in an MpqError with the same text as an empty one, without being
    // dereferenced.
    try {
        (void)open_archive(SharedBytes{});
        ADD_FAILURE() << "a missing buffer opened";
    } catch (const MpqError& e) {
        EXPECT_STREQ(e.what(), open_error(Bytes{}).c_str());
    }
}

TEST(MpqOpen, UserDataAndFormatVersions) {
    const Archive without = open_archive(small_archive(false));
    EXPECT_FALSE(without.user_data.has_value());
    EXPECT_EQ(without.header.archive_offset, 0u);

    const Archive with = open_archive(small_archive(true));
    ASSERT_TRUE(with.user_data.has_value());
    EXPECT_EQ(*with.user_data, bytes_of("header bytes"));
    EXPECT_EQ(with.header.archive_offset, 32u);
    EXPECT_EQ(read_file(with, "a.txt"), bytes_of("hello"));

    // User data of length zero is still present: the optional holds an empty vector, unlike the
    // nullopt of an archive without that header.
    TestArchive empty_user_data;
    empty_user_data.user_data = Bytes{};
    const Archive e = open_archive(write_archive(empty_user_data));
    ASSERT_TRUE(e.user_data.has_value());
    EXPECT_TRUE(e.user_data->empty());

    // Version 3 is the last one accepted; the header test above covers the refusal of 4.
    for (std::uint16_t version = 0; version <= 3; ++version) {
        TestArchive a;
        a.format_version = version;
        a.files.push_back(file("x", bytes_of("v")));
        const Archive opened = open_archive(write_archive(a));
        EXPECT_EQ(read_file(opened, "x"), bytes_of("v")) << "version " << version;
    }
}

TEST(MpqRead, EveryStorageFormReadsBack) {
    struct Case {
        const char* what;
        TestFile file;
        // The sector size is 512 shifted left by this value: 0 gives 512 and 1 gives 1024. Cases
        // that leave it out get 0.
        std::uint16_t sector_shift = 0;
    };
    // Nine full sectors take 4608 bytes, which leaves 392 for the tenth, so the reader has to cut
    // the expected size of the last sector.
    const Bytes big = sample_bytes(5000);        // 10 sectors of 512, the last one short
    // 3072 / 1024 is 3 with no remainder, so the reader must not look for a fourth, empty sector.
    const Bytes exact = sample_bytes(3 * 1024);  // exactly 3 sectors of 1024
    const Bytes noise = [] {
        Bytes b(700);
        std::uint32_t x = 7;
        // The fixed seed gives the same bytes on each run. The top 8 bits of the state are used
        // because the low bits of such a generator repeat in short cycles, which a compressor
        // could exploit.
        for (auto& c : b) c = static_cast<std::uint8_t>((x = x * 2654435761u + 1) >> 24);
        return b;
    }();
    const std::vector<Case> cases = {
        {"single unit raw", file("f", big)},
        {"single unit zlib", file("f", big).zlib()},
        {"single unit bzip2", file("f", big).bzip2()},
        {"single unit compressed flag, incompressible", file("f", noise).zlib()},
        {"sectored raw", file("f", big).sectored()},
        {"sectored zlib", file("f", big).sectored().zlib()},
        {"sectored bzip2", file("f", big).sectored().bzip2()},
        {"sectored zlib with checksums",
         file("f", big).sectored().zlib().with_crc()},
        {"sectored raw with checksums",
         file("f", big).sectored().with_crc()},
        {"sectored, exact multiple of the sector size",
         file("f", exact).sectored().zlib().with_crc(),
         1},
        {"sectored, incompressible sectors stored", file("f", noise).sectored().bzip2()},
        {"imploded flag alone: as stored", file("f", big).flagged(block_flag::kImploded)},
        {"name in another case", file("F", big)},
    };
    for (const auto& c : cases) {
        TestArchive a;
        a.sector_shift = c.sector_shift;
        // A neighbour listed first means that the tested file is not the only one in the archive,
        // and reading both shows that neither disturbs the other.
        a.files.push_back(file("other", bytes_of("other file")));
        a.files.push_back(c.file);
        const Archive archive = open_archive(write_archive(a));
        // The name is always "f", so the case stored as "F" is found only through case folding.
        const auto got = read_file(archive, "f");
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, c.file.content) << c.what;
        EXPECT_EQ(read_file(archive, "other"), bytes_of("other file")) << c.what;
    }
}

// A name that leads to no readable data gives nullopt. An MpqError from any of these lookups would
// escape and fail the test.
TEST(MpqRead, AbsentFilesAreNotErrors) {
    TestArchive a;
    a.files = {
        file("deleted", bytes_of("gone")).deleted(),
        file("encrypted", bytes_of("secret")).flagged(block_flag::kEncrypted),
        file("empty"),
        file("past the end", bytes_of("data")),
        file("a/b", bytes_of("slash")),
    };
    Bytes bytes = write_archive(a);
    // Move the fourth file's data offset past the end of the file.
    Archive archive = open_archive(bytes);
    // The stored block table is encrypted, so one field cannot be patched in place. The table is
    // rebuilt in plain form from the parsed entries, encrypted as a whole and copied over the old
    // one.
    Bytes blocks(archive.block_entries.size() * 16);
    for (std::size_t i = 0; i < archive.block_entries.size(); ++i) {
        const auto& b = archive.block_entries[i];
        // The fourth file holds 4 bytes, so a start 3 bytes before the end makes it run one byte
        // over. Index 3 relies on blocks being in the order of a.files.
        put_u32(blocks, i * 16, i == 3 ? static_cast<std::uint32_t>(bytes.size()) - 3 : b.offset);
        put_u32(blocks, i * 16 + 4, b.compressed_size);
        put_u32(blocks, i * 16 + 8, b.file_size);
        put_u32(blocks, i * 16 + 12, b.flags);
    }
    testing::encrypt_table(blocks, kBlockTableKey);
    // In the format, table positions count from the archive header. This one also works as an
    // index into the buffer because the archive has no user data and starts at 0.
    std::copy(blocks.begin(), blocks.end(), bytes.begin() + archive.header.block_table_pos);
    archive = open_archive(bytes);

    for (const char* name : {"deleted", "encrypted", "empty", "past the end", "a\\b", "missing", ""}) {
        EXPECT_EQ(read_file(archive, name), std::nullopt) << name;
    }
    // The slash name matches in capitals, while the loop above shows that a backslash in its place
    // does not.
    EXPECT_EQ(read_file(archive, "A/B"), bytes_of("slash"));

    const Archive no_tables = open_archive(write_archive(TestArchive{}));
    EXPECT_EQ(read_file(no_tables, "anything"), std::nullopt);
}

// Both entries share one name, and only the first has its locale set. Getting "second" would mean
// that the reader chooses by locale or takes the last match.
TEST(MpqRead, FirstMatchingHashEntryWinsWhateverItsLocale) {
    TestArchive a;
    a.files = {
        file("dup", bytes_of("first")).in_locale(0x409),
        file("dup", bytes_of("second")),
    };
    EXPECT_EQ(read_file(open_archive(write_archive(a)), "dup"), bytes_of("first"));
}

TEST(MpqRead, CompressionMaskRules) {
    struct Case {
        const char* what;
        TestFile file;
        std::optional<Bytes> expected;
        const char* error;
    };
    // Single unit pieces shorter than the declared size go through the mask byte.
    const std::vector<Case> cases = {
        {"mask 0x00: the whole piece, mask byte included",
         file("f").zlib().stored_as({0x00, 'a', 'b'}).declaring(10),
         Bytes{0x00, 'a', 'b'}, nullptr},
        {"unknown mask", file("f").zlib().stored_as({0x08, 1, 2}).declaring(10),
         std::nullopt, "unsupported MPQ feature: compression type 8"},
        {"combined mask bits", file("f").zlib().stored_as({0x12, 1, 2}).declaring(10),
         std::nullopt, "unsupported MPQ feature: compression type 18"},
        {"compressed size equal to the file size: as stored",
         file("f").zlib().stored_as({0x08, 1, 2}).declaring(3), Bytes{0x08, 1, 2},
         nullptr},
        {"broken zlib stream", file("f").zlib().stored_as({0x02, 0x78, 0x9C, 0xFF, 0xFF}).declaring(10),
         std::nullopt, "MPQ decompression failed: zlib: "},
        {"broken bzip2 stream", file("f").zlib().stored_as(bytes_of("\x10" "BZh9garbage")).declaring(100),
         std::nullopt, "MPQ decompression failed: bzip2: "},
    };
    for (const auto& c : cases) {
        TestArchive a;
        a.files.push_back(c.file);
        const Archive archive = open_archive(write_archive(a));
        if (c.error != nullptr) {
            // Only the start of the text is compared, since the cases with broken streams give it
            // no further than the codec name.
            EXPECT_EQ(read_error(archive, "f").rfind(c.error, 0), 0u) << c.what << ": " << read_error(archive, "f");
        } else {
            EXPECT_EQ(read_file(archive, "f"), c.expected) << c.what;
        }
    }

    // Empty piece: nothing; data after a zlib stream's end is ignored.
    Bytes out;
    // An empty piece has no mask byte to read, so nothing is appended although 10 bytes are
    // expected.
    decompress_sector({}, 10, out);
    EXPECT_TRUE(out.empty());
    Bytes piece = testing::compress_piece(bytes_of("abcabcabc"), Codec::Zlib);
    piece.insert(piece.end(), {'t', 'a', 'i', 'l'});
    decompress_sector(piece, 9, out);
    EXPECT_EQ(out, bytes_of("abcabcabc"));
}

TEST(MpqRead, TruncatedStreamsAndOversizedOutputFail) {
    const Bytes text = sample_bytes(4000);
    for (const Codec codec : {Codec::Zlib, Codec::Bzip2}) {
        const std::string name = codec == Codec::Zlib ? "zlib: " : "bzip2: ";
        Bytes piece = testing::compress_piece(text, codec);
        Bytes out{1, 2};
        // More output than declared: an error, and nothing is left appended.
        try {
            // The piece expands to 4000 bytes, so a limit of 3999 is passed by a single byte. The
            // two bytes already in out stand for the output of earlier sectors and must survive
            // the failure.
            decompress_sector(piece, 3999, out);
            ADD_FAILURE() << name << "oversized output accepted";
        } catch (const MpqError& e) {
            EXPECT_EQ(e.what(), "MPQ decompression failed: " + name + "decompressed data larger than the declared 3999 bytes");
        }
        EXPECT_EQ(out, (Bytes{1, 2}));
        // The first half keeps the mask byte and the start of the stream, so the right codec runs
        // and then lacks input. That must not pass for a short but complete result.
        piece.resize(piece.size() / 2);
        try {
            decompress_sector(piece, 4000, out);
            ADD_FAILURE() << name << "truncated stream accepted";
        } catch (const MpqError& e) {
            EXPECT_EQ(e.kind(), MpqError::Kind::Decompress);
            EXPECT_EQ(std::string(e.what()).rfind("MPQ decompression failed: " + name, 0), 0u) << e.what();
        }
        EXPECT_EQ(out, (Bytes{1, 2}));
    }
}

/// Watches the allocations of one call: the largest is in g_largest_allocation afterwards.
struct WatchAllocations {
    // Cleared before watching starts, so the maximum of an earlier watch cannot carry over.
    WatchAllocations() {
        g_largest_allocation = 0;
        g_watch_allocations = true;
    }
    ~WatchAllocations() { g_watch_allocations = false; }
    // Not copyable, because the end of a copy would stop the watch while the original is still in
    // use.
    WatchAllocations(const WatchAllocations&) = delete;
    WatchAllocations& operator=(const WatchAllocations&) = delete;
};

TEST(MpqRead, DeclaredSizesAreNotAllocatedUpFront) {
    // Small files that declare more than they hold: the output grows only as data really arrives.
    // Compressed ones may declare up to the allowance; stored ones anything, as they never expand.
    const Bytes content = sample_bytes(1000);
    constexpr auto kClaimed = static_cast<std::uint32_t>(kExpansionAllowance);
    struct Case {
        const char* what;
        TestArchive archive;
    };
    // Shift 54 makes a sector of 512 * 2^54 = 2^63 bytes, so the whole file falls into one, and a
    // buffer sized after the sector or the declaration would be enormous.
    const std::vector<Case> cases = {
        {"single unit", archive_of({file("f", content).zlib().declaring(kClaimed)})},
        {"one huge sector", archive_of({file("f", content).sectored().bzip2().declaring(kClaimed)}, 54)},
        {"one huge sector stored raw", archive_of({file("f", content).sectored().declaring(0xFFFFFFF0)}, 54)},
    };
    for (const auto& c : cases) {
        const Archive archive = open_archive(write_archive(c.archive));
        std::optional<Bytes> got;
        {
            // The inner scope ends the watch before the assertions, whose own allocations would
            // otherwise be counted.
            const WatchAllocations watch;
            got = read_file(archive, "f");
        }
        // A file that yields less than it declares is returned as it is: 1000 bytes here, without
        // padding or an error.
        EXPECT_EQ(got, content) << c.what;
        // The allowance is 1 MiB, so the limit is 256 KiB: ample for 1000 bytes of output, but too
        // small for a buffer of the claimed size.
        EXPECT_LT(g_largest_allocation.load(), kClaimed / 4) << c.what;
    }
}

TEST(MpqRead, HostileDeclaredSizesAreRefusedBeforeDecompressing) {
    // About 2 KB of bzip2 that really expands to 1 GiB of zeros.
    const Bytes& bomb = testing::gibibyte_bomb_piece();
    const auto stored = static_cast<std::uint32_t>(bomb.size());
    Bytes one_sector(8);  // the offset table of one sector holding the whole bomb
    // One sector needs two offsets, its start and its end. The table takes 8 bytes itself, so the
    // data begins at 8.
    put_u32(one_sector, 0, 8);
    put_u32(one_sector, 4, 8 + stored);
    one_sector.insert(one_sector.end(), bomb.begin(), bomb.end());
    // For a piece of 2048 bytes this would be 2048 * 1032 = 2113536. That is above the 1 MiB
    // allowance, so the ratio decides and not the allowance.
    const std::uint32_t ratio_bound = stored * kMaxExpansion;
    const std::string above_limit = "unsupported MPQ feature: declared size 1073741824 is above the 134217728-byte limit";

    struct Case {
        const char* what;
        TestArchive archive;
        std::string error;
        // Upper limit in bytes for one allocation during the read. A small value shows that the
        // refusal came before any large output buffer was made.
        std::size_t largest_allocation;
    };
    // The size limit is checked before the ratio: 1 GiB from about 2 KB breaks both rules, and the
    // limit is reported. Exactly 134217728 passes the limit and then fails the ratio. The last
    // case does produce output, so it leaves room for a buffer that grows by doubling.
    const std::vector<Case> cases = {
        {"1 GiB in one piece", archive_of({file("f").bzip2().stored_as(bomb).declaring(1U << 30)}), above_limit,
         64 * 1024},
        {"1 GiB in one huge sector", archive_of({file("f").sectored().bzip2().stored_as(one_sector).declaring(1U << 30)}, 54),
         above_limit, 64 * 1024},
        {"the limit, far beyond what 2 KB may expand to",
         archive_of({file("f").bzip2().stored_as(bomb).declaring(static_cast<std::uint32_t>(kMaxFileSize))}),
         "invalid MPQ archive: declared size 134217728 is more than 1032 times the " + std::to_string(stored) +
             " compressed bytes",
         64 * 1024},
        {"one byte past the expansion bound",
         archive_of({file("f").bzip2().stored_as(bomb).declaring(ratio_bound + 1)}),
         "invalid MPQ archive: declared size " + std::to_string(ratio_bound + 1) + " is more than 1032 times the " +
             std::to_string(stored) + " compressed bytes",
         64 * 1024},
        // At the bound the piece is decompressed, and stops as soon as it passes its declared size.
        {"at the expansion bound", archive_of({file("f").bzip2().stored_as(bomb).declaring(ratio_bound)}),
         "MPQ decompression failed: bzip2: decompressed data larger than the declared " + std::to_string(ratio_bound) +
             " bytes",
         std::size_t{2} * ratio_bound + 2},
    };
    for (const auto& c : cases) {
        const Archive archive = open_archive(write_archive(c.archive));
        std::string error;
        {
            const WatchAllocations watch;
            error = read_error(archive, "f");
        }
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_LE(g_largest_allocation.load(), c.largest_allocation) << c.what;
    }

    // Degenerate but small: 1 MiB of zeros in a few dozen bytes is within the allowance.
    const Bytes zeros(kExpansionAllowance, 0);
    // Shift 3 makes sectors of 4096 bytes, so the sectored file is spread over 1048576 / 4096 =
    // 256 of them.
    for (const TestFile& f : {file("f", zeros).bzip2(), file("f", zeros).zlib(), file("f", zeros).sectored().bzip2()}) {
        const Archive archive = open_archive(write_archive(archive_of({f}, 3)));
        EXPECT_EQ(read_file(archive, "f"), zeros);
    }
}

TEST(MpqRead, RunningOutOfMemoryIsAnArchiveError) {
    // Under a memory limit every allocation past it fails: the reader reports an archive error
    // and never lets the allocation failure through.
    constexpr std::size_t kCeiling = 256 * 1024;
    TestArchive big_user_data;
    big_user_data.user_data = sample_bytes(512 * 1024);
    // Built while no ceiling is set, because the archive alone is larger than 256 KiB.
    const Bytes user_data_archive = write_archive(big_user_data);
    struct Case {
        const char* what;
        Bytes archive;
        std::string error;
    };
    // Memory runs out at different stages: while zlib output grows, when a stored file of 524288
    // bytes is to be returned, and already in open_archive when the user data is taken out.
    const std::vector<Case> cases = {
        {"output growing past the ceiling", write_archive(archive_of({file("f", Bytes(kExpansionAllowance, 0)).zlib()})),
         "MPQ decompression failed: zlib: out of memory"},
        {"a stored file larger than the ceiling", write_archive(archive_of({file("f", sample_bytes(512 * 1024))})),
         "unsupported MPQ feature: f (524288 bytes) does not fit in memory"},
        {"user data larger than the ceiling", user_data_archive,
         "unsupported MPQ feature: archive of " + std::to_string(user_data_archive.size()) +
             " bytes does not fit in memory"},
    };
    for (const auto& c : cases) {
        // Copied before the ceiling drops and then moved into open_archive, so the test's own copy
        // is not what runs out of memory.
        Bytes bytes = c.archive;
        std::string error = "no error";
        g_allocation_ceiling = kCeiling;
        try {
            const Archive archive = open_archive(std::move(bytes));
            (void)read_file(archive, "f");
        } catch (const MpqError& e) {
            error = e.what();
        } catch (const std::bad_alloc&) {
            // An allocation failure that got through the reader shows up as a mismatch with the
            // expected text, and the ceiling is still restored.
            error = "std::bad_alloc";
        }
        // Has to come before the assertion and the next case, which may copy an archive larger
        // than the ceiling.
        g_allocation_ceiling = SIZE_MAX;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(MpqRead, SectorRules) {
    // A full-size sector is taken as stored even when its first byte looks like a mask; the last,
    // shorter than what remains, is decompressed.
    Bytes full(512, 0x08);
    const Bytes tail_plain = bytes_of("tail tail tail tail tail tail tail tail");
    const Bytes tail = testing::compress_piece(tail_plain, Codec::Zlib);
    // Two sectors need three offsets, 12 bytes in all: 12, 524, and 524 plus the stored length of
    // the tail. The difference between neighbours is the stored size of a sector.
    Bytes stored(12);
    put_u32(stored, 0, 12);
    put_u32(stored, 4, 12 + 512);
    put_u32(stored, 8, static_cast<std::uint32_t>(12 + 512 + tail.size()));
    stored.insert(stored.end(), full.begin(), full.end());
    stored.insert(stored.end(), tail.begin(), tail.end());
    Bytes expected = full;
    expected.insert(expected.end(), tail_plain.begin(), tail_plain.end());

    TestArchive a;
    // The declared size is 512 + 39 = 551, so the sectors should yield 512 and 39 bytes. The first
    // is stored with all 512 and is copied; decoding it would fail on the unknown mask 0x08.
    a.files.push_back(file("f").sectored().zlib().stored_as(stored).declaring(static_cast<std::uint32_t>(expected.size())));
    EXPECT_EQ(read_file(open_archive(write_archive(a)), "f"), expected);
}

TEST(MpqRead, DamagedTablesFailTheRead) {
    struct Case {
        const char* what;
        TestArchive archive;
        const char* error;
    };
    Bytes backwards(12);
    // Sector 0 runs from 12 to 40, but sector 1 from 40 to 20, where a plain unsigned subtraction
    // would wrap to a huge size. Padding to 60 bytes keeps the offsets inside the data, so only
    // their order is wrong.
    put_u32(backwards, 0, 12);
    put_u32(backwards, 4, 40);
    put_u32(backwards, 8, 20);
    backwards.resize(60, 'x');
    // 600 bytes make two sectors and need 3 offsets, or 12 bytes, but 8 are stored. With
    // checksums, 100 bytes need 2 offsets and one more, again 12. The only file has block 0, so
    // index 1 is the first invalid one. Shift 55 would mean sectors of 2^64 bytes, which 64 bits
    // cannot hold.
    const std::vector<Case> cases = {
        {"offset table longer than the data",
         archive_of({file("f").sectored().stored_as(Bytes(8, 0)).declaring(600)}),
         "invalid MPQ archive: sector offset table truncated"},
        {"checksum entry counts", archive_of({file("f").sectored().with_crc().stored_as(Bytes(8, 0)).declaring(100)}),
         "invalid MPQ archive: sector offset table truncated"},
        {"block index past the table", archive_of({file("f", bytes_of("x")).at_block(1)}),
         "invalid MPQ archive: block index 1 out of range"},
        {"empty-entry block index", archive_of({file("f", bytes_of("x")).at_block(0xFFFFFFFF)}),
         "invalid MPQ archive: block index 4294967295 out of range"},
        {"sector ending before it starts",
         archive_of({file("f").sectored().stored_as(backwards).declaring(1000)}),
         "invalid MPQ archive: sector 1 ends before it starts"},
        {"sector size shift too large",
         archive_of({file("f", bytes_of("abc")).sectored()}, 55),
         "unsupported MPQ feature: sector size shift 55"},
    };
    for (const auto& c : cases) {
        // Nothing catches an error here, so damage of this kind has to pass open_archive and come
        // to light only in the read.
        const Archive archive = open_archive(write_archive(c.archive));
        EXPECT_EQ(read_error(archive, "f"), c.error) << c.what;
    }
    // The largest shift that fits still reads: one sector holds the whole file.
    const TestArchive wide = archive_of({file("f", sample_bytes(3000)).sectored().zlib()}, 54);
    EXPECT_EQ(read_file(open_archive(write_archive(wide)), "f"), sample_bytes(3000));
}

TEST(MpqErrors, DisplayAndDebugForms) {
    // what() gives the readable text, while debug() names the error kind and puts the message in
    // quotes, with inner quotes escaped.
    EXPECT_STREQ(MpqError::invalid_archive("bad magic").what(), "invalid MPQ archive: bad magic");
    EXPECT_STREQ(MpqError::unsupported("x").what(), "unsupported MPQ feature: x");
    EXPECT_STREQ(MpqError::decompress("zlib: y").what(), "MPQ decompression failed: zlib: y");
    EXPECT_EQ(MpqError::invalid_archive("bad \"q\"").debug(), "InvalidArchive(\"bad \\\"q\\\"\")");

    struct Case {
        ReplayError error;
        const char* display;
        const char* debug;
    };
    // A prefix goes in front of the message, so the one added last stands first: 11 and then 18
    // reads "(typeid 18) (typeid 11)". MissingSection carries a section name and not a message,
    // and a prefix leaves it unchanged.
    const std::vector<Case> cases = {
        {ReplayError::corrupt_data("x"), "corrupted protocol data: x", "CorruptData(\"x\")"},
        {ReplayError::truncated_data("read_bits(8) at used=3"), "truncated protocol data: read_bits(8) at used=3",
         "TruncatedData(\"read_bits(8) at used=3\")"},
        {ReplayError::unsupported_build(29405), "unsupported base build 29405: no embedded protocol covers it",
         "UnsupportedBuild(29405)"},
        {ReplayError::mpq(MpqError::invalid_archive("bad magic")), "MPQ: invalid MPQ archive: bad magic",
         "Mpq(InvalidArchive(\"bad magic\"))"},
        {ReplayError::missing_section("replay.details"), "replay section replay.details is missing",
         "MissingSection(\"replay.details\")"},
        {ReplayError::invalid_version("no embedded protocol"), "invalid version data: no embedded protocol",
         "InvalidVersion(\"no embedded protocol\")"},
        {ReplayError::truncated_data("read_bits(8) at used=40").with_prefix("(typeid 11) ").with_prefix("(typeid 18) "),
         "truncated protocol data: (typeid 18) (typeid 11) read_bits(8) at used=40",
         "TruncatedData(\"(typeid 18) (typeid 11) read_bits(8) at used=40\")"},
        {ReplayError::missing_section("s").with_prefix("(typeid 1) "), "replay section s is missing",
         "MissingSection(\"s\")"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace qirn_replay
