/*
 * Turns the HTTP status and body of one upload answer into a verdict, and works out how long a
 * Retry-After value asks the client to wait. The body is read as JSON first; an ordered list of
 * rules then looks at its code, status word and flags along with the HTTP status, and the first
 * match wins. A body that cannot be read, or a record that no rule matches, is judged by the HTTP
 * status alone. A pause is tried as a number of seconds, then as a date measured from the caller's
 * clock. No state is kept between calls.
 */
#include "tarvix_api/classify.hpp"

#include <array>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "json/json.hpp"
#include "tarvix_api/http.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::tarvix_api {
namespace {

using model::SkipReason;
using model::UploadStatus;

// Used only when a quota answer brings neither a message nor an error text.
constexpr std::string_view kDailyQuotaText =
    "Daily upload quota reached \xE2\x80\x94 remaining replays can be uploaded tomorrow";
// Caps both the pause a header asks for and the caller's fallback, so a header of 3600 waits 300
// seconds.
constexpr std::uint64_t kMaxPauseSecs = 300;

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

/// An outcome with the given status and whatever else the rule fills.
UploadOutcome outcome_of(UploadStatus status, std::optional<std::string> fingerprint = std::nullopt,
                         std::optional<policy::CutoffPolicy> cutoff_policy = std::nullopt,
                         std::optional<std::string> skip_code = std::nullopt) {
    // pause_secs and the two flags keep their defaults here; upgrade_demand sets its flag
    // afterwards.
    UploadOutcome o;
    o.status = std::move(status);
    o.fingerprint = std::move(fingerprint);
    o.cutoff_policy = std::move(cutoff_policy);
    o.skip_code = std::move(skip_code);
    return o;
}

// Keeps the pairing the pipeline relies on: upgrade_required is set together with status
// Forbidden.
UploadOutcome upgrade_demand(std::string message, std::optional<std::string> fingerprint) {
    UploadOutcome o = outcome_of(UploadStatus::forbidden(std::move(message)), std::move(fingerprint));
    o.upgrade_required = true;
    return o;
}

// A body of nothing but white space counts as empty, so it is neither parsed nor quoted as a
// message.
bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

/// The answer when the body says nothing usable: the HTTP status alone decides.
UploadAnswer classify_by_status(std::uint16_t status, std::string_view body) {
    const bool has_text = !is_blank(body);
    // Prefers the service's own words, cut to an excerpt, over the built-in text. A 400 with an
    // empty body gives "Rejected (HTTP 400)"; with the body "bad file" it gives "bad file".
    auto text_or = [&](std::string fallback) { return has_text ? service_text_excerpt(body) : std::move(fallback); };
    // On success the body is not quoted, since it was already found to hold nothing the rules
    // could use.
    if (is_2xx(status)) return outcome_of(UploadStatus::queued("Queued for parsing"));
    switch (status) {
        case 400:
        case 411:
        case 422:
            return outcome_of(UploadStatus::rejected(text_or(fmt::format("Rejected (HTTP {})", status))));
        case 401:
            return TokenRejected{text_or("Unauthorized uploader token")};
        case 403:
            return outcome_of(UploadStatus::forbidden(text_or("Uploader install is blocked")));
        case 413:
            return outcome_of(UploadStatus::skipped(SkipReason::TooLarge), std::nullopt, std::nullopt, "TOO_LARGE");
        case 426:
            return upgrade_demand(text_or("Uploader upgrade required"), std::nullopt);
        // Unlike its neighbours, this case ignores the body text and uses a fixed message.
        case 429:
            return Throttled{"Rate limited (HTTP 429)"};
        case 502:
        case 503:
        case 504:
            return Unavailable{text_or(fmt::format("Service unavailable (HTTP {})", status))};
        // Takes whatever is left, such as 404, 500 or a redirect status, as a failure worth
        // another attempt.
        default:
            return Failed{text_or(fmt::format("HTTP {}", status))};
    }
}

// A blank fingerprint becomes no fingerprint, which keeps the promise that UploadOutcome never
// holds a blank one.
std::optional<std::string> trimmed_fingerprint(const std::optional<std::string>& fingerprint) {
    if (!fingerprint) return std::nullopt;
    std::string_view t = util::trim_white_space(*fingerprint);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The comparison is exact, letter case included, and an absent code matches nothing.
bool code_is(const ServerUploadResponse& r, std::string_view code) { return r.code && *r.code == code; }
bool status_is(const ServerUploadResponse& r, ServerUploadStatus s) { return r.status && *r.status == s; }

// Serves both the "skipped" status word and the skipped flag. The reason is derived from the code,
// while the code itself is kept as sent, so a code without a reason of its own is still passed on.
UploadOutcome skipped_outcome(const ServerUploadResponse& r) {
    std::optional<std::string_view> code;
    if (r.code) code = *r.code;
    return outcome_of(UploadStatus::skipped(model::skip_reason_from_code(code)), trimmed_fingerprint(r.fingerprint),
                      r.cutoffPolicy, r.code);
}

}  // namespace

// Matches the exact lower-case words, so "Queued" gives Other. No rule in classify_upload_response
// looks for Other, which leaves such an answer to the flags and the HTTP status.
ServerUploadStatus server_upload_status_from(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, ServerUploadStatus>, 10> kTexts{{
        {"queued", ServerUploadStatus::Queued},
        {"duplicate", ServerUploadStatus::Duplicate},
        {"skipped", ServerUploadStatus::Skipped},
        {"rejected", ServerUploadStatus::Rejected},
        {"rate_limited", ServerUploadStatus::RateLimited},
        {"service_unavailable", ServerUploadStatus::ServiceUnavailable},
        {"unauthorized", ServerUploadStatus::Unauthorized},
        {"forbidden", ServerUploadStatus::Forbidden},
        {"upgrade_required", ServerUploadStatus::UpgradeRequired},
        {"error", ServerUploadStatus::Error},
    }};
    for (const auto& [t, s] : kTexts) {
        if (t == text) return s;
    }
    return ServerUploadStatus::Other;
}

// Bad JSON and a record of the wrong shape both end in the catch below, so the caller sees one
// kind of failure and falls back to the HTTP status.
std::optional<ServerUploadResponse> read_server_upload_response(std::string_view body) {
    if (is_blank(body)) return std::nullopt;
    try {
        const json::Value v = json::parse(body);
        ServerUploadResponse r;
        // The fields must stay in the struct's declaration order, because an answer may also come
        // as an array, where position decides which field a value belongs to.
        json::read_object(
            v, "struct ServerUploadResponse",
            {
                json::field("success", r.success, json::kDefault),
                json::field_with(
                    "status",
                    [&r](const json::Value& s) {
                        // The word is read as plain text and mapped afterwards, so an unknown word
                        // becomes Other instead of failing the whole record. When no text comes
                        // out, status stays unset.
                        std::optional<std::string> text;
                        json::read_into(s, text);
                        r.status.reset();
                        if (text) r.status = server_upload_status_from(*text);
                    },
                    false),
                json::field("code", r.code),
                json::field("fingerprint", r.fingerprint),
                json::field("cutoffPolicy", r.cutoffPolicy),
                json::field("isDuplicate", r.isDuplicate),
                json::field("skipped", r.skipped),
                json::field("queued", r.queued),
                json::field("corroboration", r.corroboration),
                json::field("message", r.message),
                json::field("error", r.error),
                json::field("quotaResetAt", r.quotaResetAt),
            },
            json::ObjectForm{.allow_array = true, .sequence_defaults = false});
        return r;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// The order of the rules is part of the contract. HTTP statuses and codes near the top override
// the record's own word: HTTP 429 with status "queued" is Throttled. Moving a rule changes the
// verdict for answers that match more than one.
UploadAnswer classify_upload_response(std::uint16_t status, std::string_view body) {
    const auto parsed = read_server_upload_response(body);
    if (!parsed) return classify_by_status(status, body);
    const ServerUploadResponse& r = *parsed;

    // Presence alone decides between the two texts: a message that is there but empty still wins
    // over error.
    const std::string message = r.message ? service_text_excerpt(*r.message)
                                : r.error ? service_text_excerpt(*r.error)
                                : is_2xx(status) ? std::string("Processed replay")
                                                 : std::string("Error");
    const auto fingerprint = trimmed_fingerprint(r.fingerprint);
    using S = ServerUploadStatus;

    // Comes before the HTTP status rules, so a 403 carrying this code is a skip and not a blocked
    // install.
    if (code_is(r, "UNSUPPORTED_PATCH")) {
        return outcome_of(UploadStatus::skipped(SkipReason::UnsupportedPatch), fingerprint, r.cutoffPolicy,
                          "UNSUPPORTED_PATCH");
    }
    // The outcome gets the code "TOO_LARGE" even when a 413 came with another code or none.
    if (status == 413 || code_is(r, "TOO_LARGE")) {
        return outcome_of(UploadStatus::skipped(SkipReason::TooLarge), fingerprint, r.cutoffPolicy, "TOO_LARGE");
    }
    if (status == 401 || status_is(r, S::Unauthorized)) return TokenRejected{message};
    if (code_is(r, "MISSING_TOKEN") || code_is(r, "INVALID_TOKEN")) return TokenRejected{message};
    // Has to precede the 403 rule: a 403 with code CLIENT_TOO_OLD would otherwise end as a plain
    // Forbidden, and upgrade_required would be lost.
    if (status == 426 || status_is(r, S::UpgradeRequired) || code_is(r, "CLIENT_UPGRADE_REQUIRED") ||
        code_is(r, "CLIENT_TOO_OLD")) {
        return upgrade_demand(message, fingerprint);
    }
    if (status == 403 || status_is(r, S::Forbidden)) return outcome_of(UploadStatus::forbidden(message));
    // Has to precede the 429 rule, or a 429 with this code would be taken for an ordinary request
    // to slow down.
    if (code_is(r, "DAILY_QUOTA")) {
        return QuotaReached{r.message || r.error ? message : std::string(kDailyQuotaText)};
    }
    // Catches the two codes when the HTTP status is not 403, for example in a 200 answer.
    if (code_is(r, "INSTALL_SUSPENDED") || code_is(r, "INSTALL_BANNED")) {
        return outcome_of(UploadStatus::forbidden(message));
    }
    if (status == 429 || status_is(r, S::RateLimited)) return Throttled{message};
    // The codes lift an answer out of the general failures: a 500 with QUEUE_UNAVAILABLE is
    // Unavailable, while a bare 500 ends as Failed.
    if (status == 502 || status == 503 || status == 504 || status_is(r, S::ServiceUnavailable) ||
        code_is(r, "STORAGE_UNAVAILABLE") || code_is(r, "QUEUE_UNAVAILABLE") || code_is(r, "DB_UNAVAILABLE")) {
        return Unavailable{message};
    }
    // From here the record's own word decides, ahead of its flags.
    if (status_is(r, S::Queued)) {
        return outcome_of(UploadStatus::queued(message), fingerprint, r.cutoffPolicy);
    }
    if (status_is(r, S::Duplicate)) {
        return outcome_of(UploadStatus::duplicate(), fingerprint, r.cutoffPolicy);
    }
    if (status_is(r, S::Skipped)) return skipped_outcome(r);
    if (status_is(r, S::Rejected)) return outcome_of(UploadStatus::rejected(message), fingerprint);
    // The flags count only when the status is absent, or is Error or Other, which have no rule
    // above. A record with both isDuplicate and queued set is a duplicate.
    if (r.isDuplicate.value_or(false)) return outcome_of(UploadStatus::duplicate(), fingerprint);
    if (r.skipped.value_or(false)) return skipped_outcome(r);
    // The queued flag is enough by itself, but success needs a 2xx as well: success with HTTP 500
    // falls through and becomes Failed.
    if (r.queued.value_or(false) || (r.success && is_2xx(status))) {
        return outcome_of(UploadStatus::queued(message), fingerprint);
    }
    // The verdict now rests on the HTTP status, and any text quoted is an excerpt of the raw body,
    // not the message picked above.
    return classify_by_status(status, body);
}

// ---------------------------------------------------------------------------------------------
// Retry-After

namespace {

// Gives 1 to 12, as std::chrono::month expects, in any letter case. Only the three-letter names
// are accepted.
std::optional<int> month_index(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return std::nullopt;
    const std::string lower = util::ascii_lower(name);
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == lower) return static_cast<int>(i + 1);
    }
    return std::nullopt;
}

/// The weekday a day name stands for, or nothing when it is not one.
std::optional<std::chrono::weekday> day_of_week(std::string_view name) {
    // The order matters: the index is passed to std::chrono::weekday, which counts from Sunday as
    // 0.
    static constexpr std::array<std::string_view, 7> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    const std::string lower = util::ascii_lower(name);
    for (std::size_t i = 0; i < kDays.size(); ++i) {
        if (kDays[i] == lower) return std::chrono::weekday{static_cast<unsigned>(i)};
    }
    return std::nullopt;
}

/// Minutes east of UTC for a zone text, or nothing when it is not one.
std::optional<int> zone_offset_minutes(std::string_view zone) {
    // Numeric form, a sign and four digits: "+0530" gives 5 * 60 + 30 = 330, and "-0800" gives
    // -480.
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        for (std::size_t i = 1; i < 5; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(zone[i]))) return std::nullopt;
        }
        const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        if (minutes > 59) return std::nullopt;
        const int total = hours * 60 + minutes;
        return zone[0] == '-' ? -total : total;
    }
    static constexpr std::array<std::pair<std::string_view, int>, 10> kNamed{{
        {"gmt", 0}, {"ut", 0}, {"edt", -4 * 60}, {"est", -5 * 60}, {"cdt", -5 * 60},
        {"cst", -6 * 60}, {"mdt", -6 * 60}, {"mst", -7 * 60}, {"pdt", -7 * 60}, {"pst", -8 * 60},
    }};
    const std::string lower = util::ascii_lower(zone);
    for (const auto& [name, offset] : kNamed) {
        if (name == lower) return offset;
    }
    // The single-letter military zones (every letter but "j") carry no reliable offset: "Z" is
    // UTC, and the others count as "-0000", an unknown offset read as UTC.
    if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z' && lower[0] != 'j') return 0;
    return std::nullopt;
}

