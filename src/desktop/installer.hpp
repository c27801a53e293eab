#pragma once
/// Installing a verified release on Linux: the new executable is written into a private 0700
/// folder beside the running one (same file system, so the final step is one atomic rename),
/// checked again as written, made executable and renamed over the running executable. The
/// restart then executes the new file in place of this process, never through a shell.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarvix_uploader_lib::desktop {

/// The name of the staged release inside its folder; the leftover clean-up accepts it.
inline constexpr std::string_view kStagedReleaseName = "tarvix-uploader.bin";

/// Checks the bytes as they were written to disk; the installer renames nothing unless it passes.
using WrittenFileCheck = std::function<Result<Done>(std::string_view written)>;

/// Replaces one executable file by a verified release.
class ExecutableInstaller {
public:
    /// `executable` is the running program's file (see current_executable).
    explicit ExecutableInstaller(std::filesystem::path executable) : executable_(std::move(executable)) {}

    [[nodiscard]] const std::filesystem::path& executable() const { return executable_; }

    /// Why a release cannot be installed here: the executable's folder is not writable by this
    /// user (a system-wide installation). nullopt when it can.
    [[nodiscard]] std::optional<std::string> blocked_reason() const;

    /// Stages `bytes` in a fresh folder "{product}-{version}-updater-XXXXXX" (mode 0700) beside
    /// the executable as kStagedReleaseName, flushes it, reads it back through `check`, gives it
    /// the executable's permission bits and renames it over the executable, then removes the
    /// folder. On any failure the executable is untouched and the staged file is removed.
    /// `version` must be a semantic version text (it names the folder).
    [[nodiscard]] Result<Done> install(std::string_view version, std::string_view bytes,
                                       const WrittenFileCheck& check) const;

private:
    std::filesystem::path executable_;
};

/// The running program's executable file, resolved (/proc/self/exe); nullopt when unknown. Also
/// right after an install, when the kernel names the replaced file "{path} (deleted)": the path
/// then holds the new release, which is what a restart must run.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

/// The rule behind current_executable for one link text: a trailing " (deleted)" is dropped when
/// the text itself names nothing and the path without it names a file.
[[nodiscard]] std::filesystem::path executable_from_proc_link(const std::filesystem::path& link);

/// The running program's arguments, argv[0] first (/proc/self/cmdline); empty when unknown.
[[nodiscard]] std::vector<std::string> current_arguments();

/// Replaces this process by `executable` run with `args` (args[0] included): every descriptor
/// above standard error is marked close-on-exec first, so no lock or socket of this run leaks
/// into the next. Returns only when the exec failed, with the system's text.
[[nodiscard]] std::string exec_executable(const std::filesystem::path& executable,
                                          const std::vector<std::string>& args);

/// The restart after an install: exec_executable with this run's own arguments. Returns only when
/// the exec failed, with its text. The shell releases what the next run needs (its single-instance
/// lock, its window) before it calls this.
[[nodiscard]] Result<Done> restart_in_place(const std::filesystem::path& executable);

}  // namespace tarvix_uploader_lib::desktop
