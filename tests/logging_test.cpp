#include "logging.hpp"

#include "runtime/clock.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <functional>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// The allocator of this test program: malloc and free, unless a test declares it stuck, as it is
// for a thread that crashed inside malloc while holding the heap's lock. From then on every
// allocation waits for ever.
namespace {
std::atomic<bool> g_allocator_stuck{false};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new and delete below are malloc and free
void* operator new(std::size_t size) {
    while (g_allocator_stuck.load(std::memory_order_relaxed)) ::pause();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace fs = std::filesystem;
namespace logging = tarvix_uploader_lib::logging;
using logging::Level;
using logging::LevelFilter;
using namespace std::chrono;

namespace {

// The console would echo every record of these tests; the logger reads this once, when built.
const bool kQuietConsole = (::setenv("TARVIX_CONSOLE_LOG", "off", 1), true);

constexpr std::uint64_t kMax = logging::LogFileSink::kMaxBytes;

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point{milliseconds{ms}}; }

TEST(Logging, FileLevelFromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        LevelFilter expected;
    };
    const Case cases[] = {
        {std::nullopt, LevelFilter::Info}, {"off", LevelFilter::Off},     {"none", LevelFilter::Off},
        {"error", LevelFilter::Error},     {"Warning", LevelFilter::Warn}, {"warn", LevelFilter::Warn},
        {" DEBUG ", LevelFilter::Debug},   {"trace", LevelFilter::Trace}, {"info", LevelFilter::Info},
        {"", LevelFilter::Info},           {"verbose", LevelFilter::Info}, {"5", LevelFilter::Info},
        {"\xff", LevelFilter::Info},
    };
    for (const auto& c : cases) {
        ScopedEnv v("TARVIX_LOG_LEVEL", c.value);
        EXPECT_EQ(logging::log_level_from_env(), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(Logging, FiltersAdmitTheirLevelAndMoreSevere) {
    EXPECT_TRUE(logging::admits(LevelFilter::Warn, Level::Error));
    EXPECT_TRUE(logging::admits(LevelFilter::Warn, Level::Warn));
    EXPECT_FALSE(logging::admits(LevelFilter::Warn, Level::Info));
    EXPECT_FALSE(logging::admits(LevelFilter::Off, Level::Error));
    EXPECT_TRUE(logging::admits(LevelFilter::Trace, Level::Trace));
}

TEST(Logging, LineAndPanicFormats) {
    struct Case {
        Level level;
        std::int64_t ms;
        const char* expected;
    };
    const Case cases[] = {
        {Level::Info, 1'714'557'600'000, "[2024-05-01T10:00:00.000Z INFO  tarvix_uploader_lib::scan] a\nb\n"},
        {Level::Warn, 1'714'557'600'007, "[2024-05-01T10:00:00.007Z WARN  tarvix_uploader_lib::scan] a\nb\n"},
        {Level::Error, 1'714'557'600'999, "[2024-05-01T10:00:00.999Z ERROR tarvix_uploader_lib::scan] a\nb\n"},
        {Level::Debug, 0, "[1970-01-01T00:00:00.000Z DEBUG tarvix_uploader_lib::scan] a\nb\n"},
        {Level::Trace, 1, "[1970-01-01T00:00:00.001Z TRACE tarvix_uploader_lib::scan] a\nb\n"},
    };
    for (const auto& c : cases) {
        // Line breaks inside a message are written as they are.
        EXPECT_EQ(logging::format_log_line(at_ms(c.ms), c.level, "tarvix_uploader_lib::scan", "a\nb"), c.expected);
    }
    // Milliseconds are truncated, not rounded.
    EXPECT_EQ(logging::format_log_line(system_clock::time_point{nanoseconds{1'999'999'999}}, Level::Info, "t", "m"),
              "[1970-01-01T00:00:01.999Z INFO  t] m\n");
    EXPECT_EQ(logging::log_panic(at_ms(1'714'557'600'250), "<unnamed>", "src/a.cpp:10:5", "boom"),
              "[2024-05-01T10:00:00.250Z PANIC thread=<unnamed> at src/a.cpp:10:5] boom\n");
    EXPECT_EQ(logging::backup_log_name("/x/logs/tarvix-uploader.log", 2), fs::path("/x/logs/tarvix-uploader.log.2"));
}

// ------------------------------------------------------------------------------ the sink

TEST(LogFileSink, WritingPastTheLimitRotatesNewestFirst) {
    TempDir dir;
    const fs::path log = dir.path() / "tarvix-uploader.log";
    std::error_code ec;
    auto sink = logging::LogFileSink::open(log, ec);
    ASSERT_TRUE(sink) << ec.message();
    // Lines of 1 MiB: four fit in one file, the fifth would pass 5,242,880 bytes.
    auto line = [](int n) { return fmt::format("{:06} {}\n", n, std::string(1024 * 1024 - 7, 'x')); };
    for (int n = 0; n < 21; ++n) ASSERT_FALSE(sink->write_log_line(line(n))) << n;
    auto first_numbers = [](const fs::path& p) {
        std::vector<int> numbers;
        for (const auto& l : lines_of(read_file(p))) numbers.push_back(std::stoi(l.substr(0, 6)));
        return numbers;
    };
    EXPECT_THAT(first_numbers(log), testing::ElementsAre(20));
    EXPECT_THAT(first_numbers(logging::backup_log_name(log, 1)), testing::ElementsAre(16, 17, 18, 19));
    EXPECT_THAT(first_numbers(logging::backup_log_name(log, 2)), testing::ElementsAre(12, 13, 14, 15));
    EXPECT_THAT(first_numbers(logging::backup_log_name(log, 3)), testing::ElementsAre(8, 9, 10, 11));
    EXPECT_FALSE(fs::exists(logging::backup_log_name(log, 4)));
    EXPECT_EQ(sink->size(), line(20).size());
    for (unsigned n = 1; n <= 3; ++n) EXPECT_LE(fs::file_size(logging::backup_log_name(log, n)), kMax);
}

TEST(LogFileSink, EdgesOfTheRotationRule) {
    // An existing full file is taken over and rotated by the first line.
    {
        TempDir dir;
        const fs::path log = dir.path() / "tarvix-uploader.log";
        write_file(log, std::string(kMax, 'o'));
        std::error_code ec;
        auto sink = logging::LogFileSink::open(log, ec);
        ASSERT_TRUE(sink);
        EXPECT_EQ(sink->size(), kMax);
        ASSERT_FALSE(sink->write_log_line("new\n"));
        EXPECT_EQ(read_file(log), "new\n");
        EXPECT_EQ(fs::file_size(logging::backup_log_name(log, 1)), kMax);
    }
    // A line longer than the limit goes into an empty file whole; the next line rotates.
    {
        TempDir dir;
        const fs::path log = dir.path() / "tarvix-uploader.log";
        std::error_code ec;
        auto sink = logging::LogFileSink::open(log, ec);
        const std::string huge(kMax + 10, 'h');
        ASSERT_FALSE(sink->write_log_line(huge));
        EXPECT_EQ(fs::file_size(log), huge.size());
        EXPECT_FALSE(fs::exists(logging::backup_log_name(log, 1)));
        ASSERT_FALSE(sink->write_log_line("next\n"));
        EXPECT_EQ(read_file(log), "next\n");
        EXPECT_EQ(fs::file_size(logging::backup_log_name(log, 1)), huge.size());
    }
    // Only ".1" present: it becomes ".2", the file becomes ".1".
    {
        TempDir dir;
        const fs::path log = dir.path() / "tarvix-uploader.log";
        write_file(logging::backup_log_name(log, 1), "old backup\n");
        write_file(log, std::string(kMax - 2, 'c'));
        std::error_code ec;
        auto sink = logging::LogFileSink::open(log, ec);
        ASSERT_FALSE(sink->write_log_line("abc\n"));
        EXPECT_EQ(read_file(log), "abc\n");
        EXPECT_EQ(fs::file_size(logging::backup_log_name(log, 1)), kMax - 2);
        EXPECT_EQ(read_file(logging::backup_log_name(log, 2)), "old backup\n");
        EXPECT_FALSE(fs::exists(logging::backup_log_name(log, 3)));
    }
}

TEST(LogFileSink, FileThatCannotBeMovedKeepsItsLinesAndIsAppendedTo) {
    TempDir dir;
    const fs::path log = dir.path() / "tarvix-uploader.log";
    // Non-empty folders in the backup slots make every removal and renaming fail.
    for (unsigned n = 1; n <= 3; ++n) {
        fs::create_directories(logging::backup_log_name(log, n));
        write_file(logging::backup_log_name(log, n) / "keep", "x");
    }
    const std::string old_content(kMax - 1, 'k');
    write_file(log, old_content);
    std::error_code ec;
    auto sink = logging::LogFileSink::open(log, ec);
    ASSERT_FALSE(sink->write_log_line("line one\n"));
    ASSERT_FALSE(sink->write_log_line("line two\n"));
    EXPECT_EQ(read_file(log), old_content + "line one\nline two\n");
    for (unsigned n = 1; n <= 3; ++n) EXPECT_EQ(read_file(logging::backup_log_name(log, n) / "keep"), "x");

    // Once the slots are free again, a later rotation moves everything kept so far.
    for (unsigned n = 1; n <= 3; ++n) fs::remove_all(logging::backup_log_name(log, n));
    const std::string filler(1024 * 1024, 'f');
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(sink->write_log_line(filler));
    EXPECT_TRUE(fs::exists(logging::backup_log_name(log, 1)));
    EXPECT_EQ(read_file(logging::backup_log_name(log, 1)).substr(0, old_content.size() + 18),
              old_content + "line one\nline two\n");
}

// The log is written only to a regular file of its own: a link in its place is never written
// through (its target stays as it was) and a named pipe is never opened (an open for writing would
// wait for a reader, or feed one); either is set aside itself and a new file made, also when it
// appears while the program runs.
TEST(LogFileSink, ALinkOrPipeInTheFilesPlaceIsSetAsideItself) {
    for (const bool pipe : {false, true}) {
        for (const bool at_rotation : {false, true}) {
            SCOPED_TRACE(std::string(pipe ? "named pipe" : "link") + (at_rotation ? " after a rotation" : " at open"));
            TempDir dir;
            const fs::path log = dir.path() / "logs" / "tarvix-uploader.log";
            const fs::path target = dir.path() / "notes.txt";
            write_file(target, "my notes");
            fs::create_directories(log.parent_path());
            // A reader on the pipe's other end, so that an open for writing would not wait.
            std::optional<int> reader;
            auto put_in_place = [&] {
                if (pipe) {
                    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
                    reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                } else {
                    fs::create_symlink(target, log);
                }
            };
            std::error_code ec;
            std::unique_ptr<logging::LogFileSink> sink;
            if (at_rotation) {
                sink = logging::LogFileSink::open(log, ec);
                ASSERT_TRUE(sink);
                ASSERT_FALSE(sink->write_log_line(std::string(kMax - 1, 'a')));
                // The rotation closes the file and cannot make a new one; the next line opens it.
                fs::remove_all(log.parent_path());
                EXPECT_TRUE(sink->write_log_line("lost\n"));
                fs::create_directories(log.parent_path());
                put_in_place();
            } else {
                put_in_place();
                sink = logging::LogFileSink::open(log, ec);
                ASSERT_TRUE(sink) << ec.message();
            }
            ASSERT_FALSE(sink->write_log_line("line\n"));
            if (reader) ::close(*reader);
            ASSERT_TRUE(sink->set_aside());
            const fs::path aside = sink->set_aside()->first;
            EXPECT_EQ(aside.parent_path(), log.parent_path());
            EXPECT_TRUE(aside.filename().string().starts_with("tarvix-uploader.log.broken-"));
            EXPECT_TRUE(pipe ? fs::is_fifo(fs::symlink_status(aside)) : fs::is_symlink(fs::symlink_status(aside)));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
            EXPECT_EQ(read_file(log), "line\n");
            EXPECT_EQ(read_file(target), "my notes");
        }
    }
}

TEST(LogFileSink, ReopensAFileRemovedUnderIt) {
    TempDir dir;
    const fs::path log = dir.path() / "logs" / "tarvix-uploader.log";
    fs::create_directories(log.parent_path());
    std::error_code ec;
    auto sink = logging::LogFileSink::open(log, ec);
    ASSERT_FALSE(sink->write_log_line(std::string(kMax - 1, 'a')));
    fs::remove_all(log.parent_path());
    // The rotation finds nothing to move and the new file cannot be created: this line is lost.
    EXPECT_TRUE(sink->write_log_line("lost\n"));
    fs::create_directories(log.parent_path());
    ASSERT_FALSE(sink->write_log_line("back\n"));
    EXPECT_EQ(read_file(log), "back\n");
}

TEST(LogFileSink, NewFileThatCannotBeOpenedDoesNotPushTheBackupsOut) {
    TempDir dir;
    const fs::path log = dir.path() / "tarvix-uploader.log";
    write_file(logging::backup_log_name(log, 1), "backup one\n");
    write_file(logging::backup_log_name(log, 2), "backup two\n");
    write_file(log, std::string(kMax - 1, 'l'));
    // In a child process: the sink's descriptor is the highest one and the limit is lowered to
    // it, so once the rotation has closed it no new file can be opened.
    auto child = [&log] {
        const int fd = ::open("/dev/null", O_RDONLY);  // the lowest free number, which the sink takes
        ::close(fd);
        std::error_code ec;
        auto sink = logging::LogFileSink::open(log, ec);
        if (!sink) std::_Exit(2);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        rlimit lowered = limit;
        lowered.rlim_cur = static_cast<rlim_t>(fd);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int i = 0; i < 3; ++i) {
            if (!sink->write_log_line("lost\n")) std::_Exit(3);  // must fail: nothing can be opened
        }
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (sink->write_log_line("kept\n")) std::_Exit(4);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(log), "kept\n");
    EXPECT_EQ(fs::file_size(logging::backup_log_name(log, 1)), kMax - 1);
    EXPECT_EQ(read_file(logging::backup_log_name(log, 2)), "backup one\n");
    EXPECT_EQ(read_file(logging::backup_log_name(log, 3)), "backup two\n");
}

/// Makes a file immutable (it can be neither moved nor opened for writing, as a log file locked
/// by another program) for the guard's lifetime. Needs a file system with the flag and the right
/// to set it; `active()` says whether that worked.
class ImmutableFile {
public:
    explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
        int set = flags_ | FS_IMMUTABLE_FL;
        active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &set) == 0;
    }
    ~ImmutableFile() { release(); }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    [[nodiscard]] bool active() const { return active_; }
    void release() {
        if (active_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        active_ = false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int flags_ = 0;
    bool active_ = false;
};

TEST(LogFileSink, FileThatCanNeitherBeMovedNorReopenedDoesNotPushTheBackupsOut) {
    TempDir dir;
    const fs::path log = dir.path() / "tarvix-uploader.log";
    write_file(logging::backup_log_name(log, 1), "backup one\n");
    write_file(logging::backup_log_name(log, 2), "backup two\n");
    const std::string old_content(kMax - 1, 'l');
    write_file(log, old_content);
    std::error_code ec;
    auto sink = logging::LogFileSink::open(log, ec);
    ASSERT_TRUE(sink) << ec.message();
    ImmutableFile locked(log);
    if (!locked.active()) GTEST_SKIP() << "cannot make a file immutable here";
    // The first line rotates: the backups shift, the file stays, and no line can be written.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink->write_log_line("lost\n")) << i;
    locked.release();
    ASSERT_FALSE(sink->write_log_line("kept\n"));
    // The old lines are still there, with the new one after them.
    EXPECT_EQ(fs::file_size(log), old_content.size() + 5);
    EXPECT_TRUE(read_file(log) == old_content + "kept\n");
    EXPECT_FALSE(fs::exists(logging::backup_log_name(log, 1)));
    EXPECT_EQ(read_file(logging::backup_log_name(log, 2)), "backup one\n");
    EXPECT_EQ(read_file(logging::backup_log_name(log, 3)), "backup two\n");
}

// ------------------------------------------------------------------------------ the logger

TEST(Logger, RecordsReachTheFileInItsFormatAndRotate) {
    ScopedEnv level("TARVIX_LOG_LEVEL", "debug");
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>(at_ms(1'714'557'600'000));
    logging::set_clock(clock);
    TempDir dir;
    logging::install_logger();
    logging::init_logging(dir.path());
    const fs::path log = dir.path() / "logs" / "tarvix-uploader.log";
    ASSERT_TRUE(fs::exists(log));

    logging::info("tarvix_uploader_lib::pipeline", "uploaded {} of {}", 3, 4);
    logging::debug("tarvix_uploader_lib::scan", "debug {}", "kept");
    logging::trace("tarvix_uploader_lib::scan", "trace dropped");
    EXPECT_EQ(read_file(log),
              "[2024-05-01T10:00:00.000Z INFO  tarvix_uploader_lib::pipeline] uploaded 3 of 4\n"
              "[2024-05-01T10:00:00.000Z DEBUG tarvix_uploader_lib::scan] debug kept\n");

    // Past 5,242,880 bytes the lines move to ".1", ".2", ".3", newest first.
    const std::string payload(1024 * 1024, 'p');
    for (int n = 0; n < 17; ++n) {
        clock->advance(milliseconds{1});
        logging::warn("tarvix_uploader_lib::watcher", "{:03} {}", n, payload);
    }
    const std::regex line_form(R"(\[2024-05-01T10:00:00\.(\d{3})Z WARN  tarvix_uploader_lib::watcher\] (\d{3}) )");
    const std::string prefix_example = "[2024-05-01T10:00:00.001Z WARN  tarvix_uploader_lib::watcher] 000 ";
    auto numbers = [&](const fs::path& p) {
        std::vector<int> found;
        for (const auto& l : lines_of(read_file(p))) {
            std::smatch m;
            const std::string head = l.substr(0, prefix_example.size());
            if (!std::regex_match(head, m, line_form) || l.substr(head.size()) != payload) {
                ADD_FAILURE() << "malformed line in " << p << ": " << l.substr(0, 80);
                continue;
            }
            EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1);
            found.push_back(std::stoi(m[2]));
        }
        return found;
    };
    EXPECT_THAT(numbers(log), testing::ElementsAre(16));
    EXPECT_THAT(numbers(logging::backup_log_name(log, 1)), testing::ElementsAre(12, 13, 14, 15));
    EXPECT_THAT(numbers(logging::backup_log_name(log, 2)), testing::ElementsAre(8, 9, 10, 11));
    EXPECT_THAT(numbers(logging::backup_log_name(log, 3)), testing::ElementsAre(4, 5, 6, 7));
    logging::set_clock(nullptr);
}

TEST(Logger, BannerAndFileLevel) {
    TempDir dir;
    {
        ScopedEnv level("TARVIX_LOG_LEVEL", "warn");
        logging::install_logger();
        logging::init_logging(dir.path());
    }
    logging::info("tarvix_uploader_lib", "info dropped");
    logging::error("tarvix_uploader_lib::ledger", "error kept");
    logging::log_startup_banner("1.2.3", true, std::string("staging_example"));
    const fs::path log = dir.path() / "logs" / "tarvix-uploader.log";
    const auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(" ERROR tarvix_uploader_lib::ledger] error kept"));

    TempDir second;
    logging::init_logging(second.path());  // TARVIX_LOG_LEVEL unset again: info
    logging::log_startup_banner("1.2.3", false, std::nullopt);
    logging::log_startup_banner("1.2.3", true, std::string("staging_example"));
    const auto banner = lines_of(read_file(second.path() / "logs" / "tarvix-uploader.log"));
    ASSERT_EQ(banner.size(), 2u);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(banner[0], testing::EndsWith(" INFO  tarvix_uploader_lib::logging] === Tarvix Replay Uploader v1.2.3 "
                                             "starting | os=linux arch=x86_64 | dry_run=false | origin=production | exe=" +
                                             exe + " ==="));
    EXPECT_THAT(banner[1], testing::HasSubstr("| dry_run=true | origin=staging_example | exe="));
}

TEST(Logger, UnusableLogFolderLeavesFileLoggingOff) {
    TempDir dir;
    write_file(dir.path() / "logs", "a file where the folder should be");
    logging::install_logger();
    logging::init_logging(dir.path());  // warns on the console, no file sink
    logging::error("tarvix_uploader_lib", "nowhere to go");
    EXPECT_EQ(read_file(dir.path() / "logs"), "a file where the folder should be");
}

TEST(Logger, ConsoleFilterDefaultsToInfoAndTakesPerTargetLevels) {
    // Each case needs a logger built from its own environment: a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* console_filter;  // nullptr: unset
        const char* expected_stderr;
    };
    const Case cases[] = {
        {nullptr, "^\\[[-0-9T:.]+Z INFO  tarvix_uploader_lib::scan\\] info\n"
                  "\\[[-0-9T:.]+Z INFO  tarvix_uploader_lib::pipeline\\] info\n"
                  "\\[[-0-9T:.]+Z WARN  tarvix_uploader_lib::pipeline\\] warn\n$"},
        {"warn,tarvix_uploader_lib::scan=trace",
         "^\\[[-0-9T:.]+Z TRACE tarvix_uploader_lib::scan\\] trace\n"
         "\\[[-0-9T:.]+Z INFO  tarvix_uploader_lib::scan\\] info\n"
         "\\[[-0-9T:.]+Z WARN  tarvix_uploader_lib::pipeline\\] warn\n$"},
        {"tarvix_uploader_lib::pipeline=warn", "^\\[[-0-9T:.]+Z WARN  tarvix_uploader_lib::pipeline\\] warn\n$"},
        {"off", "^$"},
    };
    for (const auto& c : cases) {
        auto child = [&c] {
            c.console_filter ? ::setenv("TARVIX_CONSOLE_LOG", c.console_filter, 1) : ::unsetenv("TARVIX_CONSOLE_LOG");
            ::setenv("TARVIX_CONSOLE_STYLE", "never", 1);
            logging::install_logger();
            logging::trace("tarvix_uploader_lib::scan", "trace");
            logging::debug("tarvix_uploader_lib::pipeline", "debug");
            logging::info("tarvix_uploader_lib::scan", "info");
            logging::info("tarvix_uploader_lib::pipeline", "info");
            logging::warn("tarvix_uploader_lib::pipeline", "warn");
            std::_Exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), c.expected_stderr) << (c.console_filter ? c.console_filter : "<unset>");
    }
}

// ------------------------------------------------------------------------------ panics

class PanicTest : public testing::Test {
protected:
    [[nodiscard]] std::string log_text() const { return read_file(dir_.path() / "logs" / "tarvix-uploader.log"); }
    /// Prepares the logger inside the child process of a death test.
    void arm(const char* level) const {
        ::setenv("TARVIX_LOG_LEVEL", level, 1);
        logging::install_logger();
        logging::install_panic_hook();
        logging::init_logging(dir_.path());
        logging::error("tarvix_uploader_lib", "ordinary record");
    }
    TempDir dir_;
};

TEST_F(PanicTest, PanicLineReachesTheFileEvenWhenTheLevelIsOff) {
    EXPECT_EXIT(
        {
            arm("off");
            logging::panic("in-memory SQLite");
        },
        testing::ExitedWithCode(101), "thread 'main' panicked at .*logging_test.cpp:[0-9]+:[0-9]+:\nin-memory SQLite");
    const auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[[-0-9T:.]+Z PANIC thread=main at .*logging_test\.cpp:[0-9]+:[0-9]+\] in-memory SQLite)"));
}

TEST_F(PanicTest, UncaughtExceptionsOnThreadsBecomePanicLines) {
    struct Case {
        std::function<void()> body;
        const char* thread_and_message;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); }, "PANIC thread=<unnamed> at <unknown>:0:0] disk on fire"},
        {[] { throw 42; }, "PANIC thread=<unnamed> at <unknown>:0:0] <non-string panic payload>"},
        {[] {
             logging::set_thread_name("upload-worker");
             throw std::string("named");
         },
         "PANIC thread=upload-worker at <unknown>:0:0] named"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_.path() / "logs");
        EXPECT_DEATH(
            {
                arm("info");
                std::thread t(c.body);
                t.join();
            },
            "");
        const auto lines = lines_of(log_text());
        ASSERT_EQ(lines.size(), 2u) << log_text();
        EXPECT_THAT(lines[0], testing::EndsWith("] ordinary record"));
        EXPECT_THAT(lines[1], testing::EndsWith(c.thread_and_message));
    }
}

