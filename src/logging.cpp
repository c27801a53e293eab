#include "logging.hpp"

#include "env.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

namespace tarvix_uploader_lib::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::logging";

// ------------------------------------------------------------------------------ console filter

std::optional<LevelFilter> parse_filter_word(std::string_view word) {
    const std::string w = util::ascii_lower(word);
    if (w == "off") return LevelFilter::Off;
    if (w == "error") return LevelFilter::Error;
    if (w == "warn") return LevelFilter::Warn;
    if (w == "info") return LevelFilter::Info;
    if (w == "debug") return LevelFilter::Debug;
    if (w == "trace") return LevelFilter::Trace;
    return std::nullopt;
}

/// The console's filter: a default level and per-target levels (longest matching prefix wins).
struct ConsoleFilter {
    LevelFilter fallback = LevelFilter::Info;
    std::vector<std::pair<std::string, LevelFilter>> targets;

    [[nodiscard]] LevelFilter for_target(std::string_view target) const {
        LevelFilter result = fallback;
        std::size_t best = 0;
        for (const auto& [name, level] : targets) {
            // Among equally long matches the directive written last wins.
            if (target.starts_with(name) && name.size() >= best) {
                result = level;
                best = name.size();
            }
        }
        return result;
    }
    [[nodiscard]] LevelFilter max_level() const {
        LevelFilter m = fallback;
        for (const auto& t : targets) m = std::max(m, t.second);
        return m;
    }
};

ConsoleFilter parse_console_filter(const std::optional<std::string>& text) {
    ConsoleFilter filter;
    if (!text) return filter;
    std::optional<LevelFilter> fallback;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view directive = util::trim_white_space(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (directive.empty()) continue;
        const auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (const auto level = parse_filter_word(directive)) {
                fallback = level;
            } else {
                filter.targets.emplace_back(std::string(directive), LevelFilter::Trace);
            }
            continue;
        }
        const std::string_view name = util::trim_white_space(directive.substr(0, eq));
        const auto level = parse_filter_word(util::trim_white_space(directive.substr(eq + 1)));
        if (name.empty() || !level) continue;
        filter.targets.emplace_back(std::string(name), *level);
    }
    if (fallback) {
        filter.fallback = *fallback;
    } else if (!filter.targets.empty()) {
        // Only targets named: everything else stays quiet.
        filter.fallback = LevelFilter::Off;
    }
    return filter;
}

bool console_colour() {
    const auto style = env::read_switch("TARVIX_CONSOLE_STYLE");
    if (style == "always") return true;
    if (style == "never") return false;
    return ::isatty(STDERR_FILENO) == 1;
}

// ------------------------------------------------------------------------------ the logger

/// The one logger of the process. Built on first use and never destroyed, so threads still
/// logging while the process exits find it intact.
struct FileLogger {
    ConsoleFilter console;
    bool colour = false;
    std::mutex sink_mutex;
    std::unique_ptr<LogFileSink> file_sink;  // guarded by sink_mutex
    std::atomic<std::uint8_t> file_level{static_cast<std::uint8_t>(LevelFilter::Info)};
    std::atomic<bool> file_enabled{false};
    std::atomic<bool> installed{false};
};

std::atomic<FileLogger*> g_logger{nullptr};
std::atomic<std::uint8_t> g_max_level{0};  // Off until the logger is registered

FileLogger& build_logger() {
    static FileLogger* const logger = [] {
        auto* l = new FileLogger;
        l->console = parse_console_filter(env::read_var("TARVIX_CONSOLE_LOG"));
        l->colour = console_colour();
        l->file_level.store(static_cast<std::uint8_t>(log_level_from_env()));
        g_logger.store(l, std::memory_order_release);
        return l;
    }();
    return *logger;
}

void refresh_max_level(FileLogger& l) {
    const auto console_max = static_cast<std::uint8_t>(l.console.max_level());
    g_max_level.store(std::max(console_max, l.file_level.load()), std::memory_order_relaxed);
}

std::atomic<std::shared_ptr<runtime::Clock>>& clock_slot() {
    static std::atomic<std::shared_ptr<runtime::Clock>> slot{runtime::Clock::system()};
    return slot;
}

std::chrono::system_clock::time_point now() { return clock_slot().load()->now(); }

/// Writes every byte, resuming after interruptions and short writes.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

/// The record line of both sinks; the console wraps the level in `colour` and a reset when it
/// colours its output.
std::string styled_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::string_view colour = {}) {
    const std::string_view reset = colour.empty() ? std::string_view{} : "\x1b[0m";
    return fmt::format("[{} {}{:5}{} {}] {}\n", util::format_rfc3339_millis(t), colour, level_name(level), reset,
                       target, message);
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[36m";
    }
    return {};
}

