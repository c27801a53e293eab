#pragma once
/// Reader of the game's lobby file "replay.server.battlelobby": the players' BattleTags in lobby
/// order with slot, team and party, the lobby's region code and a hash naming the lobby. The live
/// lobby poller reads the file the game writes while a match loads; the scout command and the
/// match record read the copy stored inside every replay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tarvix_uploader_lib::replay_parser {

/// One player of a lobby file, in the order of its JSON form.
struct LobbyPlayer {
    std::uint8_t slot = 0;
    std::uint8_t team = 0;
    std::string battletag;
    std::optional<std::string> partyId;
    std::uint8_t partySize = 1;

    friend bool operator==(const LobbyPlayer&, const LobbyPlayer&) = default;
};

/// What a lobby file tells: its SHA-256 (64 lower-case hex digits), its players and region code.
struct BattlelobbySnapshot {
    std::string lobby_hash;
    std::vector<LobbyPlayer> players;
    std::uint8_t region = 1;

    friend bool operator==(const BattlelobbySnapshot&, const BattlelobbySnapshot&) = default;
};

/// The most players a lobby file of the game names: a match's ten players and up to six
/// observers, the sixteen slots every replay's lobby state declares (at most 10 users and 6
/// observers).
inline constexpr std::size_t kMaxLobbyPlayers = 16;

/// Extracts the players, region and hash of a lobby file. Never fails: malformed records are
/// skipped, and a file without recognisable players gives an empty list. The searches stop once
/// they have found more than `max_players` players, so a crafted file of thousands of tags costs
/// no more than a real one; the snapshot then holds `max_players` + 1 players.
[[nodiscard]] BattlelobbySnapshot parse_battlelobby(std::span<const std::uint8_t> bytes,
                                                    std::size_t max_players = kMaxLobbyPlayers);

/// Whether the snapshot names more players than a lobby holds: such a file is no lobby of a
/// match, and nothing of it is shown or sent to the service.
[[nodiscard]] inline bool names_too_many_players(const BattlelobbySnapshot& snapshot) {
    return snapshot.players.size() > kMaxLobbyPlayers;
}

/// A failure of read_replay_battlelobby; what() is the text shown to the user.
class LobbyFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads the lobby file stored inside a replay file and parses it; throws LobbyFileError when the
/// file cannot be read, is no archive, lacks the lobby file, or names no player or more than a
/// lobby holds.
[[nodiscard]] BattlelobbySnapshot read_replay_battlelobby(const std::filesystem::path& replay_path);

/// The players as the lobby-scout request's "players" array.
[[nodiscard]] json::Value serialize_lobby_players(std::span<const LobbyPlayer> players);

}  // namespace tarvix_uploader_lib::replay_parser
