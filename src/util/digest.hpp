#pragma once
/// MD5 and SHA-256 digests of byte strings, raw and as lower-case hexadecimal text. SHA-256 names
/// replay files and lobbies; MD5 feeds the match fingerprint.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::util {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Md5Digest md5(std::span<const std::uint8_t> bytes);
[[nodiscard]] Md5Digest md5(std::string_view bytes);
[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

/// Lower-case hexadecimal text of any byte string (two digits per byte).
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

/// md5 / sha256 written as 32 / 64 lower-case hexadecimal digits.
[[nodiscard]] std::string md5_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string md5_hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// Incremental SHA-256 for inputs read in chunks (a replay file streamed from disk). Feed it with
/// update(), then call finish() once; the hasher cannot be reused after finish().
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    Sha256Hasher(Sha256Hasher&&) = delete;
    Sha256Hasher& operator=(Sha256Hasher&&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    [[nodiscard]] Sha256Digest finish();
    [[nodiscard]] std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
    bool finished_ = false;
};

}  // namespace tarvix_uploader_lib::util