void write_console(const FileLogger& l, std::chrono::system_clock::time_point t, Level level, std::string_view target,
                   std::string_view message) {
    const std::string line = styled_line(t, level, target, message, l.colour ? level_colour(level) : std::string_view{});
    // One write per line keeps lines of different threads apart without a lock.
    (void)write_all(STDERR_FILENO, line);
}

// ------------------------------------------------------------------------------ panics

// The thread's name for panic lines. The fatal-signal handler reads the plain pointer and length
// (trivial thread-locals that need no set-up on first use); the string only owns the bytes.
thread_local std::string t_thread_name;
thread_local const char* t_thread_name_data = nullptr;
thread_local std::size_t t_thread_name_size = 0;
std::atomic<bool> g_panic_hook_installed{false};
std::atomic<bool> g_panic_reported{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[std::size(kFatalSignals)];

/// The log file's path for the fatal-signal handler, which opens it itself: it can neither wait
/// for the sink's lock nor trust the sink's descriptor. Set whenever a log file is opened; earlier
/// texts are never freed, since a handler on another thread may still be reading one.
std::atomic<const char*> g_panic_log_path{nullptr};

void publish_panic_log_path(const fs::path& path) {
    const std::string& text = path.native();
    if (const char* current = g_panic_log_path.load(std::memory_order_acquire); current != nullptr && text == current) {
        return;
    }
    char* copy = new char[text.size() + 1];
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = '\0';
    g_panic_log_path.store(copy, std::memory_order_release);
}

/// Writes a panic line without ever waiting long for the sink: ten tries, 1 ms apart, then the
/// line is dropped. Neither the file's level nor file_enabled applies.
void write_panic_line(std::string_view line) {
    FileLogger* l = g_logger.load(std::memory_order_acquire);
    if (l == nullptr) return;  // the hook never builds the logger
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (l->sink_mutex.try_lock()) {
            if (l->file_sink) (void)l->file_sink->write_log_line(line);
            l->sink_mutex.unlock();
            return;
        }
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

/// The panic hook's body: the panic line for this failure.
void report_panic(std::string_view message, std::string_view location) {
    g_panic_reported.store(true);
    write_panic_line(log_panic(now(), current_thread_name(), location, message));
}

std::string current_exception_message() {
    const std::exception_ptr e = std::current_exception();
    if (!e) return "std::terminate called without an active exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? std::string(s) : std::string("<non-string panic payload>");
    } catch (...) {
        return "<non-string panic payload>";
    }
}

void on_terminate() {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) report_panic(current_exception_message(), "<unknown>:0:0");
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

std::string_view signal_text(int sig) {
    switch (sig) {
        case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
        case SIGBUS: return "fatal signal SIGBUS (bus error)";
        case SIGFPE: return "fatal signal SIGFPE (arithmetic error)";
        case SIGILL: return "fatal signal SIGILL (illegal instruction)";
        case SIGABRT: return "fatal signal SIGABRT (abort)";
        default: return "fatal signal";
    }
}

/// A line assembled in a fixed buffer with async-signal-safe steps only (no allocation, no
/// locale, no lock); what does not fit is cut.
class FixedLine {
public:
    FixedLine(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void put(std::string_view text) {
        const std::size_t n = std::min(text.size(), capacity_ - size_);
        std::copy_n(text.data(), n, buffer_ + size_);
        size_ += n;
    }
    /// `value` in decimal, zero-padded to `width` digits.
    void put_number(std::uint64_t value, int width) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < 20);
        while (n < width && n < 20) digits[n++] = '0';
        while (n > 0) put(std::string_view(&digits[--n], 1));
    }
    [[nodiscard]] std::string_view text() const { return {buffer_, size_}; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

/// "%Y-%m-%dT%H:%M:%S.mmmZ" of the system time, computed without the C library's time functions
/// (which may lock). Times before the epoch read as the epoch.
void put_timestamp(FixedLine& line) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t secs = ts.tv_sec < 0 ? 0 : ts.tv_sec;
    const std::int64_t millis = ts.tv_sec < 0 ? 0 : ts.tv_nsec / 1'000'000;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar, eras of 400 years).
    const std::int64_t days = secs / 86'400;
    const std::int64_t of_day = secs % 86'400;
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    line.put_number(static_cast<std::uint64_t>(year), 4);
    line.put("-");
    line.put_number(static_cast<std::uint64_t>(month), 2);
    line.put("-");
    line.put_number(static_cast<std::uint64_t>(day), 2);
    line.put("T");
    line.put_number(static_cast<std::uint64_t>(of_day / 3600), 2);
    line.put(":");
    line.put_number(static_cast<std::uint64_t>(of_day / 60 % 60), 2);
    line.put(":");
    line.put_number(static_cast<std::uint64_t>(of_day % 60), 2);
    line.put(".");
    line.put_number(static_cast<std::uint64_t>(millis), 3);
    line.put("Z");
}

