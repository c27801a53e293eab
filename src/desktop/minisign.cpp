/*
 * Parses the key and signature texts into fixed-size structs, then checks data against them. Both
 * decoders split the text into lines, check the comment prefixes and decode each base64 line to an
 * exact length, which keeps the fixed offsets they slice at in bounds. Verification compares key
 * ids, then checks the signature over the data or its digest, then the global signature that binds
 * the trusted comment. Malformed input and mismatches come back as a Failure, while a libsodium
 * that cannot start throws.
 */
#include "desktop/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "desktop/base64.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
    // sodium_init is safe to call from several threads and more than once.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

/// The lines of a text split at "\n", a trailing "\r" removed from each, as Rust's lines() does.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, and empty text gives no
    // lines. The views point into the caller's text and must not outlive it.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// The bytes of one base64 line, which must hold exactly `size` of them.
Result<std::string> decode_line(std::string_view line, std::size_t size) {
    auto bytes = base64_decode(trim(line));
    if (!bytes || bytes.value().size() != size) return Failure{std::string(kMinisignInvalidEncoding)};
    return std::move(bytes).value();
}

// `bytes` must hold at least N bytes, since memcpy checks nothing; callers pass slices of lines
// whose length decode_line has fixed.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return Failure{std::string(kMinisignInvalidEncoding)};
    // 42 bytes: the algorithm at 0-1, the key id at 2-9, the key at 10-41.
    auto bin = decode_line(lines[1], 2 + 8 + 32);
    if (!bin) return Failure{bin.error()};
    const std::string_view b = bin.value();
    if (b.substr(0, 2) != "Ed") return Failure{std::string(kMinisignUnexpectedAlgorithm)};
    MinisignPublicKey key;
    copy_into(key.key_id, b.substr(2, 8));
    copy_into(key.key, b.substr(10, 32));
    return key;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // Lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
        return Failure{std::string(kMinisignInvalidEncoding)};
    }
    auto bin = decode_line(lines[1], 2 + 8 + 64);
    if (!bin) return Failure{bin.error()};
    auto global = decode_line(lines[3], 64);
    if (!global) return Failure{global.error()};
    const std::string_view b = bin.value();
    MinisignSignature sig;
    if (b.substr(0, 2) == "ED") {
        sig.prehashed = true;
    } else if (b.substr(0, 2) == "Ed") {
        sig.prehashed = false;
    } else {
        return Failure{std::string(kMinisignUnsupportedAlgorithm)};
    }
    copy_into(sig.key_id, b.substr(2, 8));
    copy_into(sig.signature, b.substr(10, 64));
    // Kept untrimmed, because the global signature covers these exact bytes and dropping a space
    // would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(sig.global_signature, global.value());
    return sig;
}

Result<Done> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
    ensure_sodium();
    if (key.key_id != signature.key_id) return Failure{std::string(kMinisignUnexpectedKeyId)};

    // Declared outside the branch because message may point into it until the signature check.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    unsigned long long message_len = data.size();
    if (signature.prehashed) {
        static_assert(crypto_generichash_BYTES_MAX == 64, "minisign digests with BLAKE2b-512");
        // The null key of length 0 selects the unkeyed hash.
        crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
        message = digest.data();
        message_len = digest.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_len, key.key.data()) != 0) {
        return Failure{std::string(kMinisignInvalidSignature)};
    }
    // The 64 raw signature bytes with the comment text directly after, without its prefix: a
    // 20-byte comment makes 84 bytes.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return Failure{std::string(kMinisignInvalidSignature)};
    }
    return Done{};
}

}  // namespace tarvix_uploader_lib::desktop
