#pragma once
/// Repair of launchers left by older installations, and removal of the old per-user installation.
///
/// The installation this build expects is the README's install step: the executable in
/// ~/.local/bin, its launcher in $XDG_DATA_HOME/applications. Launchers are the `.desktop` files
/// directly in the user's Desktop folder and in $XDG_DATA_HOME/applications; those that name the
/// product, or mention the executable's or the installer's stem, are read with GLib's key-file
/// reader. A launcher whose command already starts this installation, directly or through a
/// wrapper (`env VAR=1 …`, `gamemoderun …`, `sh -c "…"`), is left alone; in the others only the
/// word that names an old copy or an installer is repointed at the running executable, with the
/// wrapper and the arguments kept (Path, and TryExec when it named the old program, follow), and
/// the file is written back atomically. A launcher that is a link (kept by a dotfiles manager) is
/// never rewritten: it is logged instead.
/// An old executable a repaired launcher pointed to is deleted only when it lies in the legacy
/// installation folder ($XDG_DATA_HOME/Tarvix Replay Uploader), whose two known files
/// ("tarvix-uploader", "uninstall") and the then empty folder are removed too. Nothing runs a
/// shell; nothing is deleted anywhere else.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::platform {
class KnownFolders;
}

namespace tarvix_uploader_lib::desktop {

/// The places the repair works on.
struct LauncherPaths {
    /// The user's home folder: "~/" and "$HOME/" in a launcher's command stand for it.
    std::filesystem::path home;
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

/// Where the program to repoint lies in a launcher's Exec value.
struct ExecProgram {
    /// The Exec word (after GLib's splitting).
    std::size_t word = 0;
    /// When the word is a script run by a shell (`sh -c SCRIPT`): the program's bytes in it,
    /// [first, second).
    std::optional<std::pair<std::size_t, std::size_t>> span;
    /// The program as written, quotes removed.
    std::string written;
    /// The program as a path: a leading "~/", "$HOME/" or "${HOME}/" taken as the home folder.
    std::filesystem::path path;
};

/// What to do with one launcher, and the program a repoint replaces.
struct LauncherPlan {
    LauncherVerdict verdict = LauncherVerdict::Keep;
    ExecProgram program;
};

/// The plan for the launcher `file_name` whose Exec value splits into `words`. Keep when any
/// word of the command (also inside a `sh -c` script) names `executable`: it already starts this
/// installation, whatever wraps it. Otherwise the first word that names an old copy or an
/// installer (classify_launcher of that word), wherever a wrapper put it; else, for a launcher
/// named after the product, the program behind the known wrappers (env with its options and
/// assignments, gamemoderun, prime-run). Options and assignments ("-x", "NAME=value") are never
/// taken for a program; a script's own program is repointed only when it names an old copy or an
/// installer.
[[nodiscard]] LauncherPlan plan_launcher(std::string_view file_name, const std::vector<std::string>& words,
                                         const std::filesystem::path& executable, const std::filesystem::path& home);

/// `words` with the program replaced by `executable`, everything else as it was; inside a script
/// the path is quoted for the shell when it needs it.
[[nodiscard]] std::vector<std::string> repoint_exec(std::vector<std::string> words, const ExecProgram& program,
                                                    const std::filesystem::path& executable);

/// The words of a launcher's "Exec" key (group "Desktop Entry"), as GLib splits them; nullopt when
/// the file cannot be read or has no program.
[[nodiscard]] std::optional<std::vector<std::string>> launcher_exec(const std::filesystem::path& launcher);

/// Replaces `program` in the launcher's command by `executable` (repoint_exec; Path = its folder,
/// TryExec when it named the old program), keeping its other keys, comments and arguments, and
/// replaces the file atomically with its mode kept. Refuses a launcher that is a link or not a
/// regular file, and one whose command no longer holds `program` where the plan found it.
[[nodiscard]] Result<Done> repoint_launcher(const std::filesystem::path& launcher, const ExecProgram& program,
                                            const std::filesystem::path& executable);

/// One argument of an Exec value, quoted when it needs it (field codes such as %U stay bare).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

/// Collects the candidate launchers of every folder, then repoints the stale ones; a stale one
/// that is a link is logged and left as it is.
void repair_launchers(const LauncherPaths& paths, const std::filesystem::path& executable);

/// Removes the legacy folder's known files and the folder when empty, only when `executable` is
/// the current installation; true when anything was removed.
bool cleanup_legacy_install(const LauncherPaths& paths, const std::filesystem::path& executable);

/// At start-up, outside dry-run mode (a dry run leaves the launchers alone): when the running
/// executable is the current installation, runs the repair and then the legacy clean-up as one
/// job on the blocking pool; otherwise does nothing (the handle is then empty). Returns at once;
/// nobody needs to wait for the task.
runtime::TaskHandle start_launcher_repair(runtime::Runtime& runtime, const platform::KnownFolders& folders,
                           const std::optional<std::filesystem::path>& executable);

}  // namespace tarvix_uploader_lib::desktop
