/*
 * Opens an MPQ archive held in memory and extracts files from it by name. Opening locates the
 * archive header, directly or through a leading user-data block, then decrypts the hash and block
 * tables into entries and keeps the shared bytes with them. Reading hashes the name, goes from the
 * matching hash entry to its block, and rebuilds the contents from one stored unit or a run of
 * sectors. Compressed pieces pass through one loop that drives zlib or bzip2 and caps the output
 * at the size the caller allows. Sizes and offsets taken from the archive are widened to 64 bits
 * before they are added or multiplied, so the bounds checks cannot wrap.
 */
#include "qirn_replay/mpq.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

namespace qirn_replay {
namespace {

constexpr std::uint32_t kArchiveMagic = 0x1A51504D;   // "MPQ\x1A"
constexpr std::uint32_t kUserDataMagic = 0x1B51504D;  // "MPQ\x1B"
constexpr std::size_t kArchiveHeaderSize = 32;
constexpr std::size_t kUserDataHeaderSize = 16;
constexpr std::size_t kEntrySize = 16;
constexpr std::uint16_t kMaxSectorShift = 54;  // 512 << 54 is the largest sector size in 64 bits

constexpr std::uint8_t kMaskStored = 0x00;
constexpr std::uint8_t kMaskZlib = 0x02;
constexpr std::uint8_t kMaskBzip2 = 0x10;

// A compressed piece expands by at most this factor before the output buffer has to grow; the
// buffer is never made larger than the declared size, so a small hostile input cannot make the
// reader allocate what the archive merely claims.
constexpr std::uint64_t kInitialExpansion = 16;
constexpr std::uint64_t kMinimumGrant = 64 * 1024;

// Two draws of the generator make one entry, high half first, and consecutive entries go to the
// same column of the five 256-entry rows: the first to index 0, the second to 256, the sixth to 1.
// Swapping the loops or the draws would change the whole table and with it every hash and key. The
// product stays within 32 bits, since a seed below 0x2AAAAB times 125 is under 350 million.
constexpr std::array<std::uint32_t, 1280> make_crypt_table() {
    std::array<std::uint32_t, 1280> table{};
    std::uint32_t seed = 0x00100001;
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (std::uint32_t r = 0; r < 5; ++r) {
            seed = (seed * 125 + 3) % 0x2AAAAB;
            const std::uint32_t high = seed & 0xFFFF;
            seed = (seed * 125 + 3) % 0x2AAAAB;
            const std::uint32_t low = seed & 0xFFFF;
            table[i + 256 * r] = (high << 16) | low;
        }
    }
    return table;
}

// Built at compile time, so it needs no initialisation at run time and can be read from several
// threads without locking.
constexpr std::array<std::uint32_t, 1280> kCryptTable = make_crypt_table();

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters. The casts come before the shifts because a plain int could overflow when the top byte
// moves up by 24. The caller must have checked that four bytes are there.
std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// `offset` counts from the start of the file and is either 0 or a 32-bit field, so the sum in the
// bounds check cannot wrap and the later narrowing to `archive_offset` loses nothing. Table
// positions are copied as stored, relative to this header; they are checked when the tables are
// read.
ArchiveHeader parse_archive_header(const std::vector<std::uint8_t>& data, std::uint64_t offset) {
    if (offset + kArchiveHeaderSize > data.size()) {
        throw MpqError::invalid_archive("truncated MPQ header");
    }
    const std::uint8_t* p = data.data() + offset;
    if (load_u32(p) != kArchiveMagic) {
        throw MpqError::invalid_archive("bad MPQ magic");
    }
    const std::uint16_t version = load_u16(p + 12);
    if (version > 3) {
        throw MpqError::unsupported("MPQ format version " + std::to_string(version));
    }
    ArchiveHeader header;
    header.sector_shift = load_u16(p + 14);
    header.hash_table_pos = load_u32(p + 16);
    header.block_table_pos = load_u32(p + 20);
    header.hash_table_entries = load_u32(p + 24);
    header.block_table_entries = load_u32(p + 28);
    header.archive_offset = static_cast<std::uint32_t>(offset);
    return header;
}

/// Decrypts one table straight out of the file and cuts it into entries.
template <class Entry, class Parse>
std::vector<Entry> read_table(const std::vector<std::uint8_t>& data, std::uint64_t start,
                              std::uint32_t entries, std::uint32_t key, const char* out_of_bounds,
                              Parse parse) {
    // An entry count near the 32-bit maximum gives about 64 GiB here instead of wrapping to a
    // small number. Because this check comes before the copy and the reserve, neither can ask for
    // more than the file's real size justifies.
    const std::uint64_t length = std::uint64_t{entries} * kEntrySize;
    if (start + length > data.size()) {
        throw MpqError::invalid_archive(out_of_bounds);
    }
    // Decryption works in place while the archive bytes are shared and const, so the table is
    // copied first. It has to be decrypted as one run from its start, because the key state
    // carries over from each word to the next.
    std::vector<std::uint8_t> plain(data.begin() + static_cast<std::ptrdiff_t>(start),
                                    data.begin() + static_cast<std::ptrdiff_t>(start + length));
    decrypt_table(plain, key);
    std::vector<Entry> out;
    out.reserve(entries);
    for (std::size_t i = 0; i < plain.size(); i += kEntrySize) {
        out.push_back(parse(plain.data() + i));
    }
    return out;
}

HashEntry parse_hash_entry(const std::uint8_t* p) {
    return HashEntry{load_u32(p), load_u32(p + 4), load_u16(p + 8), load_u16(p + 10), load_u32(p + 12)};
}

BlockEntry parse_block_entry(const std::uint8_t* p) {
    return BlockEntry{load_u32(p), load_u32(p + 4), load_u32(p + 8), load_u32(p + 12)};
}

/// How many bytes of output space to grant a decompressor at first.
std::uint64_t initial_grant(std::size_t input, std::uint64_t max_output) {
    // With 1,000 input bytes the estimate is 16,000, which the minimum raises to 65,536; a
    // `max_output` of 5,000 then lowers the grant to 5,000. With 10,000 input bytes and a large
    // `max_output` the grant is 160,000.
    return std::min(max_output, std::max(kMinimumGrant, std::uint64_t{input} * kInitialExpansion));
}

/// Grows `out` so that at least one more byte fits, doubling the decompressor's space but never
/// past `limit` (the size `out` may reach, one byte beyond the allowed output so that too much
/// output is detected).
void grow(std::vector<std::uint8_t>& out, std::size_t limit) {
    // The size counts bytes that were in `out` before this piece, so doubling keeps the number of
    // reallocations low over a whole file. When the buffer is full without having exceeded the
    // allowed output, its size is still below `limit`, so there is always room for the next call.
    const std::size_t target = std::min(limit, std::max(out.size() * 2, out.size() + 4096));
    out.resize(target);
}

std::string too_large(std::uint64_t max_output) {
    return "decompressed data larger than the declared " + std::to_string(max_output) + " bytes";
}

/// What one call of a decompressor came to.
enum class Step : std::uint8_t {
    /// Progress, or room wanted: call again (with more room when the output is full).
    Again,
    /// The stream ended.
    End,
    /// No progress is possible without more input.
    Starved,
};

/// The loop both decompressors share. `call(next_in, avail_in, next_out, avail_out)` runs the
/// library once over the given windows, lowers the two counts by what it consumed and produced,
/// and says how it went (it throws the library's own failures). The windows are fed in pieces the
/// libraries' 32-bit counts can hold; the output grows only as it fills, never past `max_output`
/// + 1 bytes, so that too much output is seen without allocating what a piece merely declares.
/// On any failure `out` is left as it was.
template <class Call>
void run_decompressor(std::string_view codec, std::span<const std::uint8_t> in, std::uint64_t max_output,
                      std::vector<std::uint8_t>& out, Call call) {
    // Earlier sectors may already be in `out`; everything before `base` belongs to them and is
    // neither overwritten nor dropped on failure.
    const std::size_t base = out.size();
    try {
        const std::size_t limit = base + static_cast<std::size_t>(max_output) + 1;
        // The extra byte lets a stream that fills its allowance exactly go on to its end marker,
        // while one that produces more gives itself away. With `max_output` 100 the buffer has 101
        // bytes: 100 followed by the end is accepted, 101 is refused.
        out.resize(base + static_cast<std::size_t>(initial_grant(in.size(), max_output)) + 1);
        std::size_t produced = 0;
        std::size_t consumed = 0;
        for (;;) {
            // Both windows are worked out afresh on each round from the running totals, because
            // growing `out` may move its storage and a count above UINT_MAX has to be fed in
            // several pieces.
            const auto in_chunk = static_cast<unsigned>(std::min<std::size_t>(in.size() - consumed, UINT_MAX));
            const auto out_chunk = static_cast<unsigned>(std::min<std::size_t>(out.size() - base - produced, UINT_MAX));
            unsigned in_left = in_chunk;
            unsigned out_left = out_chunk;
            const Step step = call(in.data() + consumed, in_left, out.data() + base + produced, out_left);
            consumed += in_chunk - in_left;
            produced += out_chunk - out_left;
            // Tested before the end of the stream is honoured, so a stream that finishes one byte
            // past its allowance is still refused. Producing less than `max_output` is accepted.
            if (produced > max_output) {
                throw MpqError::decompress(std::string(codec) + ": " + too_large(max_output));
            }
            if (step == Step::End) {
                break;
            }
            // A full output window comes first: the library may still hold output after taking its
            // last input byte, so exhausted input alone does not prove the stream is cut short.
            // Only with room to spare does it count as an error.
            if (step == Step::Again && out_left == 0) {
                grow(out, limit);
            } else if (step == Step::Starved || consumed == in.size()) {
                // Every byte taken, room left, and the stream has not ended: it never will.
                throw MpqError::decompress(std::string(codec) + ": unexpected end of stream");
            }
        }
        // Cuts off the unused part of the grant, so the next sector is appended right behind this
        // one. Input left over after the end of the stream is ignored.
        out.resize(base + produced);
    } catch (const std::bad_alloc&) {
        // Shrinking back needs no allocation, so the rollback works even when memory has run out.
        // The failure leaves as a decompression error and therefore does not reach the bad_alloc
        // handler in `read_file`.
        out.resize(base);
        throw MpqError::decompress(std::string(codec) + ": out of memory");
    } catch (...) {
        out.resize(base);
        throw;
    }
}

void inflate_zlib(std::span<const std::uint8_t> in, std::uint64_t max_output, std::vector<std::uint8_t>& out) {
    // Zeroed fields make zlib use its default allocator and start without input.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        throw MpqError::decompress(std::string("zlib: ") + (zs.msg != nullptr ? zs.msg : "initialisation failed"));
    }
    // Declared only after initialisation has succeeded, so `inflateEnd` runs once on a live
    // stream, also when the loop or the callback throws.
    struct Guard {
        z_stream* s;
        ~Guard() { inflateEnd(s); }
    } guard{&zs};

