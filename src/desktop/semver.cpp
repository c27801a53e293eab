/*
 * Parses version text into a SemVer, writes it back as text, and orders two versions. The parser
 * moves one shared position forward: read_number takes the three numbers, read_identifiers takes
 * the parts after "-" and "+", and text left over is an error. The first problem ends the parse
 * with its message. The order goes through the fields from major to build and stops at the first
 * difference; both text parts go through compare_identifiers.
 */
#include "desktop/semver.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace tarvix_uploader_lib::desktop {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The casts matter where char is signed: byte 0xC3 would be negative there. Printable ASCII is
// quoted as it is, other bytes as hex, so 0xC3 reads '\xc3'. Only one byte is shown, even of a
// longer UTF-8 character.
std::string describe_char(char c) {
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

/// Reads one version number at `pos`; `what` names it in errors.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, std::string_view what) {
    if (pos >= text.size()) return Failure{fmt::format("unexpected end of input while parsing {}", what)};
    if (!is_digit(text[pos])) {
        return Failure{fmt::format("unexpected character {} while parsing {}", describe_char(text[pos]), what)};
    }
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        // Tested before the multiplication, which would wrap around silently. With value
        // 1844674407370955161 the digit 5 still fits and gives exactly the maximum
        // 18446744073709551615; for the digit 6 the bound drops to 1844674407370955160 and the
        // number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return Failure{fmt::format("value of {} exceeds u64::MAX", what)};
        }
        value = value * 10 + digit;
        ++pos;
    }
    // A lone "0" is valid, "01" and "00" are not. The digits are read first, so a run that also
    // overflows reports the overflow.
    if (pos - start > 1 && text[start] == '0') return Failure{fmt::format("invalid leading zero in {}", what)};
    return value;
}

/// Reads dot-separated identifiers up to `stop` (or the end); `what` names the part in errors.
Result<std::string> read_identifiers(std::string_view text, std::size_t& pos, char stop, std::string_view what,
                                     bool numeric_leading_zero_allowed) {
    const std::size_t start = pos;
    // `start` stays at the beginning of the whole part, `segment` moves to the beginning of each
    // identifier.
    std::size_t segment = pos;
    while (true) {
        // `pos` is left on the stop character, so the caller can see which part follows.
        const bool at_end = pos >= text.size() || text[pos] == stop;
        if (at_end || text[pos] == '.') {
            // Catches "1.2.3-", "1.2.3-.a" and "1.2.3-a..b" alike, since no character was read
            // since the last separator.
            if (pos == segment) return Failure{fmt::format("empty identifier segment in {}", what)};
            const std::string_view ident = text.substr(segment, pos - segment);
            bool numeric = true;
            for (char c : ident) numeric = numeric && is_digit(c);
            if (numeric && !numeric_leading_zero_allowed && ident.size() > 1 && ident[0] == '0') {
                return Failure{fmt::format("invalid leading zero in {}", what)};
            }
            if (at_end) break;
            segment = ++pos;
            continue;
        }
        if (!is_ident_char(text[pos])) {
            return Failure{fmt::format("unexpected character {} while parsing {}", describe_char(text[pos]), what)};
        }
        ++pos;
    }
    return std::string(text.substr(start, pos - start));
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    // No text gives no identifiers rather than one empty identifier. compare_identifiers needs
    // this to rank an absent part below a present one.
    if (s.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return !s.empty();
}

/// Numeric identifiers below alphanumeric ones; numerics by value (longer digit runs are larger
/// once leading zeros are gone), the rest as ASCII text; a prefix list is lower.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto as = split_dots(a);
    const auto bs = split_dots(b);
    for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
        const bool an = all_digits(as[i]);
        const bool bn = all_digits(bs[i]);
        if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
        if (an) {
            std::string_view x = as[i];
            std::string_view y = bs[i];
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            // Comparing lengths avoids converting to an integer, so digit runs of any length work:
            // in "beta.2" against "beta.11" the second identifiers have lengths 1 and 2, which
            // makes the first version lower.
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x.compare(y); c != 0) return c <=> 0;
        } else if (auto c = as[i].compare(bs[i]); c != 0) {
            return c <=> 0;
        }
    }
    // Reached when the shared identifiers are equal: "alpha" is below "alpha.1".
    return as.size() <=> bs.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // This must come before compare_identifiers, which would put the empty list lowest: 1.2.3 has
    // to rank above 1.2.3-beta.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return Failure{"empty string, expected a semver version"};
    SemVer v;
    std::size_t pos = 0;
    // The pointers lead into `v`, so the loop fills its fields while the names serve the messages.
    const std::pair<std::uint64_t*, std::string_view> numbers[] = {
        {&v.major, "major version number"}, {&v.minor, "minor version number"}, {&v.patch, "patch version number"}};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = read_number(text, pos, numbers[i].second);
        if (!n) return Failure{n.error()};
        *numbers[i].first = n.value();
        if (i < 2) {
            if (pos >= text.size()) {
                // The number that is missing is named, not the one just read: "1.2" fails while
                // parsing the patch version number.
                return Failure{fmt::format("unexpected end of input while parsing {}", numbers[i + 1].second)};
            }
            if (text[pos] != '.') {
                return Failure{fmt::format("unexpected character {} after {}", describe_char(text[pos]), numbers[i].second)};
            }
            ++pos;
        }
    }
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        auto pre = read_identifiers(text, pos, '+', "pre-release identifier", false);
        if (!pre) return Failure{pre.error()};
        v.pre = pre.value();
    }
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
        // A second "+" is no identifier character and fails inside read_identifiers.
        auto build = read_identifiers(text, pos, '\0', "build metadata", true);
        if (!build) return Failure{build.error()};
        v.build = build.value();
    }
    if (pos < text.size()) {
        return Failure{fmt::format("unexpected character {} after patch version number", describe_char(text[pos]))};
    }
    return v;
}

std::string to_string(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    // The separators are not stored in the fields, so they are put back here, and only for a part
    // that is present.
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

}  // namespace tarvix_uploader_lib::desktop