TEST_F(PanicTest, FatalSignalWritesOnePanicLine) {
    // The handler in place before (the default action, or a sanitizer's report) then ends the
    // process.
    EXPECT_DEATH(
        {
            arm("info");
            std::raise(SIGSEGV);
        },
        "");
    const auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), 2u) << log_text();
    EXPECT_THAT(lines[1], testing::EndsWith("PANIC thread=main at <unknown>:0:0] fatal signal SIGSEGV (invalid memory access)"));
}

TEST_F(PanicTest, FatalSignalInsideTheAllocatorStillEndsTheProcess) {
    // The crashing thread holds the allocator's lock: a handler that formats or allocates would
    // wait for ever (the alarm only ends a hung child, as a failure).
    struct Case {
        const char* thread_name;  // nullptr: the main thread
        int sig;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, SIGSEGV, "PANIC thread=main at <unknown>:0:0] fatal signal SIGSEGV (invalid memory access)"},
        {"upload-worker", SIGBUS, "PANIC thread=upload-worker at <unknown>:0:0] fatal signal SIGBUS (bus error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(dir_.path() / "logs");
        const auto before = floor<milliseconds>(system_clock::now());
        EXPECT_EXIT(
            {
                arm("off");
                ::alarm(20);
                auto crash = [&c] {
                    if (c.thread_name != nullptr) logging::set_thread_name(c.thread_name);
                    g_allocator_stuck.store(true);
                    std::raise(c.sig);
                };
                if (c.thread_name == nullptr) {
                    crash();
                } else {
                    std::thread(crash).join();
                }
            },
            testing::KilledBySignal(c.sig), "");
        const auto after = system_clock::now();
        const auto lines = lines_of(log_text());
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_THAT(lines[0], testing::EndsWith(c.expected));
        // The handler's own clock reading, in the log's timestamp form.
        ASSERT_EQ(lines[0].substr(0, 1), "[");
        const std::string stamp = lines[0].substr(1, 24);
        const auto at = tarvix_uploader_lib::util::parse_rfc3339(stamp);
        ASSERT_TRUE(at) << stamp;
        EXPECT_EQ(tarvix_uploader_lib::util::format_rfc3339_millis(*at), stamp);
        EXPECT_GE(*at, before);
        EXPECT_LE(*at, after);
    }
}

}  // namespace