    run_decompressor("zlib", in, max_output, out,
                     [&zs](const std::uint8_t* next_in, unsigned& avail_in, std::uint8_t* next_out, unsigned& avail_out) {
                         // zlib declares its input pointer non-const by default but does not write
                         // through it.
                         zs.next_in = const_cast<Bytef*>(next_in);
                         zs.avail_in = avail_in;
                         zs.next_out = next_out;
                         zs.avail_out = avail_out;
                         const int rc = inflate(&zs, Z_NO_FLUSH);
                         avail_in = zs.avail_in;
                         avail_out = zs.avail_out;
                         switch (rc) {
                         case Z_STREAM_END: return Step::End;
                         case Z_OK: return Step::Again;
                         // No progress was possible: for want of room, or of input.
                         case Z_BUF_ERROR: return zs.avail_out == 0 ? Step::Again : Step::Starved;
                         // Also catches Z_NEED_DICT, as no preset dictionary is supplied. zlib may
                         // leave `msg` null, in which case the text comes from the return code.
                         default:
                             throw MpqError::decompress(std::string("zlib: ") + (zs.msg != nullptr ? zs.msg : zError(rc)));
                         }
                     });
}

const char* bzip2_description(int rc) {
    switch (rc) {
    case BZ_DATA_ERROR: return "data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "bad magic number";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "parameter error";
    case BZ_CONFIG_ERROR: return "library misconfigured";
    case BZ_SEQUENCE_ERROR: return "sequence error";
    default: return "unexpected error";
    }
}

