/*
 * Turns bytes into base64 text and back around one alphabet, which encoding indexes directly and
 * decoding reads through a reverse table built from it at compile time. Decoding checks every
 * symbol first, then length and padding, and last the unused bits of the final symbol. A text that
 * differs from what the encoder would write for the same bytes is therefore refused.
 */
#include "desktop/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    // 'A' maps to 0 and '/' to 63. Everything else stays -1, "=" included, so padding in the
    // middle of a text is reported as an invalid symbol.
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // Padding may only close the text: at most two "=", and the symbols before them complete.
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    const std::size_t pad = text.size() - data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kTable[c] < 0) return Failure{fmt::format("Invalid symbol {}, offset {}.", c, i)};
    }
    // One symbol left over holds 6 bits, too few for a byte. Testing this first gives it the
    // length message instead of the padding one.
    if (data_len % 4 == 1) return Failure{"Invalid input length."};
    // Two symbols need exactly two "=": "TQ==" passes, while "TQ=" and "TQ" are refused.
    if (pad > 2 || (pad > 0 && (data_len + pad) % 4 != 0) || (pad == 0 && data_len % 4 != 0)) {
        return Failure{"Invalid padding"};
    }
    std::string out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Older bits fall off the top of the unsigned accumulator without harm, as at most the
        // lowest 12 are still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            // For "TWE=", T (19) and W (22) give 1238 with 12 bits; 1238 >> 4 is 77, "M", and 4
            // bits wait for the next symbol.
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The symbols of a short last group carry bits that must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "TR==" ends here: R is 17, and its low four bits are 1 where "TQ==" has 0.
        const std::size_t last = data_len - 1;
        return Failure{fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last)};
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: "M" (77) gives 19 and 16, hence "TQ==".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace tarvix_uploader_lib::desktop
