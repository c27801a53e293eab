#pragma once
// The real executable as a child process, for the end-to-end tests and the start-up benchmark:
// started with a chosen environment (never a shell), its output in a file, waited for, ended with
// SIGTERM; and a wait for a text to show up in a file (the program's log) that wakes on every
// change of the file's folder instead of polling on a timer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace test_support {

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

/// Waits until `done(text of file)` holds or `timeout` passes; false on timeout. Wakes on every
/// change in the file's folder (created when missing).
inline bool wait_for_file(const std::filesystem::path& file, const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::filesystem::create_directories(file.parent_path());
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd, file.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    bool ok = false;
    while (!(ok = done(read_file(file))) && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0) {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    ::close(fd);
    return ok;
}

/// One run of a program with exactly the environment given (and `args` after its name), plus a proxy that refuses at once for
/// every host but this machine's (the program's update feed, outside the dry run, is on the
/// internet; the fake services listen on loopback, which is never proxied); killed when still
/// running at the end.
class ChildProgram {
public:
    ChildProgram(const std::string& executable, std::vector<std::string> env, const std::filesystem::path& output,
                 const std::filesystem::path& working_dir, std::vector<std::string> args = {})
        : output_(output) {
        env.emplace_back("http_proxy=http://127.0.0.1:9");
        env.emplace_back("https_proxy=http://127.0.0.1:9");
        env.emplace_back("no_proxy=localhost,127.0.0.1,::1");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = executable;
        std::vector<char*> argv = {exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] bool running() {
        if (status_ || pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return !status_;
    }
    /// The exit status (128 + signal for a signal) once the process ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            // Nothing signals a child's end to a waiter with a deadline; look again shortly.
            ::usleep(10'000);
        }
        if (!status_) return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }
    std::optional<int> terminate(std::chrono::milliseconds timeout) {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return wait_exit(timeout);
    }
    /// A field of the process's /proc status as a number (KiB for memory), 0 when it cannot be read.
    [[nodiscard]] std::uint64_t status_field(const std::string& field) const {
        std::istringstream in(read_file("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
        }
        return 0;
    }
    /// Resident memory in KiB (VmRSS), 0 when it cannot be read.
    [[nodiscard]] std::uint64_t resident_kib() const { return status_field("VmRSS"); }
    [[nodiscard]] std::string output() const { return read_file(output_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
};

}  // namespace test_support