// Built like `inflate_zlib`, with one difference: bzip2 reports BZ_OK both when it wants room and
// when it wants input. The callback therefore never answers Starved, and `run_decompressor` tells
// the cases apart by the remaining counts.
void inflate_bzip2(std::span<const std::uint8_t> in, std::uint64_t max_output, std::vector<std::uint8_t>& out) {
    bz_stream bz{};
    if (const int rc = BZ2_bzDecompressInit(&bz, 0, 0); rc != BZ_OK) {
        throw MpqError::decompress(std::string("bzip2: ") + bzip2_description(rc));
    }
    struct Guard {
        bz_stream* s;
        ~Guard() { BZ2_bzDecompressEnd(s); }
    } guard{&bz};

    run_decompressor("bzip2", in, max_output, out,
                     [&bz](const std::uint8_t* next_in, unsigned& avail_in, std::uint8_t* next_out, unsigned& avail_out) {
                         bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_in));
                         bz.avail_in = avail_in;
                         bz.next_out = reinterpret_cast<char*>(next_out);
                         bz.avail_out = avail_out;
                         const int rc = BZ2_bzDecompress(&bz);
                         avail_in = bz.avail_in;
                         avail_out = bz.avail_out;
                         if (rc == BZ_STREAM_END) return Step::End;
                         if (rc != BZ_OK) throw MpqError::decompress(std::string("bzip2: ") + bzip2_description(rc));
                         return Step::Again;
                     });
}

