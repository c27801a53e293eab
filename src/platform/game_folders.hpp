#pragma once
/// Where the game keeps its folders. The game has no Linux client: players run it under Wine or
/// Proton, and it writes its replays, save files and lobby file inside its prefix. This module
/// finds the prefixes in play; the lobby poller and the default replay folder look inside them.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.hpp"

namespace tarvix_uploader_lib::platform {

/// The game's executables, compared without ASCII letter case. Under Wine or Proton a process's
/// argv[0] is the Windows path of one of them.
inline constexpr std::array<std::string_view, 2> kGameExecutables = {"heroesofthestorm.exe",
                                                                     "heroesofthestorm_x64.exe"};

/// The Wine or Proton prefixes the game may run in.
class GameFolders {
public:
    virtual ~GameFolders() = default;

    /// The prefix of the running game: WINEPREFIX from the environment of the first process of
    /// this user that runs one of kGameExecutables, ~/.wine when it names none; none when no such
    /// process runs.
    [[nodiscard]] virtual std::optional<std::filesystem::path> running_game_prefix() const = 0;

    /// Every prefix in play, in this order, each once: the running game's, the one `replay_folder`
    /// lies in, $WINEPREFIX, ~/.wine, Steam's compatdata/*/pfx of every Steam library folder (the
    /// libraries of the native, the Flatpak and the Snap install: each install's own folder and
    /// those its steamapps/libraryfolders.vdf lists), Lutris' ~/Games/*, and the bottles of
    /// Bottles (~/.local/share/bottles/bottles/*, then those of its Flatpak install). A prefix
    /// counts only when it is a folder (links followed to reach it) that this user owns and that
    /// holds a drive_c folder: another user's prefix is never read.
    /// Blocking: reads /proc and lists a few folders.
    [[nodiscard]] virtual std::vector<std::filesystem::path> prefixes(
        const std::optional<std::filesystem::path>& replay_folder) const = 0;

    /// The folders of this user for the running program: the environment, /proc and the home
    /// folder of `folders`.
    [[nodiscard]] static std::unique_ptr<GameFolders> create(std::shared_ptr<const KnownFolders> folders);
};

/// The Linux rules, with the environment and the process folder given (tests give their own).
class WineGameFolders final : public GameFolders {
public:
    WineGameFolders(std::shared_ptr<const KnownFolders> folders, EnvLookup env,
                    std::filesystem::path proc_root = "/proc");

    [[nodiscard]] std::optional<std::filesystem::path> running_game_prefix() const override;
    [[nodiscard]] std::vector<std::filesystem::path> prefixes(
        const std::optional<std::filesystem::path>& replay_folder) const override;

private:
    std::shared_ptr<const KnownFolders> folders_;
    EnvLookup env_;
    std::filesystem::path proc_root_;
};

/// The prefix `path` lies in: the part before its last "drive_c" component (ASCII case ignored);
/// none when it names no drive_c or nothing stands before it.
[[nodiscard]] std::optional<std::filesystem::path> prefix_containing(const std::filesystem::path& path);

/// The absolute "path" values of a Steam libraryfolders.vdf text, in file order, each once:
/// quoted tokens with the format's escapes, nested blocks and // comments. Anything malformed ends
/// the reading with what was read so far; at most 64 paths are taken.
[[nodiscard]] std::vector<std::string> parse_steam_library_paths(std::string_view vdf_text);

/// The value of `name` in a /proc environ text (NUL-separated NAME=value entries); none when unset.
[[nodiscard]] std::optional<std::string> environ_value(std::string_view environ_text, std::string_view name);

}  // namespace tarvix_uploader_lib::platform
