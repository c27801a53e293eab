/*
 * Puts a downloaded release in the place of the program's executable, and can run an executable
 * anew within the same process. Installing stages the bytes in a folder beside the executable,
 * reads them back for the caller's check, starts the staged file with --version, and only then
 * renames it over the old one. Every failure before the rename leaves the old program in place,
 * and the verdict sent with it tells a refused release from a slow one. Restarting is a separate
 * step, which returns only when it failed.
 */
#include "desktop/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "desktop/errno_text.hpp"
#include "desktop/product.hpp"
#include "desktop/semver.hpp"
#include "logging.hpp"
#include "util/fd.hpp"
#include "util/time.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";
/// How often the probe looks whether its child ended, where the kernel offers no process
/// descriptor to wait on.
constexpr int kExitPollMs = 10;

// A write may take only part of the bytes, so the rest is offered again. On false, errno still
// holds the reason for the caller's message.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> read_all(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link in the file's place, so what is read is the staged file
    // itself.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Failure{errno_text(errno)};
    std::string out;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure{errno_text(errno)};
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Makes a rename in the folder last through a power loss. Errors are ignored, because by then the
// new file is already in place.
void fsync_dir(const std::filesystem::path& dir) {
    util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

/// Removes the staging folder and what the installer put in it; nothing else.
void remove_staging(const std::filesystem::path& dir) {
    ::unlink((dir / kStagedReleaseName).c_str());
    ::rmdir(dir.c_str());
}

/// A spawn error that lies with the file (it cannot be loaded here), not with the system.
bool file_cannot_load(int err) {
    // These errors become NoAnswer, for which install refuses the release. Others, such as ENOMEM
    // or EACCES, become Unavailable and leave the release without a verdict.
    return err == ENOEXEC || err == ENOENT || err == ELIBBAD || err == ELIBACC || err == EISDIR || err == ENOTDIR ||
           err == ELOOP || err == E2BIG;
}

/// A few characters of what a release printed, for the message.
std::string quoted_start(std::string_view output) {
    std::string text(output.substr(0, 80));
    // Line breaks and tabs become spaces so that the message stays on one line.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return fmt::format("\"{}{}\"", text, output.size() > 80 ? "..." : "");
}

}  // namespace

// parse_version_answer reads exactly this form. An installed program also parses the answer of the
// release that is to replace it, so a change of the form here makes older programs refuse the new
// release.
std::string version_answer(std::string_view version) { return fmt::format("{} {}", kExecutableName, version); }

std::optional<std::string> parse_version_answer(std::string_view output) {
    // One closing newline is allowed. Another anywhere, or a blank within the version, means the
    // program printed something other than its version.
    if (output.ends_with('\n')) output.remove_suffix(1);
    if (output.find('\n') != std::string_view::npos) return std::nullopt;
    const std::string prefix = fmt::format("{} ", kExecutableName);
    if (!output.starts_with(prefix)) return std::nullopt;
    const std::string_view version = output.substr(prefix.size());
    if (version.empty() || version.find_first_of(" \t\r") != std::string_view::npos) return std::nullopt;
    return std::string(version);
}