/// Refuses a compressed file whose declared size lies beyond the bounds before any of it is
/// decompressed. A file declaring no more than it stores cannot expand past either bound.
void check_declared_size(const BlockEntry& block) {
    // Widened so that the sizes are compared, and the stored size multiplied by the expansion
    // factor, in 64 bits. The ratio applies only above the allowance, so a small file that
    // compresses extremely well is not refused for it.
    const std::uint64_t size = block.file_size;
    if (size <= block.compressed_size) return;
    if (size > kMaxFileSize) {
        throw MpqError::unsupported("declared size " + std::to_string(size) + " is above the " +
                                    std::to_string(kMaxFileSize) + "-byte limit");
    }
    if (size > kExpansionAllowance && size > std::uint64_t{block.compressed_size} * kMaxExpansion) {
        throw MpqError::invalid_archive("declared size " + std::to_string(size) + " is more than " +
                                        std::to_string(kMaxExpansion) + " times the " +
                                        std::to_string(block.compressed_size) + " compressed bytes");
    }
}

}  // namespace

const std::array<std::uint32_t, 1280>& crypt_table() noexcept { return kCryptTable; }

// Hashes the name as if ASCII letters were upper case, so "a" and "A" give the same value; other
// bytes, path separators included, are taken as they are. `type` selects the table row, which is
// how one name yields independent hashes. An empty name returns the initial `seed1`.
std::uint32_t hash_string(std::string_view name, HashType type) noexcept {
    std::uint32_t seed1 = 0x7FED7FED;
    std::uint32_t seed2 = 0xEEEEEEEE;
    const std::uint32_t row = 256 * static_cast<std::uint32_t>(type);
    for (const char c : name) {
        // Going through unsigned char keeps bytes above 0x7F in 128 to 255; a sign-extended char
        // would index outside the row.
        std::uint32_t ch = static_cast<unsigned char>(c);
        if (ch >= 'a' && ch <= 'z') {
            ch -= 'a' - 'A';
        }
        seed1 = kCryptTable[row + ch] ^ (seed1 + seed2);
        seed2 = ch + seed1 + seed2 + (seed2 << 5) + 3;
    }
    return seed1;
}

