/*
 * Judges whether a match record is plausible and holds two text helpers, one for game modes and
 * one for labels. validate_match_record stops at the first failure, and its later steps lean on
 * earlier ones: the winner test counts against teams already known to have five players, and the
 * draft test reuses the team lists built for the size check. Each failure carries a flag that
 * tells a reject from a mere skip. Nothing is kept between calls, and the current time comes from
 * the caller.
 */
#include "replay_parser/validation.hpp"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <vector>

#include "replay_parser/maps.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

constexpr std::size_t kRosterSize = 10;
constexpr std::size_t kTeamSize = 5;
// Both bounds are inclusive: 180 s and 5400 s (90 minutes) pass, 179 s and 5401 s fail.
constexpr std::uint32_t kMinLengthSecs = 180;
constexpr std::uint32_t kMaxLengthSecs = 5400;
constexpr std::int64_t kFutureToleranceSecs = 86'400;
constexpr std::uint8_t kPtrRegion = 98;

// The result holds `code` as a view, so it must outlive the result; the callers here pass string
// literals.
ValidationFailure fail(std::string_view code, std::string message, bool reject) {
    return ValidationFailure{code, std::move(message), reject};
}

// Stops at the first offending player in list order, so that order decides the outcome: a PTR
// player ahead of one without a toon id gives a skip, the reverse a reject.
std::optional<ValidationFailure> check_toons(const std::vector<MatchPlayer>& players) {
    std::set<std::tuple<std::uint8_t, std::uint8_t, std::int64_t>> seen;
    for (const MatchPlayer& p : players) {
        // Must precede the region list below, which lacks 98 and would turn the skip into a
        // reject.
        if (p.region == kPtrRegion) return fail("PTR_REGION", "PTR replays are not supported.", false);
        if (p.region != 1 && p.region != 2 && p.region != 3 && p.region != 5) {
            return fail("INVALID_TOON", fmt::format("Unsupported player region {}.", p.region), true);
        }
        if (p.toon_id <= 0) return fail("INVALID_TOON", "Player is missing a Battle.net toon id.", true);
        // Identity is the whole triple: the same toon id in two regions or realms counts as two
        // players.
        if (!seen.emplace(p.region, p.realm, p.toon_id).second) {
            return fail("INVALID_TOON", "Duplicate player toon handle in roster.", true);
        }
    }
    return std::nullopt;
}

