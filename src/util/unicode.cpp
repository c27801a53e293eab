/*
 * Validates, decodes, repairs, trims and case-maps UTF-8 held in byte strings. The forward scans
 * step by the length decode_at returns, where 0 means ill-formed, and differ in how they answer
 * that: is_valid_utf8 and decode_utf8 give up, utf8_lossy substitutes U+FFFD, trim_white_space
 * stops. Full case mapping goes through one shared ICU mapper, while the ASCII functions compare
 * and change single bytes. Apart from that mapper, created on first use, nothing is kept between
 * calls.
 */
#include "util/unicode.hpp"

#include <json/utf8.hpp>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <memory>
#include <stdexcept>

namespace tarvix_uploader_lib::util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

/// Decodes the code point starting at `pos`; returns its length in bytes, or 0 when the sequence
/// there is ill-formed.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
    const std::size_t len = json::utf8_sequence(p, s.size() - pos);
    // `cp` is written only on success, so callers must test the length before using it.
    if (len != 0) cp = json::utf8_code_point(p, len);
    return len;
}

/// Length of the ill-formed part at `pos` that one U+FFFD stands for: the lead byte and the
/// continuation bytes that could still begin a well-formed sequence with it (at least 1).
std::size_t ill_formed_length(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = 0;
    // Four lead bytes narrow this range: E0 and F0 raise the lower bound to exclude overlong
    // forms, ED lowers the upper bound to exclude surrogates, and F4 lowers it to exclude values
    // past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    }
    // Starting at 1 guarantees progress in utf8_lossy, even for a byte that can't lead a sequence
    // (len stays 0). E2 82 41 gives 2, so the 41 is then decoded as "A"; ED A0 80 gives 1, because
    // A0 is above 9F, and its three bytes become three U+FFFD.
    std::size_t k = 1;
    for (; k < len && pos + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return k;
}

/// Start of the code point that ends just before `end`, or npos when the bytes there are not one
/// well-formed sequence.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    // Walks back over continuation bytes to a possible lead byte, four bytes at most, the longest
    // UTF-8 sequence. With `end` 0 the loop doesn't run and the check below returns npos.
    for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
        start = end - n;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    if (start >= end) return std::string_view::npos;
    const std::size_t len = decode_at(s, start, cp);
    // The sequence must reach exactly to `end`: for "A" followed by a stray 80, decoding at "A"
    // gives length 1 where 2 bytes were spanned, hence npos.
    return len == end - start ? start : std::string_view::npos;
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

/// The locale-independent ("root") case mapper; ICU allows concurrent use of a const mapper.
const UCaseMap* root_case_map() {
    // Initialised once, even under concurrent first calls. If opening throws, the static stays
    // uninitialised and the next call tries again.
    static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapDeleter> m{ucasemap_open("", U_FOLD_CASE_DEFAULT, &err)};
        if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(err));
        return m;
    }();
    return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, Utf8CaseFn fn) {
    if (text.empty()) return {};
    // The spare 16 bytes let modest growth fit at the first attempt. Ten U+0390 (20 bytes)
    // upper-case to 60 bytes, which overflows the 36 here; ICU then reports 60 and the second
    // attempt uses exactly that size.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Must be reset for each attempt: ICU functions do nothing when handed an error code that
        // already holds a failure.
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        // Warnings pass this test, such as the one ICU gives when the result fills the buffer and
        // leaves no room for a terminator.
        if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU case mapping: ") + u_errorName(err));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    throw std::runtime_error("ICU case mapping: buffer size mismatch");
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    // Enough for any input, since a code point takes at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, pos, cp);
        if (len == 0) return std::nullopt;
        out.push_back(cp);
        pos += len;
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        if (const std::size_t len = decode_at(bytes, pos, cp); len != 0) {
            out.append(bytes.substr(pos, len));
            pos += len;
        } else {
            append_utf8(out, kReplacement);
            // Skips only the ill-formed part, so a well-formed character right after it survives.
            pos += ill_formed_length(bytes, pos);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) { json::append_utf8(out, cp); }

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) append_utf8(out, cp);
    return out;
}

std::string utf8_excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    if (max_bytes < kEllipsis.size()) return {};
    // Six "é" (12 bytes) with a limit of 10 start at 7, inside the fourth one; stepping back to 6
    // keeps three and yields 9 bytes with the ellipsis. text[end] is the first byte dropped, and
    // is in bounds because the text is longer than the limit.
    std::size_t end = max_bytes - kEllipsis.size();
    // Step back over continuation bytes so the cut never splits a character (a character has at
    // most three of them; ill-formed input is cut where the limit falls).
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
    std::string out(text.substr(0, end));
    out += kEllipsis;
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, begin, cp);
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        char32_t cp = 0;
        const std::size_t start = decode_before(text, end, cp);
        // The npos test comes first because `cp` holds no decoded value in that case.
        if (start == std::string_view::npos || start < begin || !is_white_space(cp)) break;
        end = start;
    }
    // The view points into the caller's text, which must outlive it. For all-white text `begin`
    // has reached the end and the view is empty.
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters are 80 or above and fall outside the range whether char is
    // signed or not, so they stay intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool has_extension_ignoring_case(std::string_view name, std::string_view extension) {
    // The size test must come first, as it keeps the index from wrapping. The 2 stands for the dot
    // and at least one character before it: "a.StormSave" has 11 bytes, just enough for the 9 of
    // "StormSave", with the dot at index 1.
    if (name.size() < extension.size() + 2 || name[name.size() - extension.size() - 1] != '.') return false;
    return equals_ignore_ascii_case(name.substr(name.size() - extension.size()), extension);
}

std::string to_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string to_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

std::u32string lower_mapping(char32_t cp) {
    std::string one;
    append_utf8(one, cp);
    // U+0130, for example, gives two code points, "i" and U+0307.
    return decode_utf8(to_lower(one)).value_or(std::u32string(1, cp));
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0; }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }
bool is_numeric(char32_t cp) {
    const auto type = u_charType(static_cast<UChar32>(cp));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
// The two tests overlap: a letter number such as U+2160 passes both.
bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

}  // namespace tarvix_uploader_lib::util
