#pragma once
/// Installing a verified release on Linux: the new executable is written into a private 0700
/// folder beside the running one (same file system, so the final step is one atomic rename),
/// checked again as written, made executable, asked for its version (it must start here and name
/// the version offered, or it would leave no working program behind) and renamed over the running
/// executable. The restart then executes the new file in place of this process, never through a
/// shell.

#include <chrono>
#include <cstddef>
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

/// The program's answer to "--version", one line without its line feed: "tarvix-uploader 1.2.3".
[[nodiscard]] std::string version_answer(std::string_view version);

/// The version named by an answer of that form (one line; a final line feed allowed); nullopt
/// for anything else.
[[nodiscard]] std::optional<std::string> parse_version_answer(std::string_view output);

/// How long a staged release may take to answer "--version" before it is killed.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{10'000};
/// The most of its output that is read; more is no answer of ours.
inline constexpr std::size_t kVersionProbeOutputCap = 4096;

/// What a file answered when run with "--version".
struct VersionProbe {
    enum class Outcome {
        /// It answered; `text` is the version it named.
        Answered,
        /// The file itself gave no answer (it could not be loaded, ended with a code other than 0
        /// or by a signal, or printed something else); `text` says which.
        NoAnswer,
        /// It had not ended (or something it started still held its output) when the limit came,
        /// and was killed. A busy machine or a cold disk can hold any program back that long, so
        /// this says nothing about the file; `text` says so.
        TimedOut,
        /// This system could not run anything just now (no process, no pipe); `text` says why.
        Unavailable,
    };
    Outcome outcome = Outcome::NoAnswer;
    std::string text;
};

/// Runs `executable --version` and reads its answer (parse_version_answer). No shell: the file is
/// spawned with an argument list, with no standard input, its standard error discarded, no other
/// descriptor of this process, in a process group of its own that is killed when it has not ended
/// within `limit`; at most kVersionProbeOutputCap bytes of its output are read.
[[nodiscard]] VersionProbe probe_version(const std::filesystem::path& executable,
                                         std::chrono::milliseconds limit = kVersionProbeLimit);

/// What a failed install tells of the release itself.
enum class ReleaseVerdict {
    /// Nothing: the try could not be made, or failed for a reason outside the release; it is for a
    /// later attempt.
    None,
    /// Staged here it did not answer "--version" in time. Once, that says nothing of the file (a
    /// busy machine, a cold disk); the update manager gives a release up after
    /// kTimedOutTriesBeforeRefusal such tries.
    TimedOut,
    /// Staged here it gave a definite wrong answer to "--version": no later try of that release
    /// can work on this system.
    Refused,
};

/// The outcome of an install: done, or the failure's text and what it tells of the release.
class [[nodiscard]] InstallResult {
public:
    InstallResult(Done) {}  // NOLINT: implicit like Result
    InstallResult(Failure failure, ReleaseVerdict verdict = ReleaseVerdict::None)  // NOLINT: implicit like Result
        : failure_(std::move(failure.message)), verdict_(verdict) {}

    [[nodiscard]] bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    /// The failure's text; only when !ok().
    [[nodiscard]] const std::string& error() const { return *failure_; }
    [[nodiscard]] ReleaseVerdict verdict() const { return verdict_; }
    [[nodiscard]] bool release_refused() const { return verdict_ == ReleaseVerdict::Refused; }

private:
    std::optional<std::string> failure_;
    ReleaseVerdict verdict_ = ReleaseVerdict::None;
};

/// Replaces one executable file by a verified release.
class ExecutableInstaller {
public:
    /// `executable` is the running program's file (see current_executable); a staged release has
    /// `probe_limit` to answer its version.
    explicit ExecutableInstaller(std::filesystem::path executable,
                                 std::chrono::milliseconds probe_limit = kVersionProbeLimit)
        : executable_(std::move(executable)), probe_limit_(probe_limit) {}

    [[nodiscard]] const std::filesystem::path& executable() const { return executable_; }

    /// Why a release cannot be installed here: the executable's folder is not writable by this
    /// user (a system-wide installation). nullopt when it can.
    [[nodiscard]] std::optional<std::string> blocked_reason() const;

    /// Stages `bytes` in a fresh folder "{product}-{version}-updater-XXXXXX" (mode 0700) beside
    /// the executable as kStagedReleaseName, flushes it, reads it back through `check`, gives it
    /// the executable's permission bits, runs it with "--version" (probe_version) and renames it
    /// over the executable only when it answered `version` (compared as semantic versions), then
    /// removes the folder. On any failure the executable is untouched and the staged file is
    /// removed; a release that answered definitely and wrongly (not loadable, crashed, ended with
    /// another code, printed something else or another version) is refused (release_refused());
    /// one that did not answer within the limit is ReleaseVerdict::TimedOut; one that could not be
    /// run at all tells nothing.
    /// `version` must be a semantic version text (it names the folder).
    [[nodiscard]] InstallResult install(std::string_view version, std::string_view bytes,
                                        const WrittenFileCheck& check) const;

private:
    std::filesystem::path executable_;
    std::chrono::milliseconds probe_limit_;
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
