#pragma once
/// The replay summary: the few facts the rest of the program knows of a replay (match
/// fingerprint, version and patch, game mode, map, players, date, length, Brawl and winner
/// flags), read from a `.StormReplay` file's header, details and init data. The upload pipeline,
/// the folder scan and the mock service parse every candidate file with parse_replay_summary;
/// the match record uses the fuller parse_replay.
///
/// Every function here is synchronous and keeps no state; callers run it on a blocking thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "qirn_replay/replay.hpp"
#include "qirn_replay/value.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// Why a replay (or save file) could not be parsed. Callers use only the display text, what().
class ParseError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        BadArchive,
        BadHeader,
        BadDetails,
        NoGameDate,
        NoBattleNetIds,
        IncompleteEvents,
        NoScoreboard,
    };

    [[nodiscard]] static ParseError bad_archive(std::string message);
    [[nodiscard]] static ParseError bad_header(std::string message);
    [[nodiscard]] static ParseError bad_details(std::string message);
    [[nodiscard]] static ParseError no_game_date();
    [[nodiscard]] static ParseError no_battle_net_ids();
    [[nodiscard]] static ParseError incomplete_events(std::string message);
    [[nodiscard]] static ParseError no_scoreboard();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The lower layer's text for BadArchive, BadHeader, BadDetails and IncompleteEvents.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    /// The display text, e.g. "Could not decode replay details: replay section replay.details is missing".
    [[nodiscard]] const char* what() const noexcept override { return display_.c_str(); }
    [[nodiscard]] const std::string& display() const noexcept { return display_; }

    friend bool operator==(const ParseError& a, const ParseError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    ParseError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string display_;
};

/// One valid player of a replay summary.
struct SummaryPlayer {
    std::string toon_handle;
    std::string name;
    std::string hero;
    bool is_winner = false;

    friend bool operator==(const SummaryPlayer&, const SummaryPlayer&) = default;
};

/// What the pipeline, the scan, the policy, the ledger and the mock service know of a replay.
struct ReplaySummary {
    /// 36-character lower-case GUID text; empty when the replay names no valid player id.
    std::string fingerprint;
    std::string game_version;
    std::string major_patch;
    std::string game_type;
    std::string map_name;
    std::vector<SummaryPlayer> players;
    /// RFC 3339 in UTC with whole seconds and "+00:00".
    std::optional<std::string> game_date;
    std::uint32_t base_build = 0;
    std::uint32_t game_length_secs = 0;
    bool is_brawl = false;
    bool has_winner = false;

    friend bool operator==(const ReplaySummary&, const ReplaySummary&) = default;
};

/// JSON forms: members in declaration order, an absent game_date written as null.
[[nodiscard]] json::Value to_json(const SummaryPlayer& player);
void read_json(const json::Value& value, SummaryPlayer& player);
[[nodiscard]] json::Value to_json(const ReplaySummary& summary);
void read_json(const json::Value& value, ReplaySummary& summary);

/// A parsed replay with what the match record builds on: the opened replay, the summary and the
/// decoded details and init data in JSON form (init data null when missing or undecodable).
struct ParsedReplay {
    qirn_replay::Replay opened_replay;
    ReplaySummary summary;
    json::Value details_json;
    json::Value init_data_json;
};

/// The summary of a replay file's bytes; throws ParseError. `file_name` serves the log lines and
/// the game-mode fallback.
[[nodiscard]] ReplaySummary parse_replay_summary(std::vector<std::uint8_t> bytes, std::string_view file_name);
/// The same over a share of the bytes, which the parser reads where they lie (no copy).
[[nodiscard]] ReplaySummary parse_replay_summary(qirn_replay::SharedBytes bytes, std::string_view file_name);

/// The summary plus the opened replay and decoded sections; with `full_init_data` the init data
/// is converted whole rather than pruned to the game description. Throws ParseError.
[[nodiscard]] ParsedReplay parse_replay(std::vector<std::uint8_t> bytes, std::string_view file_name,
                                        bool full_init_data);
[[nodiscard]] ParsedReplay parse_replay(qirn_replay::SharedBytes bytes, std::string_view file_name, bool full_init_data);

/// The summary of already decoded sections in JSON form (init data null when unreadable); the
/// step of parse_replay after decoding, including its two log lines.
[[nodiscard]] ReplaySummary summarize_replay(const json::Value& header, const json::Value& details,
                                             const json::Value& init_data, std::uint32_t base_build,
                                             std::string_view file_name);

/// The init data's JSON form kept to {"m_syncLobbyState": {"m_gameDescription": ...}} when the
/// tree has that path, else converted whole.
[[nodiscard]] json::Value prune_init_data(const qirn_replay::DecodedValue& init_data);

/// The first "m_randomValue" holding a signed 64-bit integer, depth first.
[[nodiscard]] std::optional<std::int64_t> find_random_value(const json::Value& value);

/// The trimmed "value" text of an attribute (the first record when the id holds a list).
[[nodiscard]] std::optional<std::string> attribute_value(const json::Value& scope, std::string_view attribute_id);

/// The fingerprint text of the sorted ids and the random value, as a GUID whose first three
/// groups are little-endian: ids {2, 1} and 3 hash "123" into "62b92c20-59ac-5b07-964b-07152d234b70".
[[nodiscard]] std::string fingerprint_guid(std::vector<std::int64_t> ids, std::int64_t random_value);

}  // namespace tarvix_uploader_lib::replay_parser