// Starts the file with --version, collects its standard output and waits for both its exit and the
// end of that output, up to the limit. Unavailable means that this system could not run the test;
// NoAnswer and TimedOut describe how the release behaved.
VersionProbe probe_version(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
    using Outcome = VersionProbe::Outcome;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {Outcome::Unavailable, fmt::format("no pipe: {}", errno_text(errno))};
    util::UniqueFd output(fds[0]);
    util::UniqueFd output_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 has no close-on-exec flag, so standard output survives the exec while
    // both original pipe ends are closed.
    posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing of this process (its lock, its socket, its ledger) reaches the release.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // A signal mask and ignored signals are inherited through exec. Clearing the mask and
    // restoring the defaults starts the release in a plain state, whatever this process has set.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own, so that whatever it starts is killed with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Without these flags the group, mask and defaults set above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = executable.string();
    std::string flag = "--version";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the code below uses the returned value and
    // not errno.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // This process must give up its write end, or the read below would never see the end of the
    // output and every probe would run into the limit.
    output_end.reset();
    if (spawned != 0) {
        if (file_cannot_load(spawned)) {
            return {Outcome::NoAnswer, fmt::format("could not be started ({})", errno_text(spawned))};
        }
        return {Outcome::Unavailable, fmt::format("could not start a process: {}", errno_text(spawned))};
    }

    // Where the kernel has no pidfd_open, the call gives -1 and the descriptor is invalid; the
    // loop then wakes every kExitPollMs to ask waitpid.
    util::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    bool ended = false;
    bool closed = false;
    bool too_long = false;
    int watch_error = 0;  // poll's errno when the process could not be watched
    int status = 0;
    // Both are needed: after the exit there may still be output in the pipe, and the end of the
    // output says nothing about the exit status.
    while (!(ended && closed) && !too_long) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waits[2];
        nfds_t count = 0;
        // The output goes in first, so while it is open it is waits[0]; the read below relies on
        // that place.
        if (!closed) waits[count++] = pollfd{output.get(), POLLIN, 0};
        if (!ended && exit_fd.valid()) waits[count++] = pollfd{exit_fd.get(), POLLIN, 0};
        // The cap keeps a long limit within the range of int. When it runs out, the loop simply
        // goes round again until the deadline.
        int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        if (!ended && !exit_fd.valid()) timeout = std::min(timeout, kExitPollMs);
        const int ready = ::poll(waits, count, timeout);
        if (ready < 0 && errno != EINTR) {
            watch_error = errno;
            break;
        }
        // Every event is taken, not just POLLIN: a closed pipe may report only a hang-up, and the
        // read then returns 0 and sets closed.
        if (!closed && ready > 0 && waits[0].revents != 0) {
            char buffer[1024];
            const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n == 0) {
                closed = true;
            } else if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                // Output beyond the cap ends the loop, so a release that prints without end cannot
                // fill memory; text exceeds the cap by less than one buffer.
                too_long = text.size() > kVersionProbeOutputCap;
            } else if (errno != EINTR && errno != EAGAIN) {
                closed = true;
            }
        }
        if (!ended) {
            const pid_t waited = ::waitpid(pid, &status, WNOHANG);
            // Once the child is reaped it must not be waited for again, which is why ended guards
            // both this call and the one after the kill.
            ended = waited == pid;
        }
    }
    if (!ended || !closed) {
        // It, or something it started that still holds its output, runs on: end the whole group.
        ::kill(-pid, SIGKILL);
        // SIGKILL cannot be caught, so the wait without a time limit is for a process that is
        // already ending; it leaves no zombie behind.
        if (!ended) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Tested first, because the loop usually stops here with the process still running, which
    // would otherwise be reported as a timeout.
    if (too_long) return {Outcome::NoAnswer, fmt::format("printed more than {} bytes", kVersionProbeOutputCap)};
    if (watch_error != 0 && (!ended || !closed)) {
        return {Outcome::Unavailable, fmt::format("could not watch the process: {}", errno_text(watch_error))};
    }
    // Still running, or something it started still holds its output: no answer in time.
    if (!ended || !closed) {
        return {Outcome::TimedOut, fmt::format("did not answer within {}", util::duration_text(limit))};
    }
    // From here on the process has ended by itself and its output is complete, so status and text
    // can be judged.
    if (WIFSIGNALED(status)) {
        return {Outcome::NoAnswer, fmt::format("was ended by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)))};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return {Outcome::NoAnswer, fmt::format("exited with code {}", WEXITSTATUS(status))};
    }
    auto version = parse_version_answer(text);
    if (!version) return {Outcome::NoAnswer, fmt::format("answered {} instead of its version", quoted_start(text))};
    return {Outcome::Answered, std::move(*version)};
}

std::optional<std::string> ExecutableInstaller::blocked_reason() const {
    const std::filesystem::path dir = executable_.parent_path();
    // Creating the staging folder and renaming over the executable both need write and search
    // rights on the folder; the rights of the executable file itself do not matter.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return fmt::format(
            "Updates cannot be installed here: the folder {} is not writable by this user (a system-wide "
            "installation). Update through the system's package manager.",
            dir.string());
    }
    return std::nullopt;
}