// Accepts digits only, without sign or blanks. The callers ask for at most four digits, so the int
// cannot overflow.
std::optional<int> read_number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
    if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text) {
    // Split into tokens at white space; a comma ends the day name.
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // A round consumes blanks, one word and a comma directly after it, so i moves forward each
    // time and the loop ends. Blanks at the end add no token.
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != ',') ++j;
        if (j > i) tokens.push_back(text.substr(i, j - i));
        // The comma becomes a token of its own, so "Wed,21" and "Wed, 21" split alike.
        if (j < text.size() && text[j] == ',') {
            tokens.push_back(",");
            ++j;
        }
        i = j;
    }
    std::size_t t = 0;
    std::optional<std::chrono::weekday> weekday;
    if (tokens.size() >= 2 && tokens[1] == ",") {
        weekday = day_of_week(tokens[0]);
        if (!weekday) return std::nullopt;
        t = 2;
    }
    // Day, month, year, time and zone must remain. "Wed, 21 Oct 2015 07:28:00 GMT" has seven
    // tokens, of which the day name and comma are skipped. The subtraction cannot wrap, since t is
    // 2 only when there are at least two tokens.
    if (tokens.size() - t != 5) return std::nullopt;
    const auto day = read_number(tokens[t], 1, 2);
    const auto month = month_index(tokens[t + 1]);
    auto year = read_number(tokens[t + 2], 2, 4);
    if (!day || !month || !year) return std::nullopt;
    // The number of digits written decides, not the value: "15" is 2015, "94" is 1994 and "115" is
    // 2015, while "0015" stays the year 15.
    if (tokens[t + 2].size() == 2) *year += *year < 50 ? 2000 : 1900;
    else if (tokens[t + 2].size() == 3) *year += 1900;

    // hh:mm or hh:mm:ss
    const std::string_view time = tokens[t + 3];
    // Seconds start at 0, so the short hh:mm form passes the check below.
    std::optional<int> hour, minute, second = 0;
    if (time.size() == 5 && time[2] == ':') {
        hour = read_number(time.substr(0, 2), 2, 2);
        minute = read_number(time.substr(3, 2), 2, 2);
    } else if (time.size() == 8 && time[2] == ':' && time[5] == ':') {
        hour = read_number(time.substr(0, 2), 2, 2);
        minute = read_number(time.substr(3, 2), 2, 2);
        second = read_number(time.substr(6, 2), 2, 2);
    } else {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; the sum below carries 23:59:60 into midnight of
    // the next day.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const auto offset = zone_offset_minutes(tokens[t + 4]);
    if (!offset) return std::nullopt;

    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                             std::chrono::day{static_cast<unsigned>(*day)}};
    // Without this check the conversion to days would roll 30 Feb over into March.
    if (!ymd.ok()) return std::nullopt;
    // A day name must be the day of that date.
    if (weekday && std::chrono::weekday{sys_days{ymd}} != *weekday) return std::nullopt;
    // The offset is east of UTC, so it is subtracted: 07:28 at +0200 is 05:28 UTC.
    return sys_seconds{sys_days{ymd}} + hours{*hour} + minutes{*minute} + seconds{*second} - minutes{*offset};
}

