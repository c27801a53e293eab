/*
 * Draws bytes from getrandom() and shapes them into UUIDs and integers. Everything random here
 * goes through fill_random, so a failing generator ends the program instead of yielding weak
 * values.
 */
#include "util/random.hpp"

#include "util/digest.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvix_uploader_lib::util {

void fill_random(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom() may deliver fewer bytes than asked or be interrupted by a signal, so the
        // loop advances by what came.
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the system random number generator is unavailable\n", stderr);
            std::abort();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string Uuid::to_string() const {
    const std::string hex = to_hex(bytes);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).push_back('-');
    out.append(hex, 8, 4).push_back('-');
    out.append(hex, 12, 4).push_back('-');
    out.append(hex, 16, 4).push_back('-');
    out.append(hex, 20, 12);
    return out;
}

unsigned __int128 Uuid::value() const {
    unsigned __int128 v = 0;
    // Sixteen shifts of 8 bits fill the 128 exactly; leading bytes 01 02 become the top digits
    // 0102.
    for (const std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

Uuid uuid_v4() {
    Uuid u;
    fill_random(u.bytes.data(), u.bytes.size());
    // Only the high bits are fixed: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8,
    // leaving 122 random bits.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

std::string uuid_v4_string() { return uuid_v4().to_string(); }

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    fill_random(&v, sizeof v);
    return v;
}

}  // namespace tarvix_uploader_lib::util
