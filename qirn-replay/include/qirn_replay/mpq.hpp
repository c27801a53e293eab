#pragma once
/// Read-only access to MPQ archives held whole in memory: the game's replay and save files are
/// such archives, preceded by a user-data header that carries the serialized replay header.
///
///     qirn_replay::Archive archive = qirn_replay::open_archive(std::move(bytes));
///     if (auto details = qirn_replay::read_file(archive, "replay.details")) { ... }
///
/// Failures throw `MpqError`. Opening is all or nothing; an `Archive` never changes afterwards.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qirn_replay/error.hpp"

namespace qirn_replay {

/// The fields of the 32-byte archive header the reader uses.
struct ArchiveHeader {
    std::uint32_t hash_table_pos = 0;
    std::uint32_t block_table_pos = 0;
    std::uint32_t hash_table_entries = 0;
    std::uint32_t block_table_entries = 0;
    /// File offset of the archive header; every table and block position is relative to it.
    std::uint32_t archive_offset = 0;
    std::uint16_t sector_shift = 0;
};

/// One decrypted hash-table entry: the two name hashes of a file and its block index.
struct HashEntry {
    std::uint32_t name1 = 0;
    std::uint32_t name2 = 0;
    std::uint16_t locale = 0;
    std::uint16_t platform = 0;
    std::uint32_t block_index = 0;
};

/// One decrypted block-table entry: where a file's data lies, its sizes and its flags.
struct BlockEntry {
    std::uint32_t offset = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t file_size = 0;
    std::uint32_t flags = 0;
};

/// Block flags the reader consults.
namespace block_flag {
inline constexpr std::uint32_t kImploded = 0x00000100;
inline constexpr std::uint32_t kCompressed = 0x00000200;
inline constexpr std::uint32_t kEncrypted = 0x00010000;
inline constexpr std::uint32_t kSingleUnit = 0x01000000;
inline constexpr std::uint32_t kSectorCrc = 0x04000000;
inline constexpr std::uint32_t kExists = 0x80000000;
}  // namespace block_flag

/// A whole file's bytes, read-only and shared: the archive reads them where they lie, so whoever
/// read the file (an uploader that also sends it) keeps one buffer instead of a copy per reader.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// An opened archive: the whole file plus its decrypted tables. Owned by whoever opened it
/// (replay access, the save-file and lobby readers); move-only so the file is never copied by
/// accident.
struct Archive {
    SharedBytes data;
    std::vector<HashEntry> hash_entries;
    std::vector<BlockEntry> block_entries;
    /// The user-data content; absent when the file begins with the archive header.
    std::optional<std::vector<std::uint8_t>> user_data;
    ArchiveHeader header;

    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    Archive(Archive&&) noexcept = default;
    Archive& operator=(Archive&&) noexcept = default;
    ~Archive() = default;
};

/// Bounds on the size a compressed file may declare, checked before anything is decompressed, so
/// that a small hostile archive cannot make a reader spend seconds and gigabytes on one file. The
/// largest section of a real replay is a few MiB and compresses less than 30 to 1.
///
/// No compressed file may declare more than this.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{128} << 20;
/// Nor more than this many times its stored size: deflate cannot expand further (258 bytes from
/// 2 bits at most), and bzip2 does so only for degenerate runs of one byte...
inline constexpr std::uint64_t kMaxExpansion = 1032;
/// ...unless it declares no more than this, which costs nothing worth refusing.
inline constexpr std::uint64_t kExpansionAllowance = std::uint64_t{1} << 20;

/// Opens an archive from the whole file's bytes, taking ownership of them (or a share of them).
/// Running out of memory is an `MpqError` like any other failure; a null share is "file too small".
[[nodiscard]] Archive open_archive(std::vector<std::uint8_t> bytes);
[[nodiscard]] Archive open_archive(SharedBytes bytes);

/// The contents of the named file, or nullopt when no entry matches the name or the file does
/// not exist, is empty, is encrypted or lies past the end of the data. Names compare with ASCII
/// letters folded to capitals; '/' and '\' are different characters. A compressed file that
/// declares more than the bounds above fails before it is decompressed; running out of memory
/// fails too: both as an `MpqError`.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file(const Archive& archive,
                                                                 std::string_view name);

// The format's published algorithms, for callers that build or check archives (the tests do).

/// Which of the format's name hashes `hash_string` computes.
enum class HashType : std::uint32_t { TableIndex = 0, Name1 = 1, Name2 = 2, FileKey = 3 };

inline constexpr std::uint32_t kHashTableKey = 0xC3AF3770;   // FileKey hash of "(hash table)"
inline constexpr std::uint32_t kBlockTableKey = 0xEC83B3A3;  // FileKey hash of "(block table)"

/// The format's 1280-word crypt table.
[[nodiscard]] const std::array<std::uint32_t, 1280>& crypt_table() noexcept;
/// The format's name hash of `name`.
[[nodiscard]] std::uint32_t hash_string(std::string_view name, HashType type) noexcept;
/// Decrypts a table in place (whole 32-bit little-endian words; a trailing partial word is left).
void decrypt_table(std::span<std::uint8_t> bytes, std::uint32_t key) noexcept;
/// Decompresses one piece whose first byte is the compression mask, appending at most
/// `max_output` bytes to `out`; more output than that is an error, and so is running out of
/// memory.
void decompress_sector(std::span<const std::uint8_t> piece, std::uint64_t max_output,
                       std::vector<std::uint8_t>& out);

}  // namespace qirn_replay