// Decrypts little-endian words in place. `seed2` takes in each decrypted word, so a word can be
// recovered only after all those before it. One to three bytes at the end that do not fill a word
// are left as they are.
void decrypt_table(std::span<std::uint8_t> bytes, std::uint32_t key) noexcept {
    std::uint32_t seed2 = 0xEEEEEEEE;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint8_t* p = bytes.data() + i;
        // 0x400 is the start of the table's fifth row; with the key's low byte added, the index
        // runs from 1024 to 1279, the last entry.
        seed2 += kCryptTable[0x400 + (key & 0xFF)];
        const std::uint32_t plain = load_u32(p) ^ (key + seed2);
        // Both halves use the key that decrypted the current word, so this must follow the
        // computation of `plain`.
        key = ((~key << 21) + 0x11111111) | (key >> 11);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
        p[0] = static_cast<std::uint8_t>(plain);
        p[1] = static_cast<std::uint8_t>(plain >> 8);
        p[2] = static_cast<std::uint8_t>(plain >> 16);
        p[3] = static_cast<std::uint8_t>(plain >> 24);
    }
}

// The first byte of a piece names its compression and the rest is the stream; an empty piece adds
// nothing. The byte is matched as a whole, so a mask combining several methods is refused. The
// stored case does not consult `max_output`, but both calls in `read_block` pass only pieces
// shorter than that limit.
void decompress_sector(std::span<const std::uint8_t> piece, std::uint64_t max_output,
                       std::vector<std::uint8_t>& out) {
    if (piece.empty()) {
        return;
    }
    switch (piece[0]) {
    case kMaskStored:
        // The mask byte stays: the piece is passed through whole.
        out.insert(out.end(), piece.begin(), piece.end());
        return;
    case kMaskZlib: inflate_zlib(piece.subspan(1), max_output, out); return;
    case kMaskBzip2: inflate_bzip2(piece.subspan(1), max_output, out); return;
    default: throw MpqError::unsupported("compression type " + std::to_string(piece[0]));
    }
}

