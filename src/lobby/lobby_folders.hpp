#pragma once
/// The folders the game may keep its lobby file in: the temporary folder of every Wine or Proton
/// prefix in play, and the system temporary folder's form. The poller searches them all and takes
/// the newest lobby file; the Live Scout screen and the log name those that exist.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lobby/lobby_files.hpp"

namespace tarvix_uploader_lib::lobby {

/// The lobby folders in search order: for each of `prefixes` (GameFolders::prefixes), for each
/// folder of its drive_c/users (no links, this user's, by name), its AppData/Local/Temp and then
/// its older Temp joined with "Heroes of the Storm"; last the system temporary folder's
/// `native_watch_dir`. Blocking.
[[nodiscard]] std::vector<LobbyFolder> lobby_folders(const std::vector<std::filesystem::path>& prefixes,
                                                     const std::filesystem::path& native_watch_dir);

/// The paths of the folders that exist now (opened the safe way), in order; the last folder (the
/// system temporary folder's) always, since it is the game's own place when it runs natively.
[[nodiscard]] std::vector<std::filesystem::path> existing_lobby_folders(const std::vector<LobbyFolder>& folders);

/// The paths joined with ", ", for the log.
[[nodiscard]] std::string join_folders(const std::vector<std::filesystem::path>& folders);

/// A lobby file and the folder it was found in (whose rules its later reads follow).
struct FoundLobby {
    LobbyFolder folder;
    BattlelobbyFile file;
};

/// The newest lobby file of all `folders` (each searched as find_live_battlelobby does); among
/// equal times the one of the earlier folder wins. Blocking; logs nothing.
[[nodiscard]] std::optional<FoundLobby> find_newest_battlelobby(const std::vector<LobbyFolder>& folders,
                                                                std::chrono::seconds max_age,
                                                                std::chrono::system_clock::time_point now,
                                                                LobbySearchRefusals* refusals = nullptr);

}  // namespace tarvix_uploader_lib::lobby