/// The panic line of a fatal signal, in the same form as log_panic's. Only the thread that wins
/// g_panic_reported builds it, so one static buffer serves (no stack is needed for it).
char g_signal_line[1024];

/// The fatal-signal handler. A crash inside the allocator (heap corruption) or while another
/// thread holds the logger's lock must still end the process, so everything here is
/// async-signal-safe: the line is assembled in a static buffer and written with open/write/close
/// to the log file's path.
void on_fatal_signal(int sig) {
    // An abort that follows a reported panic (std::terminate, panic()) is not a second panic.
    if (!g_panic_reported.exchange(true)) {
        if (const char* path = g_panic_log_path.load(std::memory_order_acquire); path != nullptr) {
            FixedLine line(g_signal_line, sizeof g_signal_line - 1);
            line.put("[");
            put_timestamp(line);
            line.put(" PANIC thread=");
            if (t_thread_name_data != nullptr) {
                line.put(std::string_view(t_thread_name_data, t_thread_name_size));
            } else {
                line.put(static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid() ? "main" : "<unnamed>");
            }
            line.put(" at <unknown>:0:0] ");
            line.put(signal_text(sig));
            const std::string_view text = line.text();
            g_signal_line[text.size()] = '\n';
            const int saved_errno = errno;
            // Non-blocking: a pipe put in the file's place must not hold a crashing process.
            const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
            if (fd >= 0) {
                const char* rest = g_signal_line;
                std::size_t left = text.size() + 1;
                while (left > 0) {
                    const ssize_t n = ::write(fd, rest, left);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    rest += n;
                    left -= static_cast<std::size_t>(n);
                }
                ::close(fd);
            }
            errno = saved_errno;
        }
    }
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    }
    ::raise(sig);
}

}  // namespace

// ------------------------------------------------------------------------------ public

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

LevelFilter log_level_from_env() {
    const auto v = env::read_switch(env::kLogLevelVar);
    if (!v) return LevelFilter::Info;
    // The file accepts two more spellings than the console's directives.
    if (*v == "none") return LevelFilter::Off;
    if (*v == "warning") return LevelFilter::Warn;
    return parse_filter_word(*v).value_or(LevelFilter::Info);
}

void install_logger() {
    FileLogger& l = build_logger();
    if (l.installed.exchange(true)) return;
    refresh_max_level(l);
}

void init_logging(const fs::path& app_data_dir) {
    FileLogger& l = build_logger();
    l.file_level.store(static_cast<std::uint8_t>(log_level_from_env()));
    const fs::path dir = app_data_dir / "logs";
    const fs::path path = dir / "tarvix-uploader.log";
    // The log tells which replays and folders the user has: for the user's eyes only.
    std::error_code ec;
    std::unique_ptr<LogFileSink> sink;
    std::optional<std::string> failure = util::make_private_dir(dir);
    if (!failure) {
        sink = LogFileSink::open(path, ec);
        if (!sink) failure = ec.message();
    }
    if (!sink) {
        // The file sink is not enabled yet, so this reaches the console only.
        warn(kTarget, "Could not open log file {}: {}", path.string(), failure.value_or(""));
        return;
    }
    const auto aside = sink->set_aside();
    {
        std::lock_guard lock(l.sink_mutex);
        l.file_sink = std::move(sink);
    }
    publish_panic_log_path(path);
    l.file_enabled.store(true);
    if (l.installed.load()) refresh_max_level(l);
    if (aside) warn(kTarget, "Log file {} was {}; kept it as {}", path.string(), aside->second, aside->first.string());
}

void log_startup_banner(std::string_view version, bool dry_run, const std::optional<std::string>& custom_origin_key) {
    if (!enabled(Level::Info)) return;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const std::string exe_text = ec ? std::string("<unknown>") : exe.string();
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view arch = "x86";
#else
    constexpr std::string_view arch = "unknown";
#endif
    info(kTarget, "=== Tarvix Replay Uploader v{} starting | os={} arch={} | dry_run={} | origin={} | exe={} ===", version,
         "linux", arch, dry_run ? "true" : "false", custom_origin_key ? *custom_origin_key : std::string("production"),
         exe_text);
}

bool enabled(Level level) { return g_max_level.load(std::memory_order_relaxed) >= static_cast<std::uint8_t>(level); }

void log_record(Level level, std::string_view target, std::string_view message) {
    FileLogger* l = g_logger.load(std::memory_order_acquire);
    if (l == nullptr || !l->installed.load(std::memory_order_relaxed)) return;
    const auto t = now();
    if (admits(l->console.for_target(target), level)) write_console(*l, t, level, target, message);
    if (l->file_enabled.load() && admits(static_cast<LevelFilter>(l->file_level.load()), level)) {
        const std::string line = format_log_line(t, level, target, message);
        std::lock_guard lock(l->sink_mutex);
        if (l->file_sink) (void)l->file_sink->write_log_line(line);  // a failed write loses this line only
    }
}

