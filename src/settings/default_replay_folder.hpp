#pragma once
/// The game's default replay folder. Natively it is "Heroes of the Storm/Accounts" in the XDG
/// Documents folder; a game run under Wine or Proton keeps it in its prefix's Documents folder
/// (a Proton prefix's steamuser/Documents is a folder of its own, not a link to the user's). A
/// player may have several: an old plain-Wine install's beside a Proton prefix, or a move from
/// Bottles to Steam. The default is where the game writes now: the running game's prefix, else
/// the folder holding the newest replay.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/newest_replay_index.hpp"

namespace tarvix_uploader_lib::platform {
class GameFolders;
class KnownFolders;
}  // namespace tarvix_uploader_lib::platform

namespace tarvix_uploader_lib::settings {

/// Why a look took its folder.
enum class DefaultFolderReason {
    /// No replay folder exists anywhere: the Documents form stands in.
    NoneFound,
    /// The game runs in the prefix that holds it.
    RunningGame,
    /// It holds the newest replay of the folders found.
    NewestReplay,
    /// No folder found holds a replay: the first found (the Documents form before the prefixes).
    FirstFound,
};

/// A replay folder that exists, with the newest replay it holds.
struct ReplayFolderCandidate {
    std::filesystem::path folder;
    std::optional<NewestReplayIndex::Time> newest_replay;
    /// It lies in the running game's prefix (also through a link of that prefix's Documents).
    bool in_running_game_prefix = false;
};

/// Where the default replay folder was looked for and what was found.
struct DefaultReplayFolder {
    /// The folder to use: of the folders found, the running game's when it has one, else the one
    /// holding the newest replay; the Documents form when none exists; none when Documents cannot
    /// be resolved and no prefix holds one.
    std::optional<std::filesystem::path> folder;
    /// Whether `folder` exists.
    bool found = false;
    DefaultFolderReason reason = DefaultFolderReason::NoneFound;
    /// The XDG Documents form, looked at first.
    std::optional<std::filesystem::path> documents_form;
    /// The prefixes whose drive_c/users/*/Documents (and My Documents) were looked in, in order.
    std::vector<std::filesystem::path> prefixes;
    /// The prefix of the running game; none when it does not run.
    std::optional<std::filesystem::path> running_game_prefix;
    /// Every replay folder found, each once, in the order looked at (`folder` among them).
    std::vector<ReplayFolderCandidate> candidates;
};

/// Looks for the default replay folder once. Blocking: reads the process list, lists the
/// prefixes and walks every replay folder found (bounded) for its newest replay.
[[nodiscard]] DefaultReplayFolder find_default_replay_folder(const platform::KnownFolders& folders,
                                                             const platform::GameFolders& game_folders);

/// The same look, taking from `index` what it remembers of the replay folders (and keeping what it
/// lists there): a look over folders unchanged since the last one reads no replay.
[[nodiscard]] DefaultReplayFolder find_default_replay_folder(const platform::KnownFolders& folders,
                                                             const platform::GameFolders& game_folders,
                                                             NewestReplayIndex& index);

/// The log's words for why `looked.folder` was taken and which other replay folders were found:
/// "the game runs in the prefix /p", "it holds the newest replay (written 2026-01-02T03:04:05Z)",
/// then "; also found /a (newest replay written …), /b (no replay)".
[[nodiscard]] std::string describe_default_choice(const DefaultReplayFolder& looked);

/// The default replay folder in use while the setting is the default: the result of the last look,
/// kept so that the many readers (scans, the status, the lobby poller, the commands) neither walk
/// prefixes nor disagree; the re-look each wait interval and at a game's start brings it up to
/// date. One instance for the program, shared by the shell; thread-safe.
class DefaultReplayFolderTracker {
public:
    /// Looks in the folders of `folders` and `game_folders`, which must outlive the tracker.
    DefaultReplayFolderTracker(const platform::KnownFolders& folders, const platform::GameFolders& game_folders);

    DefaultReplayFolderTracker(const DefaultReplayFolderTracker&) = delete;
    DefaultReplayFolderTracker& operator=(const DefaultReplayFolderTracker&) = delete;

    /// The last look's result; the first call looks (blocking).
    [[nodiscard]] DefaultReplayFolder current();

    /// Looks again (blocking; cheap over unchanged folders), keeps the result and returns it. Looks
    /// run one at a time.
    DefaultReplayFolder look();

private:
    const platform::KnownFolders& folders_;
    const platform::GameFolders& game_folders_;
    std::mutex look_mutex_;  // held across a look; guards index_
    NewestReplayIndex index_;
    std::mutex value_mutex_;  // held only to copy last_
    std::optional<DefaultReplayFolder> last_;
};

}  // namespace tarvix_uploader_lib::settings
