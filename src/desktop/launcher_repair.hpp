#pragma once
/// Repair of launchers left by older installations, and removal of the old per-user installation.
///
/// The installation this build expects is the README's install step: the executable in
/// ~/.local/bin, its launcher in $XDG_DATA_HOME/applications. Launchers are the `.desktop` files
/// directly in the user's Desktop folder and in $XDG_DATA_HOME/applications; those that name the
/// product, or mention the executable's or the installer's stem, are read with GLib's key-file
/// reader, and the ones that point at an old copy or an installer are repointed at the running
/// executable (Exec's program, Path, and TryExec when present) and written back atomically.
/// An old executable a repaired launcher pointed to is deleted only when it lies in the legacy
/// installation folder ($XDG_DATA_HOME/Tarvix Replay Uploader), whose two known files
/// ("tarvix-uploader", "uninstall") and the then empty folder are removed too. Nothing runs a
/// shell; nothing is deleted anywhere else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::platform {
class KnownFolders;
}

namespace tarvix_uploader_lib::desktop {

/// The places the repair works on.
struct LauncherPaths {
    /// Where the install step puts the executable: ~/.local/bin/tarvix-uploader.
    std::filesystem::path current_install;
    /// The old per-user installation folder.
    std::filesystem::path legacy_folder;
    /// Launcher folders, in order: the Desktop, then the applications menu folder.
    std::vector<std::filesystem::path> launcher_folders;
};

/// The names of the legacy folder's files that are removed, in order.
inline constexpr std::string_view kLegacyFiles[] = {"tarvix-uploader", "uninstall"};

/// The paths for the user of `folders`; nullopt without a home folder. A launcher folder that
/// cannot be resolved is left out.
[[nodiscard]] std::optional<LauncherPaths> launcher_paths(const platform::KnownFolders& folders);

/// The comparison form of a path: lexically normal, without trailing "/". Letter case counts on
/// Linux.
[[nodiscard]] std::string normalize_path_for_compare(const std::filesystem::path& path);

/// True when `path` names the current installation's executable.
[[nodiscard]] bool is_current_install_path(const std::filesystem::path& path, const LauncherPaths& paths);

enum class LauncherVerdict { Keep, Repoint, RepointAndRemove };

/// What to do with the launcher `file_name` whose program is `target`, given the running
/// `executable`. Keep: not a ".desktop" file, no target, already the executable, or not ours.
/// Stale (repoint) when the target's file name, in ASCII lower case, is "tarvix-uploader" (an old
/// copy; with RepointAndRemove when its folder is named "Tarvix Replay Uploader" in any case),
/// starts with "tarvix-replay-uploader-setup" (an installer), starts with "tarvix replay
/// uploader_" and the launcher is named after the product or the target ends with "-setup", or
/// is anything else while the launcher's name starts with the product's name.
[[nodiscard]] LauncherVerdict classify_launcher(std::string_view file_name, const std::filesystem::path& target,
                                                const std::filesystem::path& executable);

/// The program a launcher runs: the first word of its "Exec" key (group "Desktop Entry"), as
/// GLib reads it; nullopt when the file cannot be read or has no program.
[[nodiscard]] std::optional<std::filesystem::path> launcher_target(const std::filesystem::path& launcher);

/// Points the launcher at `executable` (Exec's program, Path = its folder, TryExec when present),
/// keeping its other keys, comments and arguments, and replaces the file atomically with its
/// mode kept.
[[nodiscard]] Result<Done> repoint_launcher(const std::filesystem::path& launcher,
                                            const std::filesystem::path& executable);

/// One argument of an Exec value, quoted when it needs it (field codes such as %U stay bare).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

/// Collects the candidate launchers of every folder, then repoints the stale ones.
void repair_launchers(const LauncherPaths& paths, const std::filesystem::path& executable);

/// Removes the legacy folder's known files and the folder when empty, only when `executable` is
/// the current installation; true when anything was removed.
bool cleanup_legacy_install(const LauncherPaths& paths, const std::filesystem::path& executable);

/// At start-up, in every mode: when the running executable is the current installation, runs the
/// repair and then the legacy clean-up as one job on the blocking pool; otherwise does nothing
/// (the handle is then empty). Returns at once; nobody needs to wait for the task.
runtime::TaskHandle start_launcher_repair(runtime::Runtime& runtime, const platform::KnownFolders& folders,
                           const std::optional<std::filesystem::path>& executable);

}  // namespace tarvix_uploader_lib::desktop