void install_panic_hook() {
    if (g_panic_hook_installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(&on_terminate);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = &on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
}

void panic(std::string_view message, SourceLocation where) {
    const std::string location = fmt::format("{}:{}:{}", where.file, where.line, where.column);
    report_panic(message, location);
    const std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(), location, message);
    (void)write_all(STDERR_FILENO, text);
    std::_Exit(101);
}

void set_thread_name(std::string_view name) {
    // A fatal signal on this thread never sees the string while it changes.
    t_thread_name_data = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_thread_name = std::string(name);
    t_thread_name_size = t_thread_name.size();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_thread_name_data = t_thread_name.empty() ? nullptr : t_thread_name.data();
    const std::string os_name(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    return "<unnamed>";
}

std::string format_log_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                            std::string_view message) {
    return styled_line(t, level, target, message);
}

std::string log_panic(std::chrono::system_clock::time_point t, std::string_view thread, std::string_view location,
                      std::string_view message) {
    return fmt::format("[{} PANIC thread={} at {}] {}\n", util::format_rfc3339_millis(t), thread, location, message);
}

fs::path backup_log_name(const fs::path& log_path, unsigned n) {
    fs::path p = log_path;
    p += "." + std::to_string(n);
    return p;
}

void set_clock(std::shared_ptr<runtime::Clock> clock) {
    clock_slot().store(clock ? std::move(clock) : runtime::Clock::system());
}

// ------------------------------------------------------------------------------ LogFileSink

namespace {

/// The log file opened for appending (created when missing), or -1 with errno set. A link, pipe
/// or the like in its place is set aside once and a new file made; `aside` then tells where it
/// went and what it was.
int open_append(const fs::path& path, std::optional<std::pair<fs::path, std::string>>& aside) {
    util::OwnFile file = util::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (file.wrong_kind()) {
        auto moved = util::set_aside_broken(path);
        if (!moved) {
            errno = file.error;
            return -1;
        }
        aside.emplace(moved.value(), std::string(file.wrong_kind_text()));
        file = util::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    }
    if (!file.fd.valid()) {
        errno = file.error;
        return -1;
    }
    return file.fd.release();
}

std::uint64_t file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

LogFileSink::LogFileSink(fs::path path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}

LogFileSink::~LogFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LogFileSink> LogFileSink::open(const fs::path& path, std::error_code& ec) {
    std::optional<std::pair<fs::path, std::string>> aside;
    const int fd = open_append(path, aside);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    ec.clear();
    auto sink = std::unique_ptr<LogFileSink>(new LogFileSink(path, fd, file_length(fd)));
    sink->set_aside_ = std::move(aside);
    return sink;
}

bool LogFileSink::rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    fs::remove(backup_log_name(path_, kMaxBackups), ignored);
    for (unsigned n = kMaxBackups; n >= 2; --n) {
        const fs::path older = backup_log_name(path_, n - 1);
        if (fs::exists(fs::symlink_status(older, ignored))) {
            fs::remove(backup_log_name(path_, n), ignored);
            fs::rename(older, backup_log_name(path_, n), ignored);
        }
    }
    if (!fs::exists(fs::symlink_status(path_, ignored))) return true;
    fs::remove(backup_log_name(path_, 1), ignored);
    std::error_code rename_error;
    fs::rename(path_, backup_log_name(path_, 1), rename_error);
    return !rename_error;
}

std::error_code LogFileSink::reopen() {
    const int fd = open_append(path_, set_aside_);
    if (fd < 0) return {errno, std::generic_category()};
    fd_ = fd;
    size_ = file_length(fd);
    return {};
}

std::error_code LogFileSink::write_log_line(std::string_view line) {
    const std::uint64_t len = line.size();
    if (size_ > 0 && saturating_add(size_, len) > rotate_limit_) {
        // Whatever happens below, the next line must not rotate again at once: every rotation
        // shifts the backups, so retrying on each line would push them out one by one.
        if (rotate()) {
            // The file is now ".1" and nothing is left at the path; a failed opening of the new
            // file is retried by the next line.
            size_ = 0;
            rotate_limit_ = kMaxBytes;
        } else {
            // The file could not be moved and still holds its lines: it is appended to (never
            // truncated), and the move is tried again once another full file's worth is written.
            rotate_limit_ = saturating_add(size_, kMaxBytes);
        }
        if (const auto ec = reopen()) return ec;
    } else if (fd_ < 0) {
        if (const auto ec = reopen()) return ec;
    }
    if (const auto ec = write_all(fd_, line)) return ec;
    size_ = saturating_add(size_, len);
    return {};
}

}  // namespace tarvix_uploader_lib::logging
