#pragma once
/// Ed25519 signatures in the minisign file format, checked with libsodium. The updater keeps a
/// downloaded release only when its signature verifies against the configured public key.
///
/// A public-key file is two lines: an untrusted comment and the base64 of "Ed", the 8-byte key id
/// and the 32-byte key. A signature file is four: an untrusted comment, the base64 of the
/// algorithm ("Ed": the file itself was signed; "ED": its BLAKE2b-512 digest was), the key id and
/// the 64-byte signature, then "trusted comment: " with a text, and the base64 of the global
/// signature over the signature and that text, so the trusted comment cannot be altered either.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarvix_uploader_lib::desktop {

using MinisignKeyId = std::array<std::uint8_t, 8>;

/// A decoded public key.
struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

/// A decoded signature file.
struct MinisignSignature {
    /// "ED": the signature covers the BLAKE2b-512 digest of the data; "Ed": the data itself.
    bool prehashed = true;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    /// The trusted comment's text, after "trusted comment: ".
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::string_view kMinisignInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kMinisignInvalidSignature = "The signature verification failed";
inline constexpr std::string_view kMinisignUnexpectedKeyId =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kMinisignUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kMinisignUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

/// Reads a public-key file's text (the comment line, then the key line). A key of another
/// algorithm than "Ed" is "Unexpected signature algorithm"; anything malformed is "Invalid
/// encoding in minisign data".
[[nodiscard]] Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file_text);

/// Reads a signature file's text. An algorithm other than "Ed" and "ED" is "This signature
/// algorithm is not supported by this implementation"; anything malformed is "Invalid encoding in
/// minisign data".
[[nodiscard]] Result<MinisignSignature> decode_minisign_signature(std::string_view file_text);

/// Checks `data` against the signature: the key ids must match ("The signature was created with
/// a different key than the one provided"), then the signature over the data (or its digest) and
/// the global signature over signature and trusted comment must both verify ("The signature
/// verification failed").
[[nodiscard]] Result<Done> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::string_view data);

}  // namespace tarvix_uploader_lib::desktop