// Needs the caller's check to judge the bytes, and changes the installed executable only in the
// rename near the end.
InstallResult ExecutableInstaller::install(std::string_view version, std::string_view bytes,
                                           const WrittenFileCheck& check) const {
    if (auto blocked = blocked_reason()) return Failure{*blocked};
    for (char c : version) {
        // The version names the folder; a semantic version never holds a separator, but a name
        // is never built from anything else.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        // "1.2.0-rc.1+5" passes; "../x" is refused at its slash, before any folder is created.
        if (!ok) return Failure{fmt::format("Invalid update version {}", version)};
    }
    struct stat current {};
    // Keeps the permissions of the installed file and adds full rights for the owner: 0644 becomes
    // 0744. Bits above 0777, such as set-user-ID, are dropped. If the file cannot be examined,
    // 0755 is used.
    const mode_t mode = ::stat(executable_.c_str(), &current) == 0 ? (current.st_mode & 0777) | 0700 : 0755;

    const std::filesystem::path dir = executable_.parent_path();
    // The staging folder lies beside the executable because rename works only within one file
    // system.
    std::string pattern = (dir / fmt::format("{}-{}-updater-XXXXXX", kProductName, version)).string();
    // mkdtemp replaces the six X in pattern itself and creates the folder with access for this
    // user alone, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return Failure{fmt::format("Could not create the update folder in {}: {}", dir.string(), errno_text(errno))};
    }
    const std::filesystem::path staging(pattern);
    const std::filesystem::path staged = staging / kStagedReleaseName;

    // Once the folder exists, every failure must return through here, or the staging folder stays
    // behind. The default verdict None is for failures that do not come from trying the release.
    auto fail = [&](std::string message, ReleaseVerdict verdict = ReleaseVerdict::None) -> InstallResult {
        remove_staging(staging);
        return InstallResult(Failure{std::move(message)}, verdict);
    };

    {
        util::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (fd.get() < 0) return fail(fmt::format("Could not write the update: {}", errno_text(errno)));
        // The contents are forced to disk before the rename, so that after a power loss the
        // program's name does not lead to a half-written file.
        if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            return fail(fmt::format("Could not write the update: {}", errno_text(errno)));
        }
        // Closed explicitly to learn of a late write error. It must also happen before the probe,
        // since Linux refuses to execute a file that is open for writing (ETXTBSY).
        if (const int err = fd.close(); err != 0) return fail(fmt::format("Could not write the update: {}", errno_text(err)));
    }
    // What lies on disk is what gets executed: check it, not the bytes in memory.
    auto written = read_all(staged);
    if (!written) return fail(fmt::format("Could not read back the update: {}", written.error()));
    if (auto checked = check(written.value()); !checked) return fail(checked.error());
    // The mode given to open is cut down by the umask; chmod sets the exact one.
    if (::chmod(staged.c_str(), mode) != 0) {
        return fail(fmt::format("Could not make the update executable: {}", errno_text(errno)));
    }
    // The only copy of the program is replaced next: the release must start here and know itself
    // as the version offered, or every later start would fail with no updater left to mend it.
    const VersionProbe answer = probe_version(staged, probe_limit_);
    // Only a release that answered with the offered version leaves this switch towards the rename;
    // every other case returns.
    switch (answer.outcome) {
        case VersionProbe::Outcome::Unavailable:
            return fail(fmt::format("Could not try the update v{} before installing it: {}", version, answer.text));
        case VersionProbe::Outcome::TimedOut:
            // Slowness once proves nothing against the release: it stays pending for a later try,
            // and only the update manager, counting the tries, may give it up.
            return fail(fmt::format("Update v{} {} when tried before installing it (the system may be busy). It was "
                                    "not installed; it will be tried again later.",
                                    version, answer.text),
                        ReleaseVerdict::TimedOut);
        case VersionProbe::Outcome::NoAnswer:
            return fail(fmt::format("Update v{} does not run on this system: started with --version, it {}. It was not "
                                    "installed.",
                                    version, answer.text),
                        ReleaseVerdict::Refused);
        case VersionProbe::Outcome::Answered: {
            // Parsed versions are compared, not texts. If either cannot be parsed, that counts as
            // a mismatch and the release is refused.
            const auto offered = parse_semver(version);
            const auto named = parse_semver(answer.text);
            if (!offered || !named || !(offered.value() == named.value())) {
                return fail(fmt::format("Update v{} calls itself version {} when started. It was not installed.", version,
                                        answer.text),
                            ReleaseVerdict::Refused);
            }
            break;
        }
    }
    // The name changes over in one step, so a start at any moment finds either the old program or
    // the new one. The running process keeps the old file, whose /proc link then ends in "
    // (deleted)".
    if (::rename(staged.c_str(), executable_.c_str()) != 0) {
        return fail(fmt::format("Could not replace {}: {}", executable_.string(), errno_text(errno)));
    }
    fsync_dir(dir);
    ::rmdir(staging.c_str());
    logging::info(kTarget, "Replaced {} with v{}", executable_.string(), version);
    return Done{};
}

// After an update the link reads "/opt/app/tool (deleted)", and this gives "/opt/app/tool", where
// the new release now lies.
std::filesystem::path executable_from_proc_link(const std::filesystem::path& link) {
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = link.native();
    if (!text.ends_with(kDeleted)) return link;
    std::error_code ec;
    const std::filesystem::path stripped = text.substr(0, text.size() - kDeleted.size());
    // The suffix is removed only when no file really bears the full name and a regular file exists
    // under the shorter one; otherwise the link is returned unchanged.
    if (std::filesystem::exists(link, ec) || !std::filesystem::is_regular_file(stripped, ec)) return link;
    return stripped;
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return executable_from_proc_link(path);
}

// The kernel ends each argument with a zero byte, so empty arguments survive: "app\0\0" gives
// "app" and "". An unreadable file gives an empty list.
std::vector<std::string> current_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        // A last argument without its zero byte is still taken, up to the end of the text.
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string exec_executable(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    // The descriptors are marked and not closed: if the exec fails, this process goes on with its
    // files and sockets still open. Standard input, output and error are passed on.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: mark each open descriptor by hand.
        if (DIR* d = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(d);
            while (dirent* e = ::readdir(d)) {
                // The entries "." and ".." come out as 0 and are left out by the test for more
                // than 2.
                const int fd = std::atoi(e->d_name);
                if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            ::closedir(d);
        }
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv points into the caller's strings, which must stay unchanged until the exec; execv does
    // not write to them despite its parameter type.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    // Reached only when execv failed, since a successful call does not return.
    return errno_text(errno);
}

Result<Done> restart_in_place(const std::filesystem::path& executable) {
    auto args = current_arguments();
    // A program expects its own name as the first argument, so the path stands in when /proc gave
    // none.
    if (args.empty()) args.push_back(executable.string());
    // Logged beforehand, because after a successful exec none of this code runs any more.
    logging::info(kTarget, "Restarting {}", executable.string());
    return Failure{exec_executable(executable, args)};
}

}  // namespace tarvix_uploader_lib::desktop
