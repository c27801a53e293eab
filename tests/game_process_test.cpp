// The game-process test over a process list laid out like /proc.

#include "watcher/game_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <type_traits>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace platform = tarvix_uploader_lib::platform;
namespace watcher = tarvix_uploader_lib::watcher;
using test_support::TempDir;
using test_support::write_file;

namespace {

/// A folder laid out like /proc with one process per argv[0] (an empty one has no command line,
/// as a kernel thread).
void write_processes(const fs::path& root, const std::vector<std::string>& argv0s) {
    int pid = 100;
    for (const auto& argv0 : argv0s) {
        std::string cmdline = argv0;
        if (!argv0.empty()) cmdline += std::string("\0--flag\0", 8);
        write_file(root / std::to_string(pid++) / "cmdline", cmdline);
    }
    write_file(root / "self" / "cmdline", "self-is-not-a-process-id");
}

}  // namespace

TEST(GameProcess, MatchesTheGamesExecutableNamesOnly) {
    struct Case {
        std::string name;
        std::vector<std::string> argv0s;
        bool running;
    };
    const std::string system = "/usr/lib/systemd/systemd";
    const Case cases[] = {
        {"64-bit client under Wine, mixed case",
         {system, "C:\\Program Files (x86)\\Heroes of the Storm\\Support64\\HeroesOfTheStorm_x64.exe"},
         true},
        {"32-bit client", {"Z:\\games\\HeroesOfTheStorm.exe"}, true},
        {"upper case behind a Unix path", {"/home/u/.wine/drive_c/HEROESOFTHESTORM_X64.EXE"}, true},
        {"the first match is enough", {"HeroesOfTheStorm.exe", "heroesofthestorm_x64.exe"}, true},
        {"a copy with a suffix", {"C:\\HeroesOfTheStorm (2).exe"}, false},
        {"a renamed backup", {"HeroesOfTheStorm_x64.exe.bak"}, false},
        {"the launcher", {"C:\\Program Files (x86)\\Heroes of the Storm\\Heroes of the Storm.exe", "Battle.net.exe"},
         false},
        {"no extension", {"heroesofthestorm"}, false},
        {"only the name counts, not a folder of that name", {"/opt/heroesofthestorm.exe/wine"}, false},
        {"kernel threads and other programs", {"", system, "/usr/bin/wineserver"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir proc;
        write_processes(proc.path(), c.argv0s);
        EXPECT_EQ(watcher::game_runs_in(platform::ProcProcessList(proc.path())), c.running);
    }
}

TEST(GameProcess, AnUnreadableListCountsAsNotRunning) {
    TempDir proc;
    EXPECT_FALSE(watcher::game_runs_in(platform::ProcProcessList(proc.path() / "absent")));
    // An entry that cannot be read as a process (a file where its folder should be) is passed over.
    write_file(proc.path() / "100", "HeroesOfTheStorm_x64.exe");
    EXPECT_FALSE(watcher::game_runs_in(platform::ProcProcessList(proc.path())));
    // The test passes as a plain function, as the lobby poller and the updater take it. (It is
    // not called here: what runs on this machine is no part of any test.)
    static_assert(std::is_convertible_v<decltype(&watcher::is_game_running), bool (*)()>);
}

TEST(GameProcess, OnlyThisUsersProcessesCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a process folder to another user needs root";
    // A second login on the same computer runs the game; this user runs other programs.
    TempDir proc;
    write_processes(proc.path(), {"/usr/bin/bash", "C:\\Heroes of the Storm\\Support64\\HeroesOfTheStorm_x64.exe"});
    const fs::path theirs = proc.path() / "101";
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(watcher::game_runs_in(platform::ProcProcessList(proc.path())));
    // Once this user starts it too, it runs.
    write_file(proc.path() / "102" / "cmdline", std::string("Z:\\HeroesOfTheStorm_x64.exe\0", 28));
    EXPECT_TRUE(watcher::game_runs_in(platform::ProcProcessList(proc.path())));
}
