#pragma once
/// A small MPQ archive writer for the tests and the fuzz seeds: single-unit and sectored files,
/// stored raw or compressed with zlib or bzip2, with or without sector checksums, with encrypted
/// hash and block tables, and with every field overridable so that damaged archives can be built.

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qirn_replay/mpq.hpp"

namespace qirn_replay::testing {

using Bytes = std::vector<std::uint8_t>;

enum class Packing { SingleUnit, Sectored };
enum class Codec { None, Zlib, Bzip2 };

/// One file of a test archive, built fluently: `file("a", bytes).sectored().zlib()`.
struct TestFile {
    std::string name;
    Bytes content;
    Packing packing = Packing::SingleUnit;
    Codec codec = Codec::None;
    bool sector_crc = false;
    bool exists = true;
    std::uint32_t extra_flags = 0;
    /// Written verbatim as the file's data in place of the encoded content.
    std::optional<Bytes> stored;
    /// Declared file size in place of the content's size.
    std::optional<std::uint32_t> file_size;
    /// The hash entry's block index in place of the file's own.
    std::optional<std::uint32_t> block_index;
    std::uint16_t locale = 0;

    TestFile sectored() && { packing = Packing::Sectored; return std::move(*this); }
    TestFile zlib() && { codec = Codec::Zlib; return std::move(*this); }
    TestFile bzip2() && { codec = Codec::Bzip2; return std::move(*this); }
    TestFile with_crc() && { sector_crc = true; return std::move(*this); }
    TestFile deleted() && { exists = false; return std::move(*this); }
    TestFile flagged(std::uint32_t flags) && { extra_flags |= flags; return std::move(*this); }
    TestFile stored_as(Bytes data) && { stored = std::move(data); return std::move(*this); }
    TestFile declaring(std::uint32_t size) && { file_size = size; return std::move(*this); }
    TestFile at_block(std::uint32_t index) && { block_index = index; return std::move(*this); }
    TestFile in_locale(std::uint16_t l) && { locale = l; return std::move(*this); }
};

inline TestFile file(std::string name, Bytes content = {}) {
    TestFile f;
    f.name = std::move(name);
    f.content = std::move(content);
    return f;
}

/// A whole test archive.
struct TestArchive {
    std::optional<Bytes> user_data;
    std::uint16_t format_version = 1;
    std::uint16_t sector_shift = 0;  // 512-byte sectors keep the fixtures small
    std::uint32_t hash_table_entries = 0;  // 0: room for every file plus a few empty entries
    std::vector<TestFile> files;
};

/// An archive of the given files with the default settings.
inline TestArchive archive_of(std::vector<TestFile> files, std::uint16_t sector_shift = 0) {
    TestArchive a;
    a.files = std::move(files);
    a.sector_shift = sector_shift;
    return a;
}

inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline Bytes zlib_compress(const Bytes& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(size);
    return out;
}

inline Bytes bzip2_compress(const Bytes& in) {
    auto size = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    Bytes out(size);
    Bytes copy = in;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(copy.data()),
                                 static_cast<unsigned>(copy.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    }
    out.resize(size);
    return out;
}

/// A bzip2 stream of `blocks` × `block_zeros` zero bytes that stays tiny: one block of zeros is
/// compressed once and repeated bit for bit, and the stream's combined checksum recomputed. With
/// 16 MiB blocks, 64 of them make 1 GiB out of about 2 KB: the payload of a hostile archive.
inline Bytes bzip2_of_zeros(std::size_t block_zeros, std::size_t blocks) {
    // One block at the strongest level: its run-length stage stores 255 zeros in 5 bytes, so up
    // to about 45 MB of zeros fit one block.
    const Bytes one = bzip2_compress(Bytes(block_zeros, 0));
    auto bit = [&one](std::size_t i) { return (one[i / 8] >> (7 - i % 8)) & 1U; };
    auto bits_at = [&](std::size_t at, unsigned n) {
        std::uint64_t v = 0;
        for (unsigned k = 0; k < n; ++k) v = v << 1 | bit(at + k);
        return v;
    };
    // The stream: "BZh9", blocks (each led by a 48-bit magic and its 32-bit checksum), then the
    // end-of-stream magic, the combined checksum and padding to a whole byte.
    constexpr std::uint64_t kEndMagic = 0x177245385090;
    std::size_t end = 0;
    for (std::size_t pad = 0; pad < 8 && end == 0; ++pad) {
        const std::size_t at = one.size() * 8 - pad - 80;
        if (bits_at(at, 48) == kEndMagic) end = at;
    }
    if (end == 0 || bits_at(32, 48) != 0x314159265359) throw std::runtime_error("not a one-block bzip2 stream");
    const auto block_crc = static_cast<std::uint32_t>(bits_at(80, 32));

    Bytes out(one.begin(), one.begin() + 4);
    std::size_t used = 32;
    auto put = [&](std::uint64_t v, unsigned n) {
        for (unsigned k = n; k-- > 0;) {
            if (used % 8 == 0) out.push_back(0);
            out.back() = static_cast<std::uint8_t>(out.back() | ((v >> k) & 1U) << (7 - used % 8));
            ++used;
        }
    };
    std::uint32_t combined = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 32; i < end; ++i) put(bit(i), 1);
        combined = ((combined << 1) | (combined >> 31)) ^ block_crc;
    }
    put(kEndMagic, 48);
    put(combined, 32);
    return out;
}

