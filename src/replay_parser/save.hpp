#pragma once
/// Save-file summary: the mode, map and players of a running match, read from a `.StormSave` file
/// (or a replay file) for the live lobby scout and the scout command. Unlike the replay summary it
/// opens the archive itself and tolerates a missing or unusable header, which it needs only to
/// choose the protocol.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "replay_parser/replay_parser.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// One player of a save file.
struct SavePlayer {
    std::string name;
    std::string hero;
    std::uint8_t team = 0;
    /// Computer-controlled, or without an account id.
    bool is_ai = false;

    friend bool operator==(const SavePlayer&, const SavePlayer&) = default;
};

/// What a save file tells of the running match.
struct SaveSummary {
    std::string game_mode;
    std::string map_name;
    std::vector<SavePlayer> players;

    friend bool operator==(const SaveSummary&, const SaveSummary&) = default;
};

/// Reads a save or replay file's bytes; throws ParseError.
[[nodiscard]] SaveSummary parse_save_summary(std::vector<std::uint8_t> bytes);

/// The summary of already decoded save details and init data (pruned JSON form; null when
/// unreadable): the step of parse_save_summary after decoding.
[[nodiscard]] SaveSummary summarize_save(const json::Value& details, const json::Value& init_data);

/// Reads the file and parses it; any failure gives nothing.
[[nodiscard]] std::optional<SaveSummary> read_save_summary_file(const std::filesystem::path& path);

/// The BadDetails error of an archive with neither "save.details" nor "replay.details".
[[nodiscard]] ParseError missing_details_error();

}  // namespace tarvix_uploader_lib::replay_parser