// The result lies between 1 and 300 seconds on each path, so a caller neither spins without a
// pause nor sleeps for hours.
std::chrono::seconds retry_after_secs(std::optional<std::string_view> header, std::chrono::seconds fallback_default,
                                      std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    // A negative fallback is raised to 0 before the cast, which would otherwise wrap it to a huge
    // number and give the 300-second cap.
    const std::uint64_t requested = fallback_default.count() < 0 ? 0 : static_cast<std::uint64_t>(fallback_default.count());
    const seconds fallback{requested == 0 ? 1 : std::min<std::uint64_t>(requested, kMaxPauseSecs)};
    if (!header) return fallback;
    // One control or non-ASCII byte makes the whole value unusable; tabs are allowed and trimmed
    // below.
    for (char c : *header) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 || b > 0x7E) && b != '\t') return fallback;
    }
    std::string_view value = *header;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return fallback;

    // The value is not empty here, so true means at least one digit. "-5" and "1.5" go on to the
    // date parser, which refuses them.
    bool digits = true;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        std::uint64_t n = 0;
        for (char c : value) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so n never wraps. A number beyond 64 bits gives the
            // fallback, not the 300-second cap.
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
            n = n * 10 + d;
        }
        if (n == 0) return seconds{1};
        return seconds{std::min<std::uint64_t>(n, kMaxPauseSecs)};
    }

    auto when = parse_rfc2822(value);
    // The parser knows GMT and UT but not UTC, so a trailing " UTC" is swapped for its equal and
    // tried once more.
    if (!when && value.ends_with(" UTC")) {
        std::string replaced(value.substr(0, value.size() - 4));
        replaced += " GMT";
        when = parse_rfc2822(replaced);
    }
    if (!when) return fallback;
    // Whole seconds from now until then, truncated toward zero. Dates far from today stay in
    // seconds: a finer time point could not hold them.
    const auto now_secs = std::chrono::floor<seconds>(now);
    std::int64_t wait = (*when - now_secs).count();
    // Flooring now made the gap up to a second too long. With now at 10.5 s and the date at 15 s,
    // 15 - 10 = 5 becomes 4, the whole seconds in 4.5.
    if (now > now_secs && wait > 0) --wait;
    // A date already past gives 1 second.
    return seconds{std::clamp<std::int64_t>(wait, 1, static_cast<std::int64_t>(kMaxPauseSecs))};
}

}  // namespace tarvix_uploader_lib::tarvix_api
