#pragma once
/// Date-time texts and epoch conversions shared by the payloads, the ledger, the parser and the
/// log. All times are UTC `std::chrono::system_clock` points (nanosecond resolution here).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::util {

using SysTime = std::chrono::system_clock::time_point;

/// RFC 3339 in UTC with the suffix "Z"; a fraction of 3, 6 or 9 digits appears only when the time
/// has a sub-second part (the shortest of those that holds it exactly).
/// 2024-05-01T10:00:00Z, 2024-05-01T10:00:00.120Z, 2024-05-01T10:00:00.000001Z.
[[nodiscard]] std::string format_rfc3339(SysTime t);

/// RFC 3339 in UTC with whole seconds (any fraction dropped) and the offset "+00:00", the form
/// game dates are stored and compared in: 2024-05-01T10:00:00+00:00.
[[nodiscard]] std::string format_rfc3339_seconds(SysTime t);

/// "%Y-%m-%dT%H:%M:%S%.3fZ": UTC with exactly three fraction digits (truncated) and "Z". Used by
/// log lines and by every stored timestamp whose text order must be its time order.
[[nodiscard]] std::string format_rfc3339_millis(SysTime t);

/// Parses an RFC 3339 date-time with any offset ("Z", "+hh:mm", "-hh:mm") into a UTC point.
/// Accepts "T", "t" or a space between date and time, "z" for "Z", and any number of fraction
/// digits (beyond nine they are truncated). A leap second (":60") counts as the following
/// second. Anything else, including trailing text, gives nullopt.
[[nodiscard]] std::optional<SysTime> parse_rfc3339(std::string_view text);

/// The same texts read as whole seconds since the Unix epoch (any fraction dropped), for every
/// four-digit year, including those beyond what a SysTime can hold (before 1678, after 2261).
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text);

/// Milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000); 0 for any time
/// before the epoch.
[[nodiscard]] std::uint64_t unix_millis(SysTime t);

/// The time point `ms` milliseconds after the Unix epoch.
[[nodiscard]] SysTime from_unix_millis(std::uint64_t ms);

/// Whole seconds since the Unix epoch, negative before it (floor).
[[nodiscard]] std::int64_t unix_seconds(SysTime t);

/// A limit as messages name it: "60 s", or "300 ms" for one that is no whole number of seconds.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds d);

}  // namespace tarvix_uploader_lib::util
