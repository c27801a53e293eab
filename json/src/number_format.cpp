#include "number_format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace json::detail {
namespace {

/// Shortest round-trip decimal digits of a finite, non-zero double and the power of ten of the
/// first digit: value = 0.d1d2d3... x 10^point.
struct Shortest {
    bool negative = false;
    std::string digits;
    int point = 0;
};

template <class F>
Shortest shortest(F d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a double's scientific form
    Shortest out;
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') out.digits.push_back(*p);
    }
    int exponent = 0;
    if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
    out.point = exponent + 1;
    return out;
}

/// The compact form of a finite float of either width: plain notation while the decimal point
/// lies within `max_int_digits` digits and at most `max_leading_zeros` zeros follow it, exponent
/// notation beyond.
template <class F>
std::string format_float(F d, int max_int_digits, int max_leading_zeros) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    Shortest s = shortest(d);
    const int length = static_cast<int>(s.digits.size());
    const int kk = s.point;          // digits before the decimal point
    const int k = kk - length;       // value = digits x 10^k
    std::string out = s.negative ? "-" : "";
    if (k >= 0 && kk <= max_int_digits) {
        out += s.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(s.digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(s.digits, static_cast<std::size_t>(kk));
    } else if (kk > -max_leading_zeros - 1 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += s.digits;
    } else {
        out += s.digits[0];
        if (length > 1) {
            out += '.';
            out.append(s.digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_double(double d) { return format_float(d, 16, 4); }

std::string format_single(float f) { return format_float(f, 13, 5); }

std::string uint128_text(uint128 n) {
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    return std::string(p, buf + sizeof buf);
}

std::string int128_text(int128 n) {
    if (n >= 0) return uint128_text(static_cast<uint128>(n));
    std::string out(1, '-');
    out += uint128_text(static_cast<uint128>(0) - static_cast<uint128>(n));
    return out;
}

bool is_integer_text(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
}

std::optional<IntegerParts> integer_parts(std::string_view text) {
    IntegerParts out;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        out.negative = true;
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    constexpr uint128 kMax = ~static_cast<uint128>(0);
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<unsigned>(c - '0');
        if (out.magnitude > (kMax - digit) / 10) return std::nullopt;
        out.magnitude = out.magnitude * 10 + digit;
    }
    return out;
}

std::optional<double> text_to_double(std::string_view text) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)ptr;
    if (ec == std::errc()) {
        if (std::isinf(d)) return std::nullopt;
        return d;
    }
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: an underflow reads as zero, an overflow has no double. The decimal exponent
    // of the leading digit tells which.
    const bool negative = !text.empty() && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    long long lead = 0;  // power of ten of the first significant digit, plus one
    bool seen_nonzero = false;
    long long int_digits = 0;
    long long leading_fraction_zeros = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (text[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++int_digits;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (!seen_nonzero && text[i] == '0') ++leading_fraction_zeros;
            else seen_nonzero = true;
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    lead = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent;
    if (!seen_nonzero || lead <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
}

}  // namespace json::detail
