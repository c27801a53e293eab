#pragma once
/// Builds the full match record of a replay: the summary facts, ten players with BattleTags,
/// parties, lobby cosmetics and end-of-game results, the hero selection, the timeline and the
/// team facts derived from it. Only the dry-run mock service asks for it, to run the service's
/// plausibility checks (validation.hpp) on an uploaded replay.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "replay_parser/lobby.hpp"
#include "replay_parser/match_types.hpp"
#include "replay_parser/replay_parser.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// Parses a whole replay file (lobby file and tracker events included) into its match record.
/// The caller's bytes are left untouched. Throws ParseError.
[[nodiscard]] MatchRecord parse_replay_for_validation(const std::vector<std::uint8_t>& bytes,
                                                      std::string_view file_name);
/// The same over a share of the bytes, read where they lie (no copy).
[[nodiscard]] MatchRecord parse_replay_for_validation(qirn_replay::SharedBytes bytes, std::string_view file_name);

/// Turns a replay parsed with full init data, and the lobby snapshot read from it when there is
/// one, into the match record; consumes both. Throws ParseError (NoBattleNetIds, NoGameDate, or
/// the tracker analysis's errors).
[[nodiscard]] MatchRecord build_match_record(ParsedReplay parsed, std::optional<BattlelobbySnapshot> lobby);

/// The bans that a replay's lobby attributes (their JSON form) name: the three ban slots of
/// team 0, then those of team 1, placeholders left out; the draft settings stored beside them
/// never count. The record falls back on them when the tracker events name no ban.
[[nodiscard]] std::vector<MatchBan> bans_from_attributes(const json::Value& attributes);

}  // namespace tarvix_uploader_lib::replay_parser
