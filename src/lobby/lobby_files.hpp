#pragma once
/// Finding and reading the lobby file that the game writes while it loads a match. The file lies
/// in a temporary folder (the system's, or the one inside the game's Wine or Proton prefix), so
/// every folder from the folder's base down (the watch folder included) and the file itself are
/// opened by descriptor, without following symbolic links, and used only when they belong to this
/// user: nobody else can plant a lobby for the scout to read and send to the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "replay_parser/lobby.hpp"

namespace tarvix_uploader_lib::lobby {

/// The lobby file's name, matched without regard to ASCII letter case.
inline constexpr std::string_view kLobbyFileName = "replay.server.battlelobby";
/// The game's folder in the temporary folder; the poller watches it.
inline constexpr std::string_view kLobbyFolderName = "Heroes of the Storm";
/// Smaller files are never taken for a lobby.
inline constexpr std::uint64_t kMinLobbyFileBytes = 1024;
/// Larger files are refused unread. Real lobby files are a few hundred KiB.
inline constexpr std::uint64_t kMaxLobbyFileBytes = 8 * 1024 * 1024;
/// Deepest level below the watch folder that is searched (its own entries are level 1).
inline constexpr int kLobbySearchDepth = 4;
/// A usable lobby names at least this many players.
inline constexpr std::size_t kMinLobbyPlayers = 2;

/// The system temporary folder joined with the game's folder name.
[[nodiscard]] std::filesystem::path lobby_watch_dir(const std::filesystem::path& temp_dir);

/// A folder the game may keep its lobby file in, as `base` / `below`. The base is reached by its
/// path (links followed): the system temporary folder, which is shared and trusted as it is, or a
/// Wine prefix, which must belong to this user. Every folder of `below`, the last being the watch
/// folder, is opened without following links and only when it belongs to this user.
struct LobbyFolder {
    /// The system temporary folder's form: `watch_dir`'s parent is the base. (Implicit, so that a
    /// watch folder path names this form wherever a folder is asked for.)
    LobbyFolder(const std::filesystem::path& watch_dir);  // NOLINT(google-explicit-constructor)
    /// A folder inside a prefix this user owns.
    LobbyFolder(std::filesystem::path prefix, std::filesystem::path below_prefix);

    /// The watch folder's full path.
    [[nodiscard]] std::filesystem::path path() const { return base / below; }

    std::filesystem::path base;
    std::filesystem::path below;
    /// The base must belong to this user (a prefix).
    bool base_owned = false;

    friend bool operator==(const LobbyFolder&, const LobbyFolder&) = default;
};

/// One lobby file as found: compared by path, time and size to tell a new file from one seen.
struct BattlelobbyFile {
    std::filesystem::path path;
    /// Last-write time as the file system reports it (nanoseconds); compared for equality only.
    std::chrono::system_clock::time_point modified{};
    std::uint64_t size = 0;

    friend bool operator==(const BattlelobbyFile&, const BattlelobbyFile&) = default;
};

/// What a search met that it refused: a symbolic link in place of the watch folder or of a lobby
/// file, or a folder or lobby file that belongs to another user.
struct LobbySearchRefusals {
    std::vector<std::filesystem::path> paths;
};

/// The newest lobby file under `watch_dir` (down to kLobbySearchDepth, links not followed) that is
/// at least kMinLobbyFileBytes long and at most `max_age` old at `now` (a time in the future is
/// accepted); among equal times the first one met wins. None when the folder is missing or holds
/// none. Blocking; logs nothing. Refused entries are skipped and listed in `refusals` when given.
[[nodiscard]] std::optional<BattlelobbyFile> find_live_battlelobby(const LobbyFolder& watch_dir,
                                                                   std::chrono::seconds max_age,
                                                                   std::chrono::system_clock::time_point now,
                                                                   LobbySearchRefusals* refusals = nullptr);

/// The current time and size of a lobby file below `watch_dir`, opened the same safe way; none
/// when it cannot be opened, is refused or is not a regular file. Blocking.
[[nodiscard]] std::optional<BattlelobbyFile> read_lobby_file_metadata(const LobbyFolder& watch_dir,
                                                                      const std::filesystem::path& file);

/// The lobby file's snapshot when it can be read (opened the safe way, at most kMaxLobbyFileBytes)
/// and names at least kMinLobbyPlayers players; none otherwise. Blocking; logs nothing.
[[nodiscard]] std::optional<replay_parser::BattlelobbySnapshot> read_battlelobby_file(
    const LobbyFolder& watch_dir, const std::filesystem::path& file);

/// Whether the watch folder of `folder` can be opened the safe way now (it exists, is no link and
/// belongs to this user, as do the folders above it down from the base). Blocking.
[[nodiscard]] bool lobby_folder_exists(const LobbyFolder& folder);

/// The names of the folders in `folder`'s watch folder that are no links and belong to this user,
/// opened the safe way; at most `limit`, sorted. Blocking.
[[nodiscard]] std::vector<std::string> owned_subfolders(const LobbyFolder& folder, std::size_t limit);

}  // namespace tarvix_uploader_lib::lobby
