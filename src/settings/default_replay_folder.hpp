#pragma once
/// The game's default replay folder. Natively it is "Heroes of the Storm/Accounts" in the XDG
/// Documents folder; a game run under Wine or Proton keeps it in its prefix's Documents folder
/// (a Proton prefix's steamuser/Documents is a folder of its own, not a link to the user's).

#include <filesystem>
#include <optional>
#include <vector>

namespace tarvix_uploader_lib::platform {
class GameFolders;
class KnownFolders;
}  // namespace tarvix_uploader_lib::platform

namespace tarvix_uploader_lib::settings {

/// Where the default replay folder was looked for and what was found.
struct DefaultReplayFolder {
    /// The folder to use: the first that exists of the Documents form and the prefixes' forms (of
    /// these, the one holding the newest replay); the Documents form when none exists; none when
    /// Documents cannot be resolved and no prefix holds one.
    std::optional<std::filesystem::path> folder;
    /// Whether `folder` exists.
    bool found = false;
    /// The XDG Documents form, looked at first.
    std::optional<std::filesystem::path> documents_form;
    /// The prefixes whose drive_c/users/*/Documents (and My Documents) were looked in, in order.
    std::vector<std::filesystem::path> prefixes;
};

/// Looks for the default replay folder. Blocking: lists the prefixes and, when several of them
/// hold a replay folder, walks those folders (bounded) for their newest replay.
[[nodiscard]] DefaultReplayFolder find_default_replay_folder(const platform::KnownFolders& folders,
                                                             const platform::GameFolders& game_folders);

}  // namespace tarvix_uploader_lib::settings
