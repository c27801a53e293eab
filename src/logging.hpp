#pragma once
/// The process-wide log: every module logs through the functions below with a level, a target
/// (its module path, e.g. "tarvix_uploader_lib::pipeline") and a message. One logger writes each
/// record to the console (standard error) and, once init_logging has run, to the rotating file
/// "logs/tarvix-uploader.log" in the application data folder, each sink with its own filter.
///
/// Console filter: TARVIX_CONSOLE_LOG, comma-separated directives "level" or "target=level"
/// (the longest matching target prefix wins; default "info"). Console colours:
/// TARVIX_CONSOLE_STYLE = "auto" (colour on a terminal, the behaviour when unset), "always" or
/// "never". File filter: TARVIX_LOG_LEVEL (see log_level_from_env).

#include "runtime/clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <system_error>
#include <utility>

namespace tarvix_uploader_lib::logging {

/// Severity of one record, most severe first.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// A sink's threshold: admits records whose level number is at most its own; Off admits nothing.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(Level level);
[[nodiscard]] constexpr bool admits(LevelFilter filter, Level level) {
    return static_cast<std::uint8_t>(filter) >= static_cast<std::uint8_t>(level);
}

/// The log file's filter from TARVIX_LOG_LEVEL: trimmed and ASCII lower-cased, "off"/"none",
/// "error", "warn"/"warning", "debug", "trace"; anything else, and unset, is Info.
[[nodiscard]] LevelFilter log_level_from_env();

/// Registers the process-wide logger (console only until init_logging). Does nothing when it is
/// already registered. Before this call every record is dropped.
void install_logger();

/// Opens (creating folders as needed) "logs/tarvix-uploader.log" under `app_data_dir` and sends
/// records to it from now on, filtered by TARVIX_LOG_LEVEL read afresh. On failure logs one
/// warning to the console and the program goes on without a log file.
void init_logging(const std::filesystem::path& app_data_dir);

/// Logs "=== Tarvix Replay Uploader v{version} starting | os=linux arch=… | dry_run=… |
/// origin=… | exe=… ===" at Info; origin is the custom origin key or "production".
void log_startup_banner(std::string_view version, bool dry_run, const std::optional<std::string>& custom_origin_key);

/// True when a record of this level could reach any sink (the facade's maximum level). Log sites
/// test this before formatting.
[[nodiscard]] bool enabled(Level level);

/// Writes one already formatted record to both sinks, each applying its own filter.
void log_record(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------------------------
// Panics: the unrecoverable failure of a thread.

/// Installs, once per process, the hooks that write a panic line to the log file for every
/// std::terminate (an uncaught exception, for instance) and every fatal signal (SIGSEGV, SIGBUS,
/// SIGFPE, SIGILL, SIGABRT), then hand over to the handler that was in place before. The signal
/// hook neither allocates nor locks, so a crash inside the allocator or while the logger is busy
/// still ends the process; its timestamp is the system time whatever set_clock chose.
void install_panic_hook();

/// Where a panic was raised. std::source_location would do, but clang 14 with this standard
/// library lacks it and the fuzz builds use clang.
struct SourceLocation {
    const char* file = "<unknown>";
    unsigned line = 0;
    unsigned column = 0;

#if defined(__cpp_lib_source_location)
    [[nodiscard]] static constexpr SourceLocation current(std::source_location at = std::source_location::current()) {
        return SourceLocation{at.file_name(), at.line(), at.column()};
    }
#else
    [[nodiscard]] static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                                          unsigned line = __builtin_LINE()) {
        return SourceLocation{file, line, 0};
    }
#endif
};

/// Ends the program the way an unrecoverable failure does: writes the panic line with `message`
/// and the caller's location, reports it on standard error and exits with status 101.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

/// Names the calling thread for panic lines (and, cut to 15 bytes, for the operating system).
/// The main thread is "main"; a thread never named is "<unnamed>".
void set_thread_name(std::string_view name);
[[nodiscard]] std::string current_thread_name();

// ---------------------------------------------------------------------------------------------
// Building blocks, public for their tests.

/// "[{timestamp} {level:5} {target}] {message}\n" with the timestamp "%Y-%m-%dT%H:%M:%S%.3fZ".
[[nodiscard]] std::string format_log_line(std::chrono::system_clock::time_point t, Level level,
                                          std::string_view target, std::string_view message);

/// "[{timestamp} PANIC thread={thread} at {location}] {message}\n".
[[nodiscard]] std::string log_panic(std::chrono::system_clock::time_point t, std::string_view thread,
                                    std::string_view location, std::string_view message);

/// The log file's full name with "." and `n` appended ("tarvix-uploader.log.2").
[[nodiscard]] std::filesystem::path backup_log_name(const std::filesystem::path& log_path, unsigned n);

/// Where the log's timestamps come from (the system clock unless a test sets another).
void set_clock(std::shared_ptr<runtime::Clock> clock);

/// The rotating log file: appends whole lines with one unbuffered write each, keeps its size in
/// memory, and before a line would take a non-empty file past 5 MiB moves it to ".1" (older
/// backups shift to ".2" and ".3", the oldest is dropped). Not thread-safe: the logger serialises
/// writers. Owns its file descriptor.
class LogFileSink {
public:
    static constexpr std::uint64_t kMaxBytes = 5'242'880;
    static constexpr unsigned kMaxBackups = 3;

    /// Opens `path` for appending, creating it when missing, and takes over its length. A link,
    /// pipe or the like in the file's place is never written through: it is set aside (see
    /// `set_aside`) and a new file made. The same holds whenever the file is opened again.
    [[nodiscard]] static std::unique_ptr<LogFileSink> open(const std::filesystem::path& path, std::error_code& ec);

    ~LogFileSink();
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;
    LogFileSink(LogFileSink&&) = delete;
    LogFileSink& operator=(LogFileSink&&) = delete;

    /// Rotates when due, (re)opens the file when needed and writes the line. An error loses this
    /// line only; the next line tries again.
    [[nodiscard]] std::error_code write_log_line(std::string_view line);

    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    /// Where the last thing set aside from the file's place went, and what it was.
    [[nodiscard]] const std::optional<std::pair<std::filesystem::path, std::string>>& set_aside() const {
        return set_aside_;
    }

private:
    LogFileSink(std::filesystem::path path, int fd, std::uint64_t size);
    /// Closes the file, shifts the backups and moves the file to ".1"; false when the file is
    /// still at its path because it could not be moved.
    [[nodiscard]] bool rotate();
    [[nodiscard]] std::error_code reopen();

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    /// The size past which the next line rotates; raised after a failed move of the file so that
    /// a file that cannot be moved is appended to instead of shifting (and losing) the backups on
    /// every line.
    std::uint64_t rotate_limit_ = kMaxBytes;
    std::optional<std::pair<std::filesystem::path, std::string>> set_aside_;
};

}  // namespace tarvix_uploader_lib::logging
