#pragma once
// Small helpers the test suites and benchmarks share: private temporary folders, scoped
// environment variables, whole-file reads and writes, noise over a file, a polling wait, and the
// folder of real replays.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

/// A fresh private folder under the temporary directory (mode 0700, from mkdtemp), removed with
/// everything in it when the object goes away.
class TempDir {
public:
    /// Makes `<temp>/<prefix>-XXXXXX`; throws std::system_error when the folder cannot be made.
    explicit TempDir(std::string_view prefix = "tarvix-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = std::move(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    /// The folder's absolute path.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Sets one environment variable (or, given std::nullopt, unsets it) for the life of the object,
/// then puts back whatever was there before, including its absence.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv(ScopedEnv&&) = delete;
    ScopedEnv& operator=(ScopedEnv&&) = delete;

private:
    void apply(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

/// The whole content of a file, byte for byte; empty when it cannot be read.
[[nodiscard]] inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Replaces a file's content, creating its parent folders first.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// Overwrites everything after the first `keep` bytes of a file with noise (the same noise every
/// time), as bad sectors or a copy cut short leave a database: its first page intact, the rest not.
inline void overwrite_with_noise_after(const std::filesystem::path& path, std::uint64_t keep) {
    const std::uint64_t size = std::filesystem::file_size(path);
    std::string noise;
    std::uint32_t x = 2463534242u;
    for (std::uint64_t i = keep; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise.push_back(static_cast<char>(x & 0xFF));
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(keep));
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

/// The entries of `dir` whose names start with `prefix`, in the folder's order.
[[nodiscard]] inline std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir,
                                                                       std::string_view prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    return out;
}

/// What the file at `path` was set aside as beside it ("{name}.broken-…"), journal files that
/// went with it ("-wal", "-shm") left out.
[[nodiscard]] inline std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out = files_starting(path.parent_path(), path.filename().string() + ".broken-");
    std::erase_if(out, [](const std::filesystem::path& p) {
        const std::string name = p.filename().string();
        return name.ends_with("-wal") || name.ends_with("-shm");
    });
    return out;
}

/// Makes `path` a sparse file of `size` zero bytes: as large as a test needs, without taking the
/// disk or memory. False when it cannot be made.
[[nodiscard]] inline bool sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return made;
}

/// The whole content of a file as bytes; empty when it cannot be read.
[[nodiscard]] inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    const std::string content = read_file(path);
    return {content.begin(), content.end()};
}

#ifdef TARVIX_REPLAY_DIR
/// The folder of real replays the suites walk: the one named by QIRN_EXTRA_REPLAYS when it is set
/// and not empty, else the project's sample folder.
[[nodiscard]] inline std::filesystem::path replay_dir() {
    if (const char* extra = std::getenv("QIRN_EXTRA_REPLAYS"); extra != nullptr && *extra != '\0') return extra;
    return TARVIX_REPLAY_DIR;
}

/// Every ".StormReplay" file under replay_dir(), sorted; empty when the folder cannot be read.
[[nodiscard]] inline std::vector<std::filesystem::path> replay_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(replay_dir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".StormReplay") out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}
#endif

/// Polls `done` every few milliseconds until it holds or `timeout` passes; answers its last value.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds{10}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

/// Stands at the writing end of the named pipe `path` for a reader that opens it: such an open
/// would otherwise wait for ever. The first reader gets `content` and then the end of the stream.
/// `stop()` ends the stand-in; then `was_read()` tells whether anybody opened the pipe to read.
class PipeWriterStandIn {
public:
    PipeWriterStandIn(std::filesystem::path path, std::string content)
        : path_(std::move(path)), content_(std::move(content)), thread_([this] { run(); }) {}
    ~PipeWriterStandIn() { stop(); }
    PipeWriterStandIn(const PipeWriterStandIn&) = delete;
    PipeWriterStandIn& operator=(const PipeWriterStandIn&) = delete;
    PipeWriterStandIn(PipeWriterStandIn&&) = delete;
    PipeWriterStandIn& operator=(PipeWriterStandIn&&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] bool was_read() const { return read_; }

private:
    void run() {
        while (!stopping_) {
            // Without a reader a non-blocking open for writing fails (ENXIO): it succeeds exactly
            // when someone holds the pipe open to read.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
                    read_ = true;
                    (void)!::write(fd, content_.data(), content_.size());
                }
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
    }

    std::filesystem::path path_;
    std::string content_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> read_{false};
    std::thread thread_;
};

}  // namespace test_support
