#pragma once
/// The program's fixed vocabulary of game modes and battlegrounds: the game-mode label of a
/// replay's queue id and the canonical English name of a map title written in any of the game's
/// languages, with the Brawl and ARAM tests of a map text. Pure functions over fixed tables; used
/// by the replay summary, the save-file summary, the match record and its validation, the ledger,
/// the upload policy and the mock service.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tarvix_uploader_lib::replay_parser {

inline constexpr std::string_view kModeQuickMatch = "Quick Match";
inline constexpr std::string_view kModeVersusAi = "Versus AI";
inline constexpr std::string_view kModeBrawl = "Brawl";
inline constexpr std::string_view kModeUnrankedDraft = "Unranked Draft";
inline constexpr std::string_view kModeHeroLeague = "Hero League";
inline constexpr std::string_view kModeTeamLeague = "Team League";
inline constexpr std::string_view kModeStormLeague = "Storm League";
inline constexpr std::string_view kModeAram = "ARAM";
inline constexpr std::string_view kModeCustom = "Custom";
inline constexpr std::string_view kModeUnknown = "Unknown";

/// The game-mode label of a match from its init data (JSON form; null when unreadable) and the
/// map texts that stand for it (titles, or file names where the title is missing), in order.
[[nodiscard]] std::string game_mode_from_amm_id(const json::Value& init_data,
                                                std::span<const std::string> candidates);

/// True when the text names one of the four ARAM maps in any of the game's languages.
[[nodiscard]] bool is_aram_map(std::string_view text);
/// True when the text names a Brawl map (and no ARAM map).
[[nodiscard]] bool is_brawl_map(std::string_view text);

/// The map key of a title: repaired, lower-cased, accents folded, letters and digits only.
[[nodiscard]] std::string normalize_map_title(std::string_view text);
/// The trimmed text without one leading article ("the ", "les ", "l'", ...); a part of `text`.
[[nodiscard]] std::string_view strip_map_article(std::string_view text);

/// Exact lookup of a key among the standard battlegrounds.
[[nodiscard]] std::optional<std::string_view> battleground_for_key(std::string_view key);
/// Exact lookup of a key among the ARAM maps.
[[nodiscard]] std::optional<std::string_view> aram_map_for_key(std::string_view key);

/// The canonical English name of a title; none for a Brawl map, an empty title or an unknown one.
[[nodiscard]] std::optional<std::string_view> lookup_canonical_map(std::string_view text);
/// The canonical English name when known, else the title as repaired by normalize_replay_text.
[[nodiscard]] std::string canonical_map_name(std::string_view text);

}  // namespace tarvix_uploader_lib::replay_parser
