#pragma once
/// Random values from the operating system's generator: version-4 UUIDs (ledger row ids, upload
/// ids, the rescan jitter) and random 64-bit integers.

#include <array>
#include <cstdint>
#include <string>

namespace tarvix_uploader_lib::util {

/// One UUID as its 16 bytes in text order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// Hyphenated lower-case text: xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx.
    [[nodiscard]] std::string to_string() const;
    /// The 128-bit value, the bytes read big-endian (the first text digit is the most significant).
    [[nodiscard]] unsigned __int128 value() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

/// A fresh random version-4 (variant 1) UUID.
[[nodiscard]] Uuid uuid_v4();

/// Shorthand for uuid_v4().to_string().
[[nodiscard]] std::string uuid_v4_string();

/// A uniformly random 64-bit value.
[[nodiscard]] std::uint64_t random_u64();

/// Fills `size` bytes at `out` from the operating system's generator; aborts the program when the
/// generator is unavailable (no safe way to go on without randomness).
void fill_random(void* out, std::size_t size);

}  // namespace tarvix_uploader_lib::util
