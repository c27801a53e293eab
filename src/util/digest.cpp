/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface, either in one call or piece by
 * piece with Sha256Hasher. The text overloads view their characters as bytes and share the byte
 * versions, and the hex forms encode the finished digest. OpenSSL failures surface as
 * std::runtime_error, while using a hasher after it has finished is a std::logic_error.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarvix_uploader_lib::util {

namespace {

struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr new_context(const EVP_MD* md) {
    // Ownership is taken before initialisation, so the context is freed even when the throw below
    // happens.
    CtxPtr ctx{EVP_MD_CTX_new()};
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest initialisation failed");
    return ctx;
}

// N must be the digest length of md: OpenSSL writes the whole digest into the buffer before len
// can be compared with N.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, const void* data, std::size_t size) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // EVP_Digest is the one-call form; it fails only on allocation failure.
    if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1 || len != N)
        throw std::runtime_error("digest computation failed");
    return out;
}

// Copies nothing, so the span is valid only as long as the viewed text.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Md5Digest md5(std::span<const std::uint8_t> bytes) { return one_shot<16>(EVP_md5(), bytes.data(), bytes.size()); }
Md5Digest md5(std::string_view bytes) { return md5(as_bytes(bytes)); }
Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    return one_shot<32>(EVP_sha256(), bytes.data(), bytes.size());
}
Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first, so 0xAF becomes "af" and every byte yields two characters, leading
        // zeros included.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) { return to_hex(md5(bytes)); }
std::string md5_hex(std::string_view bytes) { return to_hex(md5(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

struct Sha256Hasher::Context {
    CtxPtr ctx = new_context(EVP_sha256());
};

Sha256Hasher::Sha256Hasher() : ctx_(std::make_unique<Context>()) {}
// Defaulted here, after Context is defined, because destroying ctx_ needs the complete type.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (finished_) throw std::logic_error("Sha256Hasher::update after finish");
    if (EVP_DigestUpdate(ctx_->ctx.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("digest update failed");
}
void Sha256Hasher::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256Hasher::finish() {
    if (finished_) throw std::logic_error("Sha256Hasher::finish called twice");
    // Set before finalising, so a failed finalisation also ends the hasher; the EVP context
    // accepts no more data without a new initialisation. Finishing without any update gives the
    // digest of empty input.
    finished_ = true;
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx.get(), out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("digest finalisation failed");
    return out;
}

// Counts as the one permitted finish, so the raw digest cannot be fetched afterwards.
std::string Sha256Hasher::finish_hex() { return to_hex(finish()); }

}  // namespace tarvix_uploader_lib::util
