// The real executable, started headless with a temporary HOME: replays copied into its watched
// folder reach the service (the dry-run mock, or a fake service on 127.0.0.1 with a ledger file)
// exactly once, a second start finds them settled, SIGTERM ends it cleanly, and a second instance
// under the production origin hands over to the first; and, in a desktop session of the test's own
// whose tray and notification service start after the program, a start at login waits for the
// tray and hides into it. Observed through the log file, the fake service, the ledger file, the
// stand-in desktop services and the display; nothing reaches into the running program.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "support/desktop_session.hpp"
#include "support/program_process.hpp"
#include "support/test_support.hpp"
#include "tarvix_api_fake_service.hpp"

// Last: Xlib's macros (Bool, None, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 60s;
constexpr const char* kUploadable = "IndustrialDistrictMacPlayers1_91418.StormReplay";
constexpr const char* kSkipped = "AIBraxisHoldout1_90670.StormReplay";

using test_support::count_of;

/// A temporary user: HOME, runtime folder, the toon's replay folder, the program's data folder.
struct User {
    test_support::TempDir home{"e2e-home"};
    /// The HOME the program gets: the temporary folder, or a folder deep below it.
    fs::path home_dir;
    fs::path runtime_dir() const { return home.path() / "run"; }
    fs::path replays() const {
        return home_dir / "Documents/Heroes of the Storm/Accounts/1234/1-Hero-1-1111/Replays/Multiplayer";
    }
    fs::path data_dir() const { return home_dir / ".local/share/com.tarvix.uploader"; }
    fs::path log_file() const { return data_dir() / "logs/tarvix-uploader.log"; }
    std::string log() const { return test_support::read_file(log_file()); }

    explicit User(const fs::path& home_below = {}) : home_dir(home.path() / home_below) {
        fs::create_directories(replays());
        fs::create_directories(runtime_dir());
        fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    }
    void copy_replay(const std::string& name, const std::string& as = {}) const {
        fs::copy_file(test_support::replay_dir() / name, replays() / (as.empty() ? name : as));
    }

    /// Waits until `done(log)` holds; false on timeout.
    bool wait_for_log(const std::function<bool(const std::string&)>& done) const {
        return test_support::wait_for_file(log_file(), done, kTimeout);
    }
    bool wait_for_line(const std::string& needle, std::size_t times = 1) const {
        return wait_for_log([&](const std::string& log) { return count_of(log, needle) >= times; });
    }
};

/// One run of the executable with the user's environment and `extra` variables.
class Program : public test_support::ChildProgram {
public:
    Program(const User& user, const std::vector<std::string>& extra, std::vector<std::string> args = {},
            const std::string& executable = TARVIX_EXECUTABLE)
        : ChildProgram(executable, environment(user, extra), next_output(user), user.home_dir, std::move(args)) {}