/// A compressed piece of about 2 KB that expands to 1 GiB of zeros: the bzip2 mask byte and
/// `bzip2_of_zeros`. Built once (it takes a fraction of a second).
inline const Bytes& gibibyte_bomb_piece() {
    static const Bytes piece = [] {
        Bytes out = {0x10};
        const Bytes stream = bzip2_of_zeros(std::size_t{16} << 20, 64);
        out.insert(out.end(), stream.begin(), stream.end());
        return out;
    }();
    return piece;
}

/// The compression mask byte followed by the compressed piece.
inline Bytes compress_piece(const Bytes& in, Codec codec) {
    Bytes out;
    if (codec == Codec::Zlib) {
        out.push_back(0x02);
        const Bytes z = zlib_compress(in);
        out.insert(out.end(), z.begin(), z.end());
    } else {
        out.push_back(0x10);
        const Bytes z = bzip2_compress(in);
        out.insert(out.end(), z.begin(), z.end());
    }
    return out;
}

/// The inverse of the reader's table decryption.
inline void encrypt_table(Bytes& bytes, std::uint32_t key) {
    const auto& table = crypt_table();
    std::uint32_t seed2 = 0xEEEEEEEE;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        seed2 += table[0x400 + (key & 0xFF)];
        const std::uint32_t plain = static_cast<std::uint32_t>(bytes[i]) | bytes[i + 1] << 8 |
                                    bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
        const std::uint32_t cipher = plain ^ (key + seed2);
        key = ((~key << 21) + 0x11111111) | (key >> 11);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
        put_u32(bytes, i, cipher);
    }
}

/// A file's data as the archive stores it, and the flags that describe it.
inline Bytes encode_file(const TestFile& f, std::uint16_t sector_shift, std::uint32_t& flags) {
    flags = (f.exists ? block_flag::kExists : 0) | f.extra_flags;
    if (f.codec != Codec::None) flags |= block_flag::kCompressed;
    if (f.packing == Packing::SingleUnit) flags |= block_flag::kSingleUnit;
    if (f.sector_crc) flags |= block_flag::kSectorCrc;
    if (f.stored) return *f.stored;
    if (f.packing == Packing::SingleUnit) {
        if (f.codec == Codec::None) return f.content;
        Bytes piece = compress_piece(f.content, f.codec);
        return piece.size() < f.content.size() ? piece : f.content;
    }
    // Shifts past what 64 bits hold (which the reader rejects) give one sector for the file.
    const std::size_t sector = sector_shift > 54 ? SIZE_MAX : std::size_t{512} << sector_shift;
    const std::size_t sectors = f.content.empty() ? 0 : (f.content.size() - 1) / sector + 1;
    const std::size_t entries = sectors + 1 + (f.sector_crc ? 1 : 0);
    Bytes table(entries * 4);
    Bytes body;
    for (std::size_t k = 0; k < sectors; ++k) {
        put_u32(table, k * 4, static_cast<std::uint32_t>(table.size() + body.size()));
        const Bytes raw(f.content.begin() + static_cast<std::ptrdiff_t>(k * sector),
                        f.content.begin() + static_cast<std::ptrdiff_t>(std::min(f.content.size() - k * sector, sector) + k * sector));
        Bytes piece = f.codec == Codec::None ? raw : compress_piece(raw, f.codec);
        if (piece.size() >= raw.size()) piece = raw;
        body.insert(body.end(), piece.begin(), piece.end());
    }
    put_u32(table, sectors * 4, static_cast<std::uint32_t>(table.size() + body.size()));
    if (f.sector_crc) {
        body.insert(body.end(), sectors * 4, 0xCC);  // checksums the reader must not return
        put_u32(table, (sectors + 1) * 4, static_cast<std::uint32_t>(table.size() + body.size()));
    }
    table.insert(table.end(), body.begin(), body.end());
    return table;
}

