#pragma once
/// Lobby scouting: turns the players of a lobby file into the `ActiveLobby` that the Live Scout
/// screen shows, looks them up on the service, and keeps what was learnt of the same lobby (mode,
/// map, heroes, teams) when it is scouted again. The live lobby poller, the save-file enrichment
/// and the lobby commands all go through here.

#include <stop_token>
#include <string_view>

#include "model/lobby.hpp"
#include "replay_parser/lobby.hpp"
#include "replay_parser/save.hpp"

namespace tarvix_uploader_lib::tarvix_api {
class UploaderApi;
}

namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::lobby {

/// Event carrying the `ActiveLobby` whenever it changes.
inline constexpr std::string_view kLobbyUpdated = "lobby-updated";
/// Event (no payload) asking the user interface to show the Live Scout screen.
inline constexpr std::string_view kNavigateToLobby = "navigate-to-lobby";

/// The lobby's source when it was read while the game loads the match.
inline constexpr std::string_view kSourceLive = "live";
/// The lobby's source when it came from an older lobby file or a replay.
inline constexpr std::string_view kSourceReplay = "replay";

/// Publishes the lobby of `snapshot` at once as loading (stored in the shared state, sent with
/// "lobby-updated", and, for a full live lobby with auto_open_lobby_scout on, "navigate-to-lobby"),
/// asks the service for its players' profiles, and publishes the answered or failed version
/// unless another lobby has been stored meanwhile. Returns that final version in every case.
/// Blocks the calling task for the service lookup, which a requested `stop` ends (as a failed
/// lookup); never fails.
[[nodiscard]] model::ActiveLobby scout_lobby(state::AppHandle& app, tarvix_api::UploaderApi& api,
                                             replay_parser::BattlelobbySnapshot snapshot, std::string_view source,
                                             std::stop_token stop = {});

/// Carries what `previous` knew of the same lobby (same lobbyHash) into `next`: the detected mode
/// (and with it a recommended mode), the map, and each matching player's hero and team.
void carry_over_lobby_enrichment(model::ActiveLobby& next, const model::ActiveLobby& previous);

/// Keeps, of a replay's lobby file, only the players that the replay's details list: the lobby file
/// also names the match's observers, which the details leave out. Changes nothing when fewer than
/// two lobby players are found in the details (the two lists then do not describe the same match).
/// True when a player was dropped.
bool keep_match_players(replay_parser::BattlelobbySnapshot& snapshot, const replay_parser::SaveSummary& summary);

/// Pairs the lobby's players with the summary's by name (same team first), and when at least two
/// pairs are found copies the summary's map, mode, heroes and teams into the lobby. True when any
/// field of the lobby changed.
[[nodiscard]] bool match_lobby_players(model::ActiveLobby& lobby, const replay_parser::SaveSummary& summary);

}  // namespace tarvix_uploader_lib::lobby