namespace {

Archive open_archive_bytes(SharedBytes shared) {
    // A named vector lets `bytes` refer to the shared data directly; a temporary in the
    // conditional below would copy the whole archive. A null pointer is thereby treated as an
    // empty file and rejected as too small.
    static const std::vector<std::uint8_t> kNoBytes;
    const std::vector<std::uint8_t>& bytes = shared ? *shared : kNoBytes;
    if (bytes.size() < 4) {
        throw MpqError::invalid_archive("file too small");
    }
    Archive archive;
    const std::uint32_t magic = load_u32(bytes.data());
    if (magic == kArchiveMagic) {
        archive.header = parse_archive_header(bytes, 0);
    } else if (magic == kUserDataMagic) {
        if (bytes.size() < kUserDataHeaderSize) {
            throw MpqError::invalid_archive("truncated user-data header");
        }
        const std::uint32_t user_data_size = load_u32(bytes.data() + 4);
        const std::uint32_t header_offset = load_u32(bytes.data() + 8);
        const std::uint32_t content_size = load_u32(bytes.data() + 12);
        // Together the two conditions keep the content inside the file: it fits in the declared
        // user data, which fits behind its 16-byte header.
        if (content_size > user_data_size ||
            std::uint64_t{user_data_size} + kUserDataHeaderSize > bytes.size()) {
            throw MpqError::invalid_archive("user data out of bounds");
        }
        // `header_offset` counts from the start of the file, while table and block offsets count
        // from the archive header. With the header at 1024, a hash table position of 500 means
        // byte 1524 of the file.
        archive.header = parse_archive_header(bytes, header_offset);
        const auto first = bytes.begin() + kUserDataHeaderSize;
        archive.user_data.emplace(first, first + content_size);
    } else {
        throw MpqError::invalid_archive("bad magic");
    }

    const ArchiveHeader& h = archive.header;
    archive.hash_entries = read_table<HashEntry>(bytes, std::uint64_t{h.archive_offset} + h.hash_table_pos,
                                                 h.hash_table_entries, kHashTableKey,
                                                 "hash table out of bounds", parse_hash_entry);
    archive.block_entries = read_table<BlockEntry>(bytes, std::uint64_t{h.archive_offset} + h.block_table_pos,
                                                   h.block_table_entries, kBlockTableKey,
                                                   "block table out of bounds", parse_block_entry);
    archive.data = std::move(shared);
    return archive;
}

/// The contents of an existing, unencrypted block from its stored bytes.
std::vector<std::uint8_t> read_block(std::span<const std::uint8_t> stored, const BlockEntry& block,
                                     std::uint16_t sector_shift) {
    const bool compressed = (block.flags & block_flag::kCompressed) != 0;
    if (compressed) check_declared_size(block);

    std::vector<std::uint8_t> out;
    if ((block.flags & block_flag::kSingleUnit) != 0) {
        // A unit stored at its full size or larger did not shrink, so it is copied without looking
        // for a compression byte, even when flagged as compressed.
        if (compressed && block.compressed_size < block.file_size) {
            out.reserve(static_cast<std::size_t>(initial_grant(stored.size(), block.file_size)));
            decompress_sector(stored, block.file_size, out);
        } else {
            out.assign(stored.begin(), stored.end());
        }
        return out;
    }

    if (sector_shift > kMaxSectorShift) {
        throw MpqError::unsupported("sector size shift " + std::to_string(sector_shift));
    }
    const std::uint64_t sector_size = std::uint64_t{512} << sector_shift;
    // Rounds up: 10,000 bytes with shift 3 (4,096-byte sectors) make 3 sectors. The sum fits in 64
    // bits because the shift limit caps a sector at 2^63 bytes.
    const std::uint64_t sectors = (std::uint64_t{block.file_size} + sector_size - 1) / sector_size;
    // Sector k runs from offset k to offset k + 1, so n sectors need n + 1 offsets, and the
    // checksum flag adds one more. The 3 sectors above need 16 bytes of table, or 20 with that
    // flag; the check below makes the loop's offset reads stay inside `stored`.
    const std::uint64_t entries = sectors + 1 + ((block.flags & block_flag::kSectorCrc) != 0 ? 1 : 0);
    if (entries * 4 > block.compressed_size) {
        throw MpqError::invalid_archive("sector offset table truncated");
    }
    // Room for the declared size only in proportion to the stored bytes: a small file that
    // declares a large size (or a huge sector) grows its output as pieces really arrive.
    out.reserve(static_cast<std::size_t>(initial_grant(stored.size(), block.file_size)));
    std::uint64_t remaining = block.file_size;
    for (std::uint64_t k = 0; k < sectors; ++k) {
        const std::uint32_t raw_start = load_u32(stored.data() + k * 4);
        const std::uint32_t raw_end = load_u32(stored.data() + (k + 1) * 4);
        // Offsets count from the start of the block and are clamped to its stored size. With 100
        // stored bytes, a sector from 150 to 120 becomes an empty piece at 100, whereas an end
        // below 100 is an error. Past that check `piece_end` is not below `piece_start`, so the
        // subtraction cannot wrap.
        const std::uint32_t piece_start = std::min(raw_start, block.compressed_size);
        const std::uint32_t piece_end = std::min(raw_end, block.compressed_size);
        if (raw_end < piece_start) {
            throw MpqError::invalid_archive("sector " + std::to_string(k) + " ends before it starts");
        }
        const auto piece = stored.subspan(piece_start, piece_end - piece_start);
        // The last sector holds only what is left: 10,000 bytes split into 4,096, 4,096 and 1,808.
        // A piece at least this long is taken as uncompressed.
        const std::uint64_t expected = std::min(sector_size, remaining);
        const std::size_t before = out.size();
        if (compressed && piece.size() < expected) {
            decompress_sector(piece, expected, out);
        } else {
            out.insert(out.end(), piece.begin(), piece.end());
        }
        const std::uint64_t appended = out.size() - before;
        // A piece copied as it stands may be longer than expected, so the count stops at zero
        // instead of wrapping.
        remaining = appended >= remaining ? 0 : remaining - appended;
    }
    return out;
}

}  // namespace