/// Builds the archive: user-data header (when set), archive header, file data, hash table,
/// block table.
inline Bytes write_archive(const TestArchive& a) {
    Bytes out;
    std::uint32_t archive_offset = 0;
    if (a.user_data) {
        const auto size = static_cast<std::uint32_t>(a.user_data->size());
        put_u32(out, 0, 0x1B51504D);
        put_u32(out, 4, size);
        archive_offset = (16 + size + 15) / 16 * 16;
        put_u32(out, 8, archive_offset);
        put_u32(out, 12, size);
        out.insert(out.end(), a.user_data->begin(), a.user_data->end());
        out.resize(archive_offset);
    }
    const std::size_t h = out.size();
    out.resize(h + 32);
    put_u32(out, h, 0x1A51504D);
    put_u32(out, h + 4, 32);
    put_u16(out, h + 12, a.format_version);
    put_u16(out, h + 14, a.sector_shift);

    Bytes blocks;
    const auto n = static_cast<std::uint32_t>(a.files.size());
    const std::uint32_t hash_count = a.hash_table_entries != 0 ? a.hash_table_entries : n + 4;
    Bytes hashes(std::size_t{hash_count} * 16, 0xFF);
    for (std::uint32_t i = 0; i < n; ++i) {
        const TestFile& f = a.files[i];
        std::uint32_t flags = 0;
        const Bytes data = encode_file(f, a.sector_shift, flags);
        const auto offset = static_cast<std::uint32_t>(out.size() - archive_offset);
        out.insert(out.end(), data.begin(), data.end());
        const std::size_t b = blocks.size();
        put_u32(blocks, b, offset);
        put_u32(blocks, b + 4, static_cast<std::uint32_t>(data.size()));
        put_u32(blocks, b + 8, f.file_size.value_or(static_cast<std::uint32_t>(f.content.size())));
        put_u32(blocks, b + 12, flags);
        if (i < hash_count) {
            put_u32(hashes, i * 16, hash_string(f.name, HashType::Name1));
            put_u32(hashes, i * 16 + 4, hash_string(f.name, HashType::Name2));
            put_u16(hashes, i * 16 + 8, f.locale);
            put_u16(hashes, i * 16 + 10, 0);
            put_u32(hashes, i * 16 + 12, f.block_index.value_or(i));
        }
    }
    encrypt_table(hashes, kHashTableKey);
    encrypt_table(blocks, kBlockTableKey);
    put_u32(out, h + 16, static_cast<std::uint32_t>(out.size() - archive_offset));
    out.insert(out.end(), hashes.begin(), hashes.end());
    put_u32(out, h + 20, static_cast<std::uint32_t>(out.size() - archive_offset));
    out.insert(out.end(), blocks.begin(), blocks.end());
    put_u32(out, h + 8, static_cast<std::uint32_t>(out.size() - archive_offset));
    put_u32(out, h + 24, hash_count);
    put_u32(out, h + 28, n);
    return out;
}

/// Deterministic bytes that compress well but not trivially.
inline Bytes sample_bytes(std::size_t n, std::uint32_t seed = 1) {
    Bytes out(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        out[i] = static_cast<std::uint8_t>("abcdefgh"[(x >> 16) & 7]);
    }
    return out;
}

}  // namespace qirn_replay::testing
