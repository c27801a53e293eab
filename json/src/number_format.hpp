#pragma once
// Number texts shared by the value, the writer and the typed readers.

#include <json/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace json::detail {

/// A finite double as the compact writer puts it: shortest round-trip digits, plain notation for
/// magnitudes from 1e-5 up to 1e16 with at least one fractional digit ("1.0", "0.001"), exponent
/// notation beyond ("1e20", "1.5e-7"); -0.0 keeps its sign.
[[nodiscard]] std::string format_double(double d);

/// A finite float in the same style, from its own shortest digits: plain notation for magnitudes
/// from 1e-6 up to 1e13 ("0.1", "1000000000000.0"), exponent notation beyond.
[[nodiscard]] std::string format_single(float f);

/// Decimal text of a 128-bit integer.
[[nodiscard]] std::string int128_text(int128 n);
[[nodiscard]] std::string uint128_text(uint128 n);

/// True when the text (a valid JSON number) has neither a fraction nor an exponent.
[[nodiscard]] bool is_integer_text(std::string_view text);

/// The value of an integer text when it fits in 128 bits (signed, or unsigned when positive).
/// `negative` tells the sign; `magnitude` the absolute value.
struct IntegerParts {
    bool negative = false;
    uint128 magnitude = 0;
};
[[nodiscard]] std::optional<IntegerParts> integer_parts(std::string_view text);

/// The nearest double of a JSON number text; nullopt when it overflows to an infinity.
/// Texts too small for a double read as a zero of their sign.
[[nodiscard]] std::optional<double> text_to_double(std::string_view text);

}  // namespace json::detail
