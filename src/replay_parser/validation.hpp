#pragma once
/// Plausibility checks of a match record, as the web service applies them before it accepts a
/// replay; the dry-run mock service runs them to answer like the service. Also the test of a
/// game mode against the modes the service takes, and the split of "Name (Detail)" labels that
/// the ledger's import of the legacy history uses.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "replay_parser/match_types.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// The first failed plausibility check of a match: a machine-readable code, a message for people,
/// and whether the match is rejected as broken (true) or merely skipped as declined (false).
struct ValidationFailure {
    std::string_view code;
    std::string message;
    bool reject = false;

    friend bool operator==(const ValidationFailure&, const ValidationFailure&) = default;
};

/// Runs the checks in their fixed order and returns the first failure, or nothing when the match
/// is plausible. The caller reads the clock once and passes the current UTC date and time of day.
[[nodiscard]] std::optional<ValidationFailure> validate_match_record(const MatchRecord& record,
                                                                     std::chrono::year_month_day today,
                                                                     std::chrono::seconds time_of_day);

/// Whether the service takes matches of this game mode: with an empty list, ARAM, Quick Match and
/// Storm League; else any listed mode (ASCII case ignored).
[[nodiscard]] bool is_supported_game_type(std::string_view game_type, std::span<const std::string> allowed);

/// The two halves of a label of the form "Name (Detail)"; each absent when empty.
struct ParenthesizedLabel {
    std::optional<std::string> name;
    std::optional<std::string> detail;

    friend bool operator==(const ParenthesizedLabel&, const ParenthesizedLabel&) = default;
};

/// Splits at the first "(" and the last ")" when the ")" comes after the "("; otherwise the whole
/// trimmed text is the name.
[[nodiscard]] ParenthesizedLabel split_parenthesized_label(std::string_view text);

}  // namespace tarvix_uploader_lib::replay_parser