Archive open_archive(SharedBytes bytes) {
    // Taken before the move, which leaves `bytes` null by the time the handler needs the size for
    // its message.
    const std::size_t size = bytes ? bytes->size() : 0;
    try {
        return open_archive_bytes(std::move(bytes));
    } catch (const std::bad_alloc&) {
        throw MpqError::unsupported("archive of " + std::to_string(size) + " bytes does not fit in memory");
    }
}

// Moves the vector into shared ownership without copying its contents, then opens it like any
// other shared buffer.
Archive open_archive(std::vector<std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    SharedBytes shared;
    try {
        shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    } catch (const std::bad_alloc&) {
        throw MpqError::unsupported("archive of " + std::to_string(size) + " bytes does not fit in memory");
    }
    return open_archive(std::move(shared));
}

// Returns nullopt when the name is unknown, the block is not marked as existing, holds no bytes,
// reaches past the data or is encrypted. A broken block index or a failed decompression throws
// instead. The first hash entry matching both hashes wins; its other fields are not compared.
std::optional<std::vector<std::uint8_t>> read_file(const Archive& archive, std::string_view name) {
    const std::uint32_t name1 = hash_string(name, HashType::Name1);
    const std::uint32_t name2 = hash_string(name, HashType::Name2);
    const auto entry = std::find_if(archive.hash_entries.begin(), archive.hash_entries.end(),
                                    [&](const HashEntry& e) { return e.name1 == name1 && e.name2 == name2; });
    if (entry == archive.hash_entries.end()) {
        return std::nullopt;
    }
    if (entry->block_index >= archive.block_entries.size()) {
        throw MpqError::invalid_archive("block index " + std::to_string(entry->block_index) + " out of range");
    }
    const BlockEntry& block = archive.block_entries[entry->block_index];
    if ((block.flags & block_flag::kExists) == 0 || block.compressed_size == 0) {
        return std::nullopt;
    }
    const std::uint64_t start = std::uint64_t{archive.header.archive_offset} + block.offset;
    // The null test must stay first, since the size is read through the same pointer. Passing the
    // range test is what allows `read_block` to rely on having exactly `compressed_size` stored
    // bytes.
    if (!archive.data || start + block.compressed_size > archive.data->size() || (block.flags & block_flag::kEncrypted) != 0) {
        return std::nullopt;
    }
    try {
        return read_block(std::span(archive.data->data() + start, block.compressed_size), block,
                          archive.header.sector_shift);
    } catch (const std::bad_alloc&) {
        throw MpqError::unsupported(std::string(name) + " (" + std::to_string(block.file_size) +
                                    " bytes) does not fit in memory");
    }
}

}  // namespace qirn_replay