    std::optional<int> wait_exit() { return ChildProgram::wait_exit(kTimeout); }
    std::optional<int> terminate() { return ChildProgram::terminate(kTimeout); }

private:
    static std::vector<std::string> environment(const User& user, const std::vector<std::string>& extra) {
        std::vector<std::string> env = {"HOME=" + user.home_dir.string(),
                                        "XDG_RUNTIME_DIR=" + user.runtime_dir().string(),
                                        "TARVIX_LOG_LEVEL=debug", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    static fs::path next_output(const User& user) {
        static int counter = 0;
        return user.home.path() / ("output-" + std::to_string(++counter) + ".txt");
    }
};

/// The version the top CMakeLists.txt gives in project(... VERSION x.y.z ...), where alone it is
/// written; empty when it names none.
std::string top_level_version() {
    const std::string text = test_support::read_file(fs::path(TARVIX_SOURCE_DIR) / "CMakeLists.txt");
    static const std::regex kProject(R"(\bproject\s*\([^)]*?\bVERSION\s+([0-9]+(\.[0-9]+)*))");
    std::smatch found;
    return std::regex_search(text, found, kProject) ? found[1].str() : std::string();
}

TEST(EndToEnd, VersionIsAnsweredWithoutStartingAnything) {
    // The updater asks a staged release this way before it installs it.
    test_support::TempDir home{"e2e-home"};
    test_support::TempDir out;
    const fs::path runtime = home.path() / "run";
    const fs::path temp = home.path() / "tmp";
    fs::create_directories(runtime);
    fs::create_directories(temp);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    test_support::ChildProgram run(TARVIX_EXECUTABLE,
                                   {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                    "TMPDIR=" + temp.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                   out.path() / "output.txt", home.path(), {"--version"});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_exit(kTimeout), 0);
    const std::string version = top_level_version();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(run.output(), "tarvix-uploader " + version + "\n");
    // No data folder, log, lock, socket or settings: the home holds what the test made, empty.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) made.push_back(e.path().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{runtime.string(), temp.string()}));
}

TEST(EndToEnd, DryRunUploadsEachReplayOnceAndHandsOverToTheRunningInstance) {
    User user;
    user.copy_replay(kSkipped);
    Program first(user, {"TARVIX_DRY_RUN=1"});
    ASSERT_TRUE(first.started());

    // The start-up scan settles the replay that was there before; the watcher takes up the new one.
    ASSERT_TRUE(user.wait_for_line("Scan complete: ")) << first.output();
    ASSERT_TRUE(user.wait_for_line("Watching replay folder ")) << user.log();
    user.copy_replay(kUploadable);
    const std::string accepted = std::string("POST /api/upload-replay ") + kUploadable;
    ASSERT_TRUE(user.wait_for_line(accepted)) << user.log();
    EXPECT_NE(user.log().find(accepted + " (592152 bytes) -> HTTP 202"), std::string::npos);

    // The same replay under another name is a duplicate: processed, never sent again.
    user.copy_replay(kUploadable, "again.StormReplay");
    ASSERT_TRUE(user.wait_for_log([](const std::string& log) {
        return log.find("event replay-processed") != std::string::npos &&
               log.find("again.StormReplay\",\"file_hash") != std::string::npos;
    })) << user.log();
    EXPECT_EQ(count_of(user.log(), "POST /api/upload-replay "), 1u);

    // A second start under the production origin asks the first to show itself and ends.
    Program second(user, {"TARVIX_DRY_RUN=1"});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
    EXPECT_NE(second.output().find("Another instance is already running"), std::string::npos) << second.output();
    EXPECT_TRUE(first.running());

    EXPECT_EQ(first.terminate(), std::optional<int>(0)) << first.output();
    const std::string log = user.log();
    EXPECT_NE(log.find("Received signal 15; exiting"), std::string::npos);
    EXPECT_NE(log.find("] Stopped"), std::string::npos);
    EXPECT_EQ(count_of(log, "PANIC"), 0u);
}

// Replays named in Latin-1 (copied from an old archive or a network share) are taken like any
// other, whether the start-up scan finds them (this one is settled as skipped, an AI match) or
// the watcher (this one is uploaded); their names are logged readably.
TEST(EndToEnd, ReplaysWhoseNamesAreNotUtf8AreTakenFromTheWatchedFolder) {
    User user;
    user.copy_replay(kSkipped, "AI caf\xE9.StormReplay");
    Program program(user, {"TARVIX_DRY_RUN=1"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(user.wait_for_line("Scan complete: ")) << program.output();
    EXPECT_NE(user.log().find("Scan complete: ScanCompletePayload { processed: 1, total: 1, duplicates: 0, skipped: 1,"),
              std::string::npos);
    ASSERT_TRUE(user.wait_for_line("Watching replay folder ")) << user.log();
    user.copy_replay(kUploadable, "Industrial caf\xE9.StormReplay");
    ASSERT_TRUE(user.wait_for_line("POST /api/upload-replay Industrial caf\uFFFD.StormReplay")) << user.log();
    EXPECT_EQ(program.terminate(), std::optional<int>(0)) << program.output();
}

TEST(EndToEnd, ASecondStartReachesTheFirstFromAHomeTooLongForASocketPath) {
    // The data folder's path is longer than a socket address may be.
    User user(std::string(100, 'h'));
    ASSERT_GT(user.data_dir().native().size(), 108u);
    Program first(user, {"TARVIX_DRY_RUN=1"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(user.wait_for_line("Scan complete: ")) << first.output();

    Program second(user, {"TARVIX_DRY_RUN=1"});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
    EXPECT_NE(second.output().find("Another instance is already running"), std::string::npos) << second.output();
    EXPECT_TRUE(user.wait_for_line("Another start asked this instance to show its window")) << user.log();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.terminate(), std::optional<int>(0)) << first.output();
}

/// The permission bits of `path` itself (a link is not followed).
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

TEST(EndToEnd, TheDataFolderAndItsFilesAreTheUsersAloneAlsoWhenAnOlderVersionMadeThemOpen) {
    User user;
    // What an older version left: a folder and files everyone could read, and a link in it.
    const fs::path logs = user.data_dir() / "logs";
    fs::create_directories(logs);
    test_support::write_file(user.data_dir() / "settings.json", "{}");
    test_support::write_file(logs / "tarvix-uploader.log", "");
    test_support::write_file(user.home.path() / "elsewhere.txt", "not the program's");
    fs::create_symlink(user.home.path() / "elsewhere.txt", user.data_dir() / "link");
    for (const fs::path& p : {user.data_dir(), logs}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    for (const fs::path& p : {user.data_dir() / "settings.json", logs / "tarvix-uploader.log",
                              user.home.path() / "elsewhere.txt"}) {
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    }

    Program run(user, {"TARVIX_DRY_RUN=1"});
    ASSERT_TRUE(user.wait_for_line("Watching replay folder ")) << run.output();
    EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();

    EXPECT_EQ(mode_of(user.data_dir()), 0700u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(user.data_dir() / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(logs / "tarvix-uploader.log"), 0600u);
    EXPECT_EQ(mode_of(user.data_dir() / "com.tarvix.uploader.lock"), 0600u);
    // Nothing is changed through a link.
    EXPECT_TRUE(fs::is_symlink(user.data_dir() / "link"));
    EXPECT_EQ(mode_of(user.home.path() / "elsewhere.txt"), 0644u);

    // A new user's folder and files are made so from the start.
    User fresh;
    Program first(fresh, {"TARVIX_DRY_RUN=1"});
    ASSERT_TRUE(fresh.wait_for_line("Watching replay folder ")) << first.output();
    EXPECT_EQ(first.terminate(), std::optional<int>(0)) << first.output();
    for (const auto& entry : fs::recursive_directory_iterator(fresh.data_dir())) {
        EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
    }
    EXPECT_EQ(mode_of(fresh.data_dir()), 0700u);
}

/// Every entry below `root` that `skip` does not name (a folder skipped with all it holds): a
/// file's bytes (a program's size and inode: it is replaced, never rewritten), a link's target, a
/// folder by its kind alone.
std::map<std::string, std::string> tree_of(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (skip(p)) {
            it.disable_recursion_pending();
        } else if (it->is_symlink()) {
            out[p.string()] = "link to " + fs::read_symlink(p).string();
        } else if (it->is_directory()) {
            out[p.string()] = "folder";
        } else if (it->file_size() > 1024 * 1024) {
            struct stat st {};
            ::stat(p.c_str(), &st);
            out[p.string()] = "program of " + std::to_string(st.st_size) + " bytes, inode " + std::to_string(st.st_ino);
        } else {
            out[p.string()] = test_support::read_file(p);
        }
    }
    return out;
}

// A dry run keeps to its data folder, also when it is the installed copy that would repair stale
// launchers in a normal start: the installation's login entry, a stale launcher in the menu and
// one on the Desktop, and the old installation's files stay byte for byte, whether start at login
// is off (which removes the entry in a normal start) or on (which rewrites it for the running
// program), and nothing appears anywhere else in the home. The dry run's own entry is kept in its
// data folder, and the log says where.
TEST(EndToEnd, ADryRunLeavesTheLoginEntryLaunchersAndDesktopOfTheInstallationAlone) {
    User user;
    const fs::path home = user.home_dir;
    const fs::path installed = home / ".local/bin/tarvix-uploader";
    fs::create_directories(installed.parent_path());
    std::error_code not_linked;
    fs::create_hard_link(TARVIX_EXECUTABLE, installed, not_linked);
    if (not_linked) fs::copy_file(TARVIX_EXECUTABLE, installed);
    const fs::path legacy = home / ".local/share/Tarvix Replay Uploader";
    fs::create_directories(legacy);
    test_support::write_file(legacy / "tarvix-uploader", "an old copy");
    test_support::write_file(legacy / "uninstall", "its uninstaller");
    const fs::path login_entry = home / ".config/autostart/com.tarvix.uploader.desktop";
    fs::create_directories(login_entry.parent_path());
    test_support::write_file(login_entry, "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarvix Replay Uploader\n"
                                          "Exec=\"" + installed.string() +
                                              "\" \"--autostart\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    fs::create_directories(home / ".local/share/applications");
    test_support::write_file(home / ".local/share/applications/tarvix-uploader.desktop",
                             "[Desktop Entry]\nType=Application\nName=Tarvix Replay Uploader\nExec=\"" +
                                 (legacy / "tarvix-uploader").string() + "\" %U\n");
    fs::create_directories(home / "Desktop");
    test_support::write_file(home / "Desktop/Tarvix Replay Uploader.desktop",
                             "[Desktop Entry]\nType=Application\nName=Tarvix Replay Uploader\n"
                             "Exec=/opt/downloads/tarvix-replay-uploader-setup-0.4.0\n");

    const auto outside = [&](const fs::path& p) {
        return p == user.data_dir() || p == user.runtime_dir() || p.filename().string().starts_with("output-");
    };
    const auto before = tree_of(home, outside);

    // The installed copy with the default settings: start at login off.
    {
        Program run(user, {"TARVIX_DRY_RUN=1"}, {}, installed.string());
        ASSERT_TRUE(user.wait_for_line("Scan complete: ")) << run.output();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
    }
    EXPECT_EQ(tree_of(home, outside), before);

    // A build's dry run with start at login on, as a dry run's settings hold it once it was
    // switched on there.
    test_support::write_file(user.data_dir() / "settings.json",
                             R"({"launch_on_startup": true, "lobby_scout_enabled": false})");
    {
        Program run(user, {"TARVIX_DRY_RUN=1"});
        ASSERT_TRUE(user.wait_for_line("Scan complete: ", 2)) << run.output();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
    }
    EXPECT_EQ(tree_of(home, outside), before);
    const fs::path own_entry = user.data_dir() / "autostart/com.tarvix.uploader.desktop";
    EXPECT_NE(test_support::read_file(own_entry).find(std::string("\nExec=\"") + TARVIX_EXECUTABLE + "\" \"--autostart\"\n"),
              std::string::npos);
    EXPECT_EQ(count_of(user.log(), "DRY-RUN: the start-at-login entry is kept in " + own_entry.string() + ";"), 2u)
        << user.log();
}

TEST(EndToEnd, LedgerFileSettlesReplaysAcrossStarts) {
    fake_service::FakeService service;
    service.script("POST", "/api/uploader/register", {fake_service::Answer{200, R"({"token":"e2e-token"})"}});
    service.script("POST", "/api/upload-replay", {fake_service::Answer{200, R"({"status":"queued"})"}});
    User user;
    user.copy_replay(kUploadable);
    user.copy_replay(kSkipped);
    const std::vector<std::string> env = {"TARVIX_API_BASE_URL=" + service.base_url(), "TARVIX_STARTUP_SCAN=1"};

    {
        Program run(user, env);
        ASSERT_TRUE(user.wait_for_line("Scan complete: ")) << run.output();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
    }
    const std::size_t uploads = service.count("/api/upload-replay");
    EXPECT_GE(uploads, 1u);
    const std::string key = "127_0_0_1_" + std::to_string(service.port());
    const fs::path ledger_file = user.data_dir() / ("ledger." + key + ".sqlite3");
    ASSERT_TRUE(fs::exists(ledger_file));
    EXPECT_EQ(mode_of(ledger_file), 0600u);  // the user's replays, for the user alone
    {
        auto ledger = tarvix_uploader_lib::ledger::Ledger::open(ledger_file).value();
        const auto counts = ledger->counts().value();
        EXPECT_EQ(counts.rows, 2) << "each replay once";
        EXPECT_EQ(ledger->stats().value().successful, uploads);
    }

    // The second start finds both settled: a scan that uploads nothing.
    {
        Program run(user, env);
        ASSERT_TRUE(user.wait_for_line("Scan complete: ", 2)) << run.output();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
    }
    EXPECT_EQ(service.count("/api/upload-replay"), uploads);
    const std::string log = user.log();
    const auto second_scan = log.rfind("Scan complete: ");
    EXPECT_NE(log.find("uploaded: 0", second_scan), std::string::npos) << log.substr(second_scan);
    auto ledger = tarvix_uploader_lib::ledger::Ledger::open(ledger_file).value();
    EXPECT_EQ(ledger->counts().value().rows, 2);
}

}  // namespace

namespace {

// SIGTERM while an upload waits for the service's answer: the program ends promptly and cleanly,
// and the replay is not lost: the next start sends it again and records it.
TEST(EndToEnd, TerminationDuringAnUploadLosesNothing) {
    fake_service::FakeService service;
    service.script("POST", "/api/uploader/register", {fake_service::Answer{200, R"({"token":"e2e-token"})"}});
    fake_service::Answer slow{200, R"({"status":"queued"})"};
    slow.delay = 10s;  // far beyond a prompt exit, even on a loaded machine
    service.script("POST", "/api/upload-replay", {slow, fake_service::Answer{200, R"({"status":"queued"})"}});
    User user;
    user.copy_replay(kUploadable);
    const std::vector<std::string> env = {"TARVIX_API_BASE_URL=" + service.base_url(), "TARVIX_STARTUP_SCAN=1"};
    {
        Program run(user, env);
        ASSERT_TRUE(user.wait_for_line("Uploading to Tarvix attempt 1")) << run.output();
        // The log line comes just before the request: wait until the service holds the whole of it.
        ASSERT_TRUE(test_support::wait_until([&] { return service.count("/api/upload-replay") == 1; }, kTimeout));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the upload in flight is cut short";
    }
    const std::string key = "127_0_0_1_" + std::to_string(service.port());
    const fs::path ledger_file = user.data_dir() / ("ledger." + key + ".sqlite3");
    EXPECT_EQ(tarvix_uploader_lib::ledger::Ledger::open(ledger_file).value()->stats().value().successful, 0u);
    {
        // The first run's log stays in the file: wait for this run's own scan.
        const std::size_t scans_before = count_of(user.log(), "Scan complete: ");
        Program run(user, env);
        ASSERT_TRUE(user.wait_for_line("Scan complete: ", scans_before + 1)) << run.output();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
    }
    EXPECT_EQ(service.count("/api/upload-replay"), 2u);
    EXPECT_EQ(tarvix_uploader_lib::ledger::Ledger::open(ledger_file).value()->stats().value().successful, 1u);
}

}  // namespace

namespace {

// SIGTERM while the service holds the cut-off policy request of the start-up scan: the program ends
// while the service still holds it, not when the service answers or the request times out.
TEST(EndToEnd, TerminationWhileTheServiceHoldsThePolicyRequestEndsAtOnce) {
    fake_service::FakeService service;
    fake_service::Stall stall(fake_service::Answer{200, "{}"}, 40s);
    service.on("GET", "/api/patch", stall.handler());
    User user;
    user.copy_replay(kUploadable);
    Program run(user, {"TARVIX_API_BASE_URL=" + service.base_url(), "TARVIX_STARTUP_SCAN=1"});
    ASSERT_TRUE(stall.wait_arrivals(1, kTimeout)) << run.output();
    EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
    EXPECT_EQ(stall.answered(), 0u) << "the program waited for the service's answer";
    stall.release();
}

}  // namespace

namespace {

// A ledger whose pages after the first were overwritten (bad sectors, a copy cut short) reads as a
// ledger at first sight. It is set aside at the next start and a new one made: that start uploads
// again what the lost ledger held (never lost, at most once more), and later starts upload nothing.
TEST(EndToEnd, ADamagedLedgerIsSetAsideOnceAndLaterStartsUploadNothingAgain) {
    fake_service::FakeService service;
    service.script("POST", "/api/uploader/register", {fake_service::Answer{200, R"({"token":"e2e-token"})"}});
    service.script("POST", "/api/upload-replay", {fake_service::Answer{200, R"({"status":"queued"})"}});
    User user;
    for (const char* name : {kUploadable, kSkipped, "HanamuraSL1_89566.StormReplay", "SilverCity1_85267.StormReplay",
                             "VolskayaFoundry1_77548.StormReplay"}) {
        user.copy_replay(name);
    }
    // A cached policy that takes every patch and game type, so that every replay it can read is
    // uploaded.
    test_support::write_file(user.data_dir() / "settings.json",
                             R"({"cutoff_policy":{"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"0.0.0",)"
                             R"("allowedMajorPatches":[],"allowedGameTypes":[],"maxFileSizeBytes":0,)"
                             R"("uploadRatePerMinute":50,"maxClaimedToons":10}})");
    const std::vector<std::string> env = {"TARVIX_API_BASE_URL=" + service.base_url(), "TARVIX_STARTUP_SCAN=1"};
    const auto run_once = [&] {
        const std::size_t scans_before = count_of(user.log(), "Scan complete: ");
        const std::size_t uploads_before = service.count("/api/upload-replay");
        Program run(user, env);
        EXPECT_TRUE(user.wait_for_line("Scan complete: ", scans_before + 1)) << run.output();
        EXPECT_EQ(run.terminate(), std::optional<int>(0)) << run.output();
        return service.count("/api/upload-replay") - uploads_before;
    };

    const std::size_t settled = run_once();
    ASSERT_GE(settled, 1u);
    const std::string key = "127_0_0_1_" + std::to_string(service.port());
    const fs::path ledger_file = user.data_dir() / ("ledger." + key + ".sqlite3");
    ASSERT_TRUE(fs::exists(ledger_file));
    ASSERT_FALSE(fs::exists(ledger_file.string() + "-wal"));  // all of it in the file, as an exit leaves it
    test_support::overwrite_with_noise_after(ledger_file, 4096);
    const std::string damaged = test_support::read_file(ledger_file);

    std::vector<std::size_t> uploads;
    for (int start = 0; start < 3; ++start) uploads.push_back(run_once());
    EXPECT_EQ(uploads, (std::vector<std::size_t>{settled, 0, 0}));
    std::cout << "uploads: " << settled << " before the damage; " << uploads[0] << ", " << uploads[1] << ", "
              << uploads[2] << " in the three starts after it\n";

    const std::vector<fs::path> aside = test_support::set_aside_copies(ledger_file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_support::read_file(aside[0]), damaged);
    const std::string log = user.log();
    EXPECT_EQ(count_of(log, "is unreadable (database disk image is malformed"), 1u) << log;
    EXPECT_EQ(count_of(log, "Failed to record"), 0u) << log;
    EXPECT_EQ(tarvix_uploader_lib::ledger::Ledger::open(ledger_file).value()->counts().value().rows, 5);
}

// ---------------------------------------------------------------------------------------------
// A desktop session of the test's own (private Xvfb and session bus) whose tray host and
// notification service start after the program, as they often do at login.

/// The program's mapped top-level windows on `display`; with `close`, each is sent a window
/// manager's close (WM_DELETE_WINDOW), as its title bar's close button does.
int program_windows(const std::string& display, bool close = false) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return -1;
    Window root = DefaultRootWindow(x);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int found = 0;
    if (XQueryTree(x, root, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
            if (XFetchName(x, children[i], &name) == 0 || name == nullptr) continue;
            const bool ours = std::string(name) == "Tarvix Replay Uploader";
            XFree(name);
            if (!ours) continue;
            ++found;
            if (close) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = children[i];
                event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(x, children[i], False, NoEventMask, &event);
            }
        }
        if (children != nullptr) XFree(children);
    }
    XFlush(x);
    XCloseDisplay(x);
    return found;
}

bool received(test_support::StandInNotificationService& service, const std::string& summary) {
    for (const auto& notice : service.received()) {
        if (notice.summary == summary) return true;
    }
    return false;
}

TEST(EndToEnd, LoginStartInADesktopWhoseTrayAndNotificationsComeLater) {
    test_support::PrivateDisplay display;
    if (!display.name()) GTEST_SKIP() << "Xvfb is not available";
    test_support::PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    User user;
    const fs::path temp = user.home.path() / "tmp";
    fs::create_directories(temp);
    const std::vector<std::string> session = {"DISPLAY=" + *display.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                              "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "TMPDIR=" + temp.string(),
                                              "TARVIX_DRY_RUN=1"};
    Program program(user, session, {"--autostart"});
    ASSERT_TRUE(program.started());

    // The panel comes after the program: the icon registers with it and the window stays hidden.
    ASSERT_TRUE(user.wait_for_line("Started via OS autostart; waiting up to 10 s for the system tray"));
    test_support::StandInTrayHost tray(bus.address());
    ASSERT_TRUE(tray.running());
    EXPECT_TRUE(test_support::wait_until([&] { return !tray.items().empty(); }, kTimeout)) << user.log();
    test_support::StandInNotificationService notices(bus.address(), /*reads_markup=*/false);
    ASSERT_TRUE(notices.running());
    ASSERT_TRUE(user.wait_for_line("Started via OS autostart; keeping main window in system tray")) << user.log();
    EXPECT_EQ(program_windows(*display.name()), 0);

    // A replay is announced on the notification service that came after the program.
    user.copy_replay(kUploadable);
    EXPECT_TRUE(test_support::wait_until([&] { return received(notices, "Replay Uploaded"); }, kTimeout)) << user.log();

    // Opened (a second start shows the running instance) and closed: it hides into the tray and
    // goes on running, and says so once.
    Program second(user, session);
    EXPECT_EQ(second.wait_exit(), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return program_windows(*display.name()) == 1; }, kTimeout));
    EXPECT_EQ(program_windows(*display.name(), /*close=*/true), 1);
    EXPECT_TRUE(test_support::wait_until([&] { return program_windows(*display.name()) == 0; }, kTimeout));
    EXPECT_TRUE(test_support::wait_until([&] { return received(notices, "Tarvix Replay Uploader"); }, kTimeout));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
