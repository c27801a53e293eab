#pragma once
/// Unicode text helpers over UTF-8 strings: validity, white-space trimming, ASCII and full Unicode
/// case mapping, and the few code point properties the program tests (White_Space, Alphabetic,
/// numeric categories).

#include <optional>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::util {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// The code points of well-formed UTF-8, or nullopt for ill-formed input.
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view text);

/// `bytes` as text: well-formed sequences kept, each maximal ill-formed part (a byte that starts
/// no sequence, or the valid start of a cut-off one) replaced by one U+FFFD, the usual lossy
/// decoding of file names and outside text.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// Appends the UTF-8 form of one code point (surrogates and values past U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

/// UTF-8 text of a code point sequence.
[[nodiscard]] std::string encode_utf8(std::u32string_view text);

/// `text` without the characters of the Unicode White_Space property at both ends. Trimming stops
/// at the first ill-formed byte sequence from either side.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

/// At most `max_bytes` of `text` for a log line or a stored message: the text itself when it fits,
/// else its longest prefix that ends on a character boundary and still leaves room for a closing
/// "…", followed by it. A text from outside (a service's answer) can be megabytes long.
[[nodiscard]] std::string utf8_excerpt(std::string_view text, std::size_t max_bytes);

/// ASCII case mapping: only "A".."Z" / "a".."z" change; every other byte is kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);
/// Equality after ASCII lower-casing.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
/// True when the file name `name` is something, a dot and `extension` (ASCII case ignored):
/// "a.StormSave" has the extension "StormSave"; ".StormSave" and "StormSave" do not.
[[nodiscard]] bool has_extension_ignoring_case(std::string_view name, std::string_view extension);

/// Full Unicode case mapping, independent of any locale (one character may map to several,
/// a final capital sigma becomes "ς"). Ill-formed byte sequences are kept as they are.
[[nodiscard]] std::string to_lower(std::string_view text);
[[nodiscard]] std::string to_upper(std::string_view text);

/// The full lower-case mapping of one character on its own (no context), possibly several
/// characters long.
[[nodiscard]] std::u32string lower_mapping(char32_t cp);

/// Code point properties.
[[nodiscard]] bool is_white_space(char32_t cp);  // White_Space
[[nodiscard]] bool is_alphabetic(char32_t cp);   // Alphabetic
[[nodiscard]] bool is_numeric(char32_t cp);      // general category Nd, Nl or No
[[nodiscard]] bool is_alphanumeric(char32_t cp); // alphabetic or numeric

}  // namespace tarvix_uploader_lib::util