std::optional<ValidationFailure> check_draft(const std::vector<const MatchPlayer*>& team) {
    std::set<std::string> heroes;
    for (const MatchPlayer* p : team) {
        const std::string_view hero = util::trim_white_space(p->hero);
        // Unresolved heroes are left out, so two of them on one team are not taken for a
        // duplicate.
        if (hero.empty() || util::equals_ignore_ascii_case(hero, "unknown")) continue;
        std::string lower = util::to_lower(hero);
        // Two teammates can share this hero, so a second entry in either spelling is no duplicate.
        if (lower == "chogall" || lower == "cho'gall") continue;
        if (!heroes.insert(std::move(lower)).second) {
            return fail("INVALID_DRAFT", fmt::format("Hero {} appears twice on one team.", hero), true);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ValidationFailure> validate_match_record(const MatchRecord& record, std::chrono::year_month_day today,
                                                       std::chrono::seconds time_of_day) {
    const auto& players = record.players;
    if (players.size() != kRosterSize) {
        return fail("INVALID_ROSTER",
                    fmt::format("Replay has {} players; supported modes require {}.", players.size(), kRosterSize),
                    false);
    }

    std::vector<const MatchPlayer*> team0;
    std::vector<const MatchPlayer*> team1;
    // A player with any other team number lands in neither list, so the size check catches it: 5,
    // 4 and one on team 2 fails as 5 vs 4. The pointers refer into `record`.
    for (const MatchPlayer& p : players) {
        if (p.team == 0) team0.push_back(&p);
        if (p.team == 1) team1.push_back(&p);
    }
    if (team0.size() != kTeamSize || team1.size() != kTeamSize) {
        return fail("INCONSISTENT_ROSTER",
                    fmt::format("Teams must be {0} vs {0} (got {1} vs {2}).", kTeamSize, team0.size(), team1.size()),
                    true);
    }

    auto winners = [](const std::vector<const MatchPlayer*>& team) {
        std::size_t n = 0;
        for (const MatchPlayer* p : team) n += p->is_winner ? 1 : 0;
        return n;
    };
    const std::size_t a = winners(team0);
    const std::size_t b = winners(team1);
    // Exactly one full team must have won: 5/0 and 0/5 pass, while 5/5, 3/0 and 0/3 are
    // inconsistent. 0/0 also fails but is only skipped.
    const bool result_ok = a != 0 ? (a == kTeamSize && b == 0) : (b == kTeamSize);
    if (!result_ok) {
        if (a == 0 && b == 0) return fail("NO_WINNER", "Match has no recorded winner.", false);
        return fail("INCONSISTENT_RESULT",
                    fmt::format("Match result is inconsistent (team 0 winners: {}, team 1 winners: {}).", a, b), true);
    }

    if (auto failure = check_toons(players)) return failure;

    // Other modes bypass the draft rule, so a repeated hero passes there.
    if (util::equals_ignore_ascii_case(util::trim_white_space(record.game_type), "storm league")) {
        if (auto failure = check_draft(team0)) return failure;
        if (auto failure = check_draft(team1)) return failure;
    }

    if (record.game_length_secs < kMinLengthSecs || record.game_length_secs > kMaxLengthSecs) {
        return fail("IMPLAUSIBLE_LENGTH",
                    fmt::format("Game length {}s is outside {}-{}s.", record.game_length_secs, kMinLengthSecs,
                                kMaxLengthSecs),
                    true);
    }

    // Whole seconds, not a clock time point: a date far beyond the clock's range (year 9999) is
    // still a valid date, and one in the future.
    const auto game_secs = util::parse_rfc3339_unix_seconds(record.game_date);
    if (!game_secs) return fail("IMPLAUSIBLE_DATE", "Replay has no valid game date.", true);
    // Days since the epoch times 86,400 plus the time of day: 1970-01-02 01:00 gives 90,000, so a
    // game date of 176,400 still passes and 176,401 is in the future.
    const std::int64_t now_secs =
        std::chrono::sys_days{today}.time_since_epoch().count() * 86'400 + time_of_day.count();
    if (*game_secs > now_secs + kFutureToleranceSecs) {
        return fail("IMPLAUSIBLE_DATE", fmt::format("Game date {} is in the future.", record.game_date), true);
    }

    const std::string_view map = util::trim_white_space(record.map_name);
    if (map.empty()) return fail("UNKNOWN_MAP", "Unrecognized battleground \"Unknown\".", false);
    if (!lookup_canonical_map(map)) {
        return fail("UNKNOWN_MAP", fmt::format("Unrecognized battleground \"{}\".", map), false);
    }
    return std::nullopt;
}

bool is_supported_game_type(std::string_view game_type, std::span<const std::string> allowed) {
    const std::string_view t = util::trim_white_space(game_type);
    if (t.empty()) return false;
    // A non-empty list replaces the three built-in modes instead of adding to them.
    if (allowed.empty()) {
        const std::string lower = util::ascii_lower(t);
        return lower == "aram" || lower == "quick match" || lower == "storm league";
    }
    for (const std::string& entry : allowed) {
        if (util::equals_ignore_ascii_case(t, entry)) return true;
    }
    return false;
}

ParenthesizedLabel split_parenthesized_label(std::string_view text) {
    // Copies the trimmed piece, so the result does not depend on the caller's buffer.
    auto present = [](std::string_view s) -> std::optional<std::string> {
        s = util::trim_white_space(s);
        if (s.empty()) return std::nullopt;
        return std::string(s);
    };
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // Nested or repeated brackets stay in the detail: "A (b) (c)" gives "A" and "b) (c". Text
    // after the last ")" is dropped, and "a) b (" stays whole as the name.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        return {present(text.substr(0, open)), present(text.substr(open + 1, close - open - 1))};
    }
    return {present(text), std::nullopt};
}

}  // namespace tarvix_uploader_lib::replay_parser
