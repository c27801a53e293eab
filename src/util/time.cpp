/*
 * Converts between UTC time points, RFC 3339 texts and epoch counts. The formatters share split,
 * which yields a date-time text and the nanoseconds, and differ in how they write the fraction and
 * suffix. Both parsers share parse_fields, which counts in whole seconds so that years outside the
 * nanosecond range survive; parse_rfc3339 then checks that range before it builds a SysTime. No
 * state is kept between calls.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace tarvix_uploader_lib::util {

namespace {

using namespace std::chrono;

struct Parts {
    std::string date_time;  // "YYYY-MM-DDTHH:MM:SS"
    std::int64_t nanos = 0; // 0 .. 999'999'999
};

std::string year_text(int y) {
    // Year 987 gives "0987", -5 gives "-0005" and 12345 gives "+12345".
    if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
    // Outside four digits the year carries an explicit sign, as common date libraries write it.
    return y < 0 ? fmt::format("-{:04}", -static_cast<long long>(y)) : fmt::format("+{}", y);
}

Parts split(SysTime t) {
    const auto ns = time_point_cast<nanoseconds>(t);
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: half a
    // second before the epoch is 1969-12-31 plus 23:59:59.5.
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> hms{ns - day};
    Parts p;
    p.date_time = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text(static_cast<int>(ymd.year())),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    p.nanos = hms.subseconds().count();
    return p;
}

/// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // `pos` and `out` change only on success, after all `n` characters have proved to be digits.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

/// The fields of an RFC 3339 text: whole seconds since the Unix epoch, in UTC, and the fraction.
struct ParsedTime {
    seconds whole{};
    std::int64_t nanos = 0;  // 0 .. 999'999'999
};

std::optional<ParsedTime> parse_fields(std::string_view s) {
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
        !digits(s, pos, 2, d))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
        !digits(s, pos, 2, sec))
        return std::nullopt;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are consumed but not added, which truncates the fraction and
            // keeps `nanos` from overflowing.
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".12" gives 12, then seven more zeros make
        // 120'000'000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    int offset_minutes = 0;
    // The offset is mandatory; a text that ends after the time is refused, not taken as UTC.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects days the month lacks, such as 2023-02-29. Second 60 is let through, and the sum
    // below carries it over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // Local time minus its offset is UTC: 10:00:00+02:00 becomes 08:00:00. The fraction stays
    // apart and always counts forward, also before 1970.
    const seconds whole = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} -
                          minutes{offset_minutes};
    return ParsedTime{whole, nanos};
}

}  // namespace

std::string format_rfc3339(SysTime t) {
    const Parts p = split(t);
    if (p.nanos == 0) return p.date_time + "Z";
    // Tested from coarse to fine, so the shortest exact form wins: 120'000'000 prints ".120",
    // while 1'000 fails this test and prints ".000001".
    if (p.nanos % 1'000'000 == 0) return fmt::format("{}.{:03}Z", p.date_time, p.nanos / 1'000'000);
    if (p.nanos % 1'000 == 0) return fmt::format("{}.{:06}Z", p.date_time, p.nanos / 1'000);
    return fmt::format("{}.{:09}Z", p.date_time, p.nanos);
}

std::string format_rfc3339_seconds(SysTime t) { return split(t).date_time + "+00:00"; }

std::string format_rfc3339_millis(SysTime t) {
    const Parts p = split(t);
    return fmt::format("{}.{:03}Z", p.date_time, p.nanos / 1'000'000);
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
    const std::optional<ParsedTime> parsed = parse_fields(s);
    if (!parsed) return std::nullopt;
    // The nanosecond time point spans only the years 1677 to 2262: a date outside it must be
    // refused rather than wrapped around.
    constexpr auto lowest = duration_cast<seconds>(SysTime::duration::min()) + seconds{1};
    constexpr auto highest = duration_cast<seconds>(SysTime::duration::max()) - seconds{1};
    // The spare second at each end leaves room for the fraction added below, which can be almost a
    // full second.
    if (parsed->whole < lowest || parsed->whole > highest) return std::nullopt;
    return SysTime{duration_cast<SysTime::duration>(parsed->whole) + nanoseconds{parsed->nanos}};
}

std::optional<std::int64_t> parse_rfc3339_unix_seconds(std::string_view s) {
    // No range check is needed here, because the count of seconds for a four-digit year fits 64
    // bits easily.
    const std::optional<ParsedTime> parsed = parse_fields(s);
    if (!parsed) return std::nullopt;
    return parsed->whole.count();
}

std::uint64_t unix_millis(SysTime t) {
    const auto since = t.time_since_epoch();
    // A negative count cast to unsigned would turn into a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

SysTime from_unix_millis(std::uint64_t ms) {
    constexpr auto max_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(SysTime::duration::max()).count());
    // Larger values are clamped to the latest time point, since multiplying them up to the clock's
    // unit would overflow.
    if (ms > max_ms) return SysTime::max();
    return SysTime{duration_cast<SysTime::duration>(milliseconds{static_cast<std::int64_t>(ms)})};
}

// Half a second before the epoch gives -1, where truncation would give 0.
std::int64_t unix_seconds(SysTime t) { return floor<seconds>(t).time_since_epoch().count(); }

std::string duration_text(std::chrono::milliseconds d) {
    // 60000 gives "60 s" and 0 gives "0 s", but 1500 stays "1500 ms", so no precision is lost.
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace tarvix_uploader_lib::util
