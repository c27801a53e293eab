#include "platform/autostart.hpp"
#include "platform/change_notifier.hpp"
#include "platform/folder_appearance.hpp"
#include "platform/credential_store.hpp"
#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/opener.hpp"
#include "platform/process_list.hpp"
#include "platform/single_instance.hpp"

#include "support/test_support.hpp"
#include "support/wine_prefixes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <functional>
#include <map>

namespace fs = std::filesystem;
namespace platform = tarvix_uploader_lib::platform;

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

using Env = std::map<std::string, std::string, std::less<>>;

platform::XdgKnownFolders folders_with(Env env, std::optional<fs::path> account_home = std::nullopt) {
    return platform::XdgKnownFolders(
        [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        [account_home] { return account_home; });
}

TEST(KnownFolders, XdgRulesWithAndWithoutOverrides) {
    TempDir home;
    {
        const auto f = folders_with({{"HOME", home.path().string()}});
        EXPECT_EQ(f.profile(), home.path());
        EXPECT_EQ(f.config(), home.path() / ".config");
        EXPECT_EQ(f.roaming_app_data(), home.path() / ".local/share");
        EXPECT_EQ(f.applications_menu(), home.path() / ".local/share/applications");
        EXPECT_EQ(f.documents(), home.path() / "Documents");
        EXPECT_EQ(f.desktop(), home.path() / "Desktop");
        EXPECT_EQ(f.temp(), fs::path("/tmp"));
        EXPECT_EQ(platform::resolve_app_data_dir(f), home.path() / ".local/share/com.tarvix.uploader");
    }
    {
        // Overrides, and user-dirs.dirs under the overridden configuration folder.
        write_file(home.path() / "cfg/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/Mes documents\"\n");
        const auto f = folders_with({{"HOME", home.path().string()},
                                     {"XDG_CONFIG_HOME", (home.path() / "cfg").string()},
                                     {"XDG_DATA_HOME", "/data/user"},
                                     {"TMPDIR", "/var/tmp/me"}});
        EXPECT_EQ(f.documents(), home.path() / "Mes documents");
        EXPECT_EQ(f.desktop(), home.path() / "Bureau");
        EXPECT_EQ(f.roaming_app_data(), fs::path("/data/user"));
        EXPECT_EQ(f.temp(), fs::path("/var/tmp/me"));
        EXPECT_EQ(platform::app_data_dir_without_fallback(f), fs::path("/data/user/com.tarvix.uploader"));
    }
    {
        // Relative values are invalid and ignored; an unusable HOME falls back to the account entry.
        const auto f = folders_with({{"HOME", "relative/home"}, {"XDG_DATA_HOME", "data"}, {"TMPDIR", "tmp"}},
                                    fs::path("/home/account"));
        EXPECT_EQ(f.profile(), fs::path("/home/account"));
        EXPECT_EQ(f.roaming_app_data(), fs::path("/home/account/.local/share"));
        EXPECT_EQ(f.temp(), fs::path("/tmp"));
    }
    {
        const auto f = folders_with({});
        EXPECT_EQ(f.profile(), std::nullopt);
        EXPECT_EQ(f.documents(), std::nullopt);
        EXPECT_EQ(f.roaming_app_data(), std::nullopt);
        EXPECT_EQ(platform::app_data_dir_without_fallback(f), std::nullopt);
    }
}

TEST(KnownFolders, CreateReadsTheProcessEnvironment) {
    TempDir home;
    write_file(home.path() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    const ScopedEnv home_var("HOME", home.path().string());
    const ScopedEnv config_var("XDG_CONFIG_HOME", std::nullopt);
    const auto folders = platform::KnownFolders::create();
    EXPECT_EQ(folders->documents(), home.path() / "Docs");
    EXPECT_EQ(folders->profile(), home.path());
}

TEST(KnownFolders, UserDirsFile) {
    const fs::path home = "/home/u";
    struct Case {
        const char* text;
        std::optional<fs::path> documents;
    };
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home / "Documents"},
        {"  XDG_DOCUMENTS_DIR = \"/srv/docs\"", fs::path("/srv/docs")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home / "My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
        {"#XDG_DOCUMENTS_DIR=\"/commented\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=relative\n", std::nullopt},        // not quoted
        {"XDG_DOCUMENTS_DIR=\"docs\"\n", std::nullopt},        // neither absolute nor $HOME-relative
        {"XDG_DOCUMENTS_DIR=\"$HOMEX/a\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"/unterminated\n", std::nullopt},
        {"XDG_DOCUMENTS_DIRS=\"/other\"\nXDG_DESKTOP_DIR=\"/d\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", fs::path("/second")},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parse_user_dirs(c.text, "XDG_DOCUMENTS_DIR", home), c.documents) << c.text;
}

TEST(KnownFolders, FallbackDataFolderIsPrivateAndNeverSomeoneElses) {
    TempDir tmp;
    const auto folders = folders_with({{"TMPDIR", tmp.path().string()}});
    const fs::path expected = tmp.path() / ("tarvix-uploader-" + std::to_string(::geteuid()));
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    };

    // Made fresh with mode 0700.
    EXPECT_EQ(platform::resolve_app_data_dir(folders), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    // Ours already, but too open: tightened and used.
    fs::permissions(expected, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(platform::resolve_app_data_dir(folders), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    fs::remove_all(expected);

    // Names taken by anything but a private folder of ours (a link, a file, another user's
    // folder) are passed over for the next numbered name, the same one on every start, and a
    // link is never followed.
    TempDir elsewhere;
    fs::permissions(elsewhere.path(), fs::perms::all);
    fs::create_directory_symlink(elsewhere.path(), expected);
    const fs::path first_alternative = tmp.path() / (expected.filename().string() + "-1");
    EXPECT_EQ(platform::resolve_app_data_dir(folders), first_alternative);
    EXPECT_EQ(mode_of(first_alternative), 0700u);
    EXPECT_EQ(platform::resolve_app_data_dir(folders), first_alternative);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(mode_of(elsewhere.path()), 0777u);
    fs::remove(expected);
    fs::remove(first_alternative);

    const fs::path second_alternative = tmp.path() / (expected.filename().string() + "-2");
    write_file(expected, "not a folder");
    if (::geteuid() == 0) {  // only root can make a folder that belongs to someone else
        fs::create_directory(first_alternative);
        ASSERT_EQ(::chown(first_alternative.c_str(), 65534, 65534), 0);
    } else {
        fs::create_directory_symlink(elsewhere.path(), first_alternative);
    }
    for (int start = 0; start < 2; ++start) EXPECT_EQ(platform::resolve_app_data_dir(folders), second_alternative);
    EXPECT_EQ(mode_of(second_alternative), 0700u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(expected)));
}

// ------------------------------------------------------------------------------ processes

TEST(ProcessList, NamesFromArgvZero) {
    TempDir proc;
    auto add = [&](std::string_view pid, std::string_view cmdline) { write_file(proc.path() / pid / "cmdline", cmdline); };
    add("1", std::string_view("/sbin/init\0splash\0", 18));
    add("200", std::string_view("C:\\Program Files (x86)\\Heroes of the Storm\\Support64\\HeroesOfTheStorm_x64.exe\0-x\0", 82));
    add("201", "");                                       // a kernel thread
    add("202", std::string_view("wine64-preloader\0", 17));
    add("self", std::string_view("/usr/bin/not-a-pid\0", 19));
    write_file(proc.path() / "300" / "status", "no cmdline file");  // vanished process
    const platform::ProcProcessList list(proc.path());
    const auto names = list.executable_names();
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, testing::UnorderedElementsAre("init", "HeroesOfTheStorm_x64.exe", "wine64-preloader"));

    const std::array<std::string_view, 2> game = {"heroesofthestorm.exe", "heroesofthestorm_x64.exe"};
    EXPECT_TRUE(platform::any_process_named(list, game));
    const std::array<std::string_view, 1> other = {"heroesofthestorm.exe"};
    EXPECT_FALSE(platform::any_process_named(list, other));
    EXPECT_FALSE(platform::any_process_named(platform::ProcProcessList(proc.path() / "missing"), game));
}

TEST(ProcessList, ExecutableNameCutsAtEitherSeparator) {
    struct Case {
        std::string_view argv0, name;
    };
    const Case cases[] = {
        {"/usr/bin/foo", "foo"}, {"C:\\a\\b.exe", "b.exe"}, {"Z:/mixed\\path/x.exe", "x.exe"},
        {"plain", "plain"},      {"/trailing/", ""},          {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::executable_name_of(c.argv0), c.name) << c.argv0;
}

TEST(ProcessList, TheRealListIncludesThisProcess) {
    const auto names = platform::ProcessList::create()->executable_names();
    ASSERT_TRUE(names.has_value());
    const std::array<std::string_view, 1> self = {"PLATFORM_TEST"};
    EXPECT_TRUE(platform::any_process_named(*platform::ProcessList::create(), self));
}

TEST(CredentialStore, WithoutASessionBusNothingIsKept) {
    TempDir runtime;  // a runtime folder without a "bus" socket
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const ScopedEnv runtime_var("XDG_RUNTIME_DIR", runtime.path().string());
    const auto store = platform::CredentialStore::create();
    EXPECT_FALSE(store->write("com.tarvix.uploader", "install-token", "secret"));
    EXPECT_EQ(store->lookup("com.tarvix.uploader", "install-token").answer, platform::SecretLookup::Answer::NotThere);
}

TEST(Opener, OnlyTheAllowedAddressKindsAreHandedOn) {
    struct Case {
        std::string_view url;
        bool openable;
    };
    const Case cases[] = {
        {"https://www.tarvix.gg/profile", true}, {"HTTP://example.com", false}, {"mailto:help@tarvix.gg", true},
        {"tel:+15551234", true},                {"http://", true},             {"mailto", false},
        {"file:///etc/passwd", false},          {"javascript:alert(1)", false}, {"/usr/bin/xterm", false},
        {"smb://host/share", false},            {"", false},                    {"https:", false},
        {std::string_view("https://a\0b", 11), false}, {"https://a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_openable_url(c.url), c.openable) << c.url;
    EXPECT_EQ(platform::Opener::create()->open_url("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
}

// ------------------------------------------------------------------------------ change notifier

/// Collects the notifier's deliveries for a test.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::ChangeDelivery> all;

    platform::ChangeHandler handler() {
        return [this](const platform::ChangeDelivery& d) {
            std::lock_guard lock(mutex);
            all.push_back(d);
            changed.notify_all();
        };
    }
    std::set<fs::path> paths() {
        std::lock_guard lock(mutex);
        std::set<fs::path> out;
        for (const auto& d : all)
            for (const auto& c : d.changes) out.insert(c.path);
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return all.size();
    }
    /// Moves `clock` on by two seconds at a time, giving the notifier a moment to deliver after
    /// each step, until `done` holds or `rounds` steps have passed.
    template <class Done>
    void advance_until(tarvix_uploader_lib::runtime::ManualClock& clock, Done done, int rounds) {
        for (int i = 0; i < rounds && !done(); ++i) {
            clock.advance(std::chrono::seconds{2});
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds{50});
        }
    }
};

TEST(ChangeNotifier, ReleasesPathsOnlyAfterTheDebounceAndFollowsNewFolders) {
    TempDir root;
    fs::create_directories(root.path() / "Accounts/1/Hero/Replays");
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    Deliveries got;
    platform::WatchStartError error;
    auto notifier = platform::ChangeNotifier::create(root.path(), std::chrono::seconds{2}, got.handler(), clock, error);
    ASSERT_TRUE(notifier) << error.text;

    const fs::path existing = root.path() / "Accounts/1/Hero/Replays/a.StormReplay";
    const fs::path nested = root.path() / "Accounts/2/Hero/Replays/Multiplayer/b.StormReplay";
    write_file(existing, "replay a");
    write_file(nested, "replay b");  // folders created just before the file: the new tree is followed

    // The clock has not moved, so nothing has settled, however long the events have been waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_EQ(got.count(), 0u);

    got.advance_until(*clock, [&] { return got.paths().count(existing) && got.paths().count(nested); }, 200);
    const auto paths = got.paths();
    EXPECT_TRUE(paths.count(existing));
    EXPECT_TRUE(paths.count(nested));
    EXPECT_TRUE(paths.count(root.path() / "Accounts/2"));
    {
        std::lock_guard lock(got.mutex);
        for (const auto& d : got.all) EXPECT_FALSE(d.error.has_value()) << *d.error;
    }

    // Once destroyed, it reports nothing more.
    notifier.reset();
    const std::size_t before = got.count();
    write_file(root.path() / "Accounts/1/Hero/Replays/c.StormReplay", "c");
    clock->advance(std::chrono::seconds{10});
    EXPECT_EQ(got.count(), before);
}

TEST(ChangeNotifier, APathThatKeepsChangingIsStillReported) {
    TempDir root;
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    Deliveries got;
    platform::WatchStartError error;
    auto notifier = platform::ChangeNotifier::create(root.path(), std::chrono::seconds{2}, got.handler(), clock, error);
    ASSERT_TRUE(notifier) << error.text;
    // Written every second of the notifier's clock: never quiet for the two-second debounce.
    const fs::path save = root.path() / "match.StormSave";
    for (int second = 0; second < 30 && !got.paths().count(save); ++second) {
        write_file(save, std::to_string(second));
        clock->advance(std::chrono::seconds{1});
        std::unique_lock lock(got.mutex);
        got.changed.wait_for(lock, std::chrono::milliseconds{50});
    }
    EXPECT_TRUE(got.paths().count(save));
}

TEST(ChangeNotifier, AQueueOverflowRescansSoNoChangeOrNewFolderIsLost) {
    const long queue_limit = std::stol(read_file("/proc/sys/fs/inotify/max_queued_events"));
    if (queue_limit > 100'000) GTEST_SKIP() << "the kernel queue is too large to fill here";
    TempDir root;
    fs::create_directory(root.path() / "flood");
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    Deliveries got;
    // The first delivery holds the notifier's thread, so nothing drains the kernel queue meanwhile.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool holding = false, released = false;
    auto handler = [&, record = got.handler()](const platform::ChangeDelivery& d) {
        record(d);
        std::unique_lock lock(gate_mutex);
        if (released) return;
        holding = true;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
    };
    platform::WatchStartError error;
    auto notifier = platform::ChangeNotifier::create(root.path(), std::chrono::seconds{2}, handler, clock, error);
    ASSERT_TRUE(notifier) << error.text;
    auto advance_until = [&](auto done) { got.advance_until(*clock, done, 400); };

    write_file(root.path() / "first", "x");
    advance_until([&] { return std::lock_guard(gate_mutex), holding; });
    ASSERT_TRUE(holding);

    // Each new empty file is two events (create, close after writing): enough to overflow the queue.
    const long files = queue_limit / 2 + 10;
    for (long i = 0; i < files; ++i) write_file(root.path() / "flood" / std::to_string(i), "");
    // Made after the overflow: its creation is among the lost events.
    const fs::path late = root.path() / "late/Replays/a.StormReplay";
    write_file(late, "replay");
    {
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate.notify_all();

    const fs::path last_flooded = root.path() / "flood" / std::to_string(files - 1);
    advance_until([&] { return got.paths().count(late) && got.paths().count(last_flooded); });
    EXPECT_TRUE(got.paths().count(late));
    EXPECT_TRUE(got.paths().count(last_flooded));
    {
        std::lock_guard lock(got.mutex);
        EXPECT_TRUE(std::any_of(got.all.begin(), got.all.end(), [](const auto& d) { return d.error.has_value(); }));
    }
    // The folder made during the overflow is watched from now on.
    const fs::path after = root.path() / "late/Replays/b.StormReplay";
    write_file(after, "replay");
    advance_until([&] { return got.paths().count(after) > 0; });
    EXPECT_TRUE(got.paths().count(after));
}

TEST(ChangeNotifier, WatchesStayWithinTheDepthAndEntryLimits) {
    TempDir root;
    fs::create_directories(root.path() / "a/b/c");
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    Deliveries got;
    platform::WatchStartError error;
    // Changes are seen down to depth 3: folders down to depth 2 are watched.
    auto notifier = platform::ChangeNotifier::create(root.path(), std::chrono::seconds{2}, got.handler(), clock, error,
                                                     platform::WatchLimits{3, 1000});
    ASSERT_TRUE(notifier) << error.text;
    const fs::path seen = root.path() / "a/b/x.StormReplay";
    const fs::path too_deep = root.path() / "a/b/c/y.StormReplay";
    write_file(too_deep, "deep");
    write_file(seen, "seen");
    // A folder made later is held to the same depth.
    const fs::path new_seen = root.path() / "a/n/z.StormReplay";
    const fs::path new_too_deep = root.path() / "a/n/m/w.StormReplay";
    write_file(new_too_deep, "deep");
    write_file(new_seen, "seen");
    got.advance_until(*clock, [&] { return got.paths().count(seen) && got.paths().count(new_seen); }, 200);
    got.advance_until(*clock, [] { return false; }, 3);
    const auto paths = got.paths();
    EXPECT_TRUE(paths.count(seen));
    EXPECT_TRUE(paths.count(new_seen));
    EXPECT_TRUE(paths.count(root.path() / "a/n/m")) << "listed at depth 3, not entered";
    EXPECT_FALSE(paths.count(too_deep));
    EXPECT_FALSE(paths.count(new_too_deep));
    notifier.reset();

    // A tree with more entries than the limit is refused and says why; one at the limit is not.
    TempDir big;
    for (int i = 0; i < 9; ++i) write_file(big.path() / "r" / std::to_string(i), "x");  // 10 entries with "r"
    EXPECT_TRUE(platform::ChangeNotifier::create(big.path(), std::chrono::seconds{2}, got.handler(), clock, error,
                                                 platform::WatchLimits{8, 10}));
    write_file(big.path() / "r" / "one-more", "x");
    EXPECT_FALSE(platform::ChangeNotifier::create(big.path(), std::chrono::seconds{2}, got.handler(), clock, error,
                                                  platform::WatchLimits{8, 10}));
    EXPECT_EQ(error.text, "the folder tree holds more than 10 entries within 8 levels, more than the watcher looks at");
}

// The watched folder leaves its path in every way that takes it: itself, or a folder above it
// (the one above, two levels up, a link on the way) removed or moved. Moves beside the way leave
// the watch as it was.
TEST(ChangeNotifier, LosingTheWatchedFolderFromItsPathIsReportedOnceAndThenNothing) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& dir)> lose;  // `dir` holds real/games/watched and link -> real
        bool lost;
        std::string root = "link/games/watched";  // or "watched-link", a link to real/games/watched
    };
    const Case cases[] = {
        {"removed", [](const fs::path& d) { fs::remove_all(d / "real/games/watched"); }, true},
        {"moved away", [](const fs::path& d) { fs::rename(d / "real/games/watched", d / "real/games/moved"); }, true},
        {"the folder above renamed", [](const fs::path& d) { fs::rename(d / "real/games", d / "real/old"); }, true},
        {"the folder above renamed and made again",
         [](const fs::path& d) {
             fs::rename(d / "real/games", d / "real/old");
             fs::create_directories(d / "real/games/watched");
         },
         true},
        {"a folder two levels up renamed", [](const fs::path& d) { fs::rename(d / "real", d / "gone"); }, true},
        {"the link on the way renamed", [](const fs::path& d) { fs::rename(d / "link", d / "old-link"); }, true},
        {"the link on the way pointed elsewhere",
         [](const fs::path& d) {
             fs::create_directories(d / "other/games/watched");
             fs::remove(d / "link");
             fs::create_directory_symlink(d / "other", d / "link");
         },
         true},
        {"the watched link pointed elsewhere",
         [](const fs::path& d) {
             fs::create_directories(d / "other");
             fs::create_directory_symlink(d / "other", d / "new-link");
             fs::rename(d / "new-link", d / "watched-link");
         },
         true, "watched-link"},
        {"the watched link removed", [](const fs::path& d) { fs::remove(d / "watched-link"); }, true, "watched-link"},
        {"the watched link replaced by one to the same folder",
         [](const fs::path& d) {
             fs::create_directory_symlink(d / "real/games/watched", d / "new-link");
             fs::rename(d / "new-link", d / "watched-link");
         },
         false, "watched-link"},
        {"a folder beside the way renamed", [](const fs::path& d) { fs::rename(d / "real/side", d / "real/side2"); },
         false},
        {"a folder beside the watched one removed", [](const fs::path& d) { fs::remove_all(d / "real/games/beside"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path() / "real/games/watched/sub");
        fs::create_directories(dir.path() / "real/games/beside");
        fs::create_directories(dir.path() / "real/side");
        fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
        fs::create_directory_symlink(dir.path() / "real/games/watched", dir.path() / "watched-link");
        const fs::path root = dir.path() / c.root;
        auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
        Deliveries got;
        platform::WatchStartError error;
        auto notifier = platform::ChangeNotifier::create(root, std::chrono::seconds{2}, got.handler(), clock, error);
        ASSERT_TRUE(notifier) << error.text;
        c.lose(dir.path());
        auto lost = [&] {
            std::lock_guard lock(got.mutex);
            return std::count_if(got.all.begin(), got.all.end(), [](const auto& d) { return d.root_lost; });
        };
        if (!c.lost) {
            // Still watched: a file written afterwards is delivered, and nothing was lost before it.
            const fs::path later = root / "sub/later.StormReplay";
            write_file(later, "x");
            got.advance_until(*clock, [&] { return got.paths().count(later) > 0; }, 200);
            EXPECT_TRUE(got.paths().count(later));
            EXPECT_EQ(lost(), 0);
            continue;
        }
        got.advance_until(*clock, [&] { return lost() > 0; }, 200);
        ASSERT_EQ(lost(), 1);
        {
            std::lock_guard lock(got.mutex);
            const auto& last = got.all.back();
            EXPECT_TRUE(last.root_lost);
            EXPECT_EQ(last.error, "The watched folder " + root.string() + " was removed, moved or unmounted");
        }
        // A folder of the same name made later (or found there through the link) is not the
        // watched one. None can be made behind the link left pointing nowhere.
        std::error_code ec;
        fs::create_directories(root, ec);
        if (!fs::is_directory(root)) continue;
        const std::size_t before = got.count();
        std::ofstream(root / "new.StormReplay") << "x";
        got.advance_until(*clock, [] { return false; }, 5);
        EXPECT_EQ(got.count(), before);
    }
}

/// Rounds and watches per round of the tests that set watches while folders flap: each watch
/// holds an inotify handle, and a user's handles are few (128 by default) and shared with every
/// test running beside these.
constexpr int kFlapRounds = 10;
constexpr int kWatchesPerRound = 10;

/// Runs `flap` over and over on a thread of its own while `during` runs, and stops it before
/// returning, whatever `during` did.
template <class Flap, class During>
void while_flapping(Flap flap, During during) {
    std::atomic<bool> flapping{true};
    std::thread flapper([&] {
        for (int i = 0; flapping.load(); ++i) flap(i);
    });
    try {
        during();
    } catch (...) {
        flapping = false;
        flapper.join();
        throw;
    }
    flapping = false;
    flapper.join();
}

// A change on the way that leaves the path leading to the watched folder is told, and the watches
// on the way are set again: the folder holding a link on the way swapped for another with an equal
// link, after which pointing that link elsewhere is still noticed.
TEST(ChangeNotifier, AChangeOnTheWayThatLeavesTheFolderThereRenewsTheWatchesOnTheWay) {
    TempDir dir;
    fs::create_directories(dir.path() / "real/games/watched");
    fs::create_directories(dir.path() / "links");
    fs::create_directories(dir.path() / "links2");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "links/l");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "links2/l");
    const fs::path root = dir.path() / "links/l/games/watched";
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    Deliveries got;
    platform::WatchStartError error;
    auto notifier = platform::ChangeNotifier::create(root, std::chrono::seconds{2}, got.handler(), clock, error);
    ASSERT_TRUE(notifier) << error.text;
    const auto count = [&](bool platform::ChangeDelivery::*flag) {
        std::lock_guard lock(got.mutex);
        return std::count_if(got.all.begin(), got.all.end(), [&](const auto& d) { return d.*flag; });
    };

    // One step, so the path never stops leading to the folder.
    ASSERT_EQ(::renameat2(AT_FDCWD, (dir.path() / "links").c_str(), AT_FDCWD, (dir.path() / "links2").c_str(),
                          RENAME_EXCHANGE),
              0)
        << std::strerror(errno);
    ASSERT_TRUE(test_support::wait_until([&] { return count(&platform::ChangeDelivery::way_changed) > 0; }));
    EXPECT_EQ(count(&platform::ChangeDelivery::root_lost), 0);

    fs::create_directories(dir.path() / "other/games/watched");
    fs::remove(dir.path() / "links/l");
    fs::create_directory_symlink(dir.path() / "other", dir.path() / "links/l");
    EXPECT_TRUE(test_support::wait_until([&] { return count(&platform::ChangeDelivery::root_lost) == 1; }));
}

// A watch set while a folder above the watched one is renamed away and back, again and again,
// either stands whole, so that the next rename is noticed, or says the folder went missing:
// never another error, never a watch with a folder above it unwatched.
TEST(ChangeNotifier, AWatchSetWhileAFolderAboveFlapsStandsWholeOrSaysTheFolderWentMissing) {
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    int stood = 0;
    for (int round = 0; round < kFlapRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const fs::path root = dir.path() / "games/Qirn/Accounts";
        fs::create_directories(root);
        std::vector<std::unique_ptr<Deliveries>> deliveries;
        std::vector<std::unique_ptr<platform::ChangeNotifier>> notifiers;
        while_flapping(
            [&](int) {
                std::error_code ec;
                fs::rename(dir.path() / "games/Qirn", dir.path() / "games/Qirn.old", ec);
                fs::rename(dir.path() / "games/Qirn.old", dir.path() / "games/Qirn", ec);
            },
            [&] {
                for (int i = 0; i < kWatchesPerRound; ++i) {
                    auto got = std::make_unique<Deliveries>();
                    platform::WatchStartError error;
                    auto notifier =
                        platform::ChangeNotifier::create(root, std::chrono::seconds{2}, got->handler(), clock, error);
                    if (!notifier) {
                        EXPECT_TRUE(error.missing) << error.text;
                        continue;
                    }
                    deliveries.push_back(std::move(got));
                    notifiers.push_back(std::move(notifier));
                }
            });
        stood += static_cast<int>(notifiers.size());
        // Whatever each notifier made of the flapping, it has said the folder was lost or it still
        // watches the way: the next rename of the folder that flapped is noticed by each.
        fs::rename(dir.path() / "games/Qirn", dir.path() / "games/Qirn.gone");
        for (std::size_t i = 0; i < notifiers.size(); ++i) {
            Deliveries& got = *deliveries[i];
            EXPECT_TRUE(test_support::wait_until([&] {
                std::lock_guard lock(got.mutex);
                return std::any_of(got.all.begin(), got.all.end(), [](const auto& d) { return d.root_lost; });
            })) << "notifier " << i << " of " << notifiers.size();
        }
    }
    EXPECT_GT(stood, 0) << "no watch could be set while the folder flapped";
}

// ------------------------------------------------------------------------------ folder appearance

/// The inotify watches an inotify handle of this process holds, from /proc (one line per watch).
std::size_t inotify_watches() {
    std::size_t watches = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
        std::string line;
        std::ifstream info(fd.path());
        while (std::getline(info, line)) watches += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return watches;
}

/// The folders from the file-system root down to `folder`, itself included.
std::size_t folders_on_the_way(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(folder.begin(), folder.end()));
}

// The folder waited for comes in each way it can: made with the folders on the way, moved in,
// made again after the folders above it went, a link to a folder put there, a link on the way or
// a folder above the nearest one there changed, a dangling link's target made. A file or another
// folder is no coming. The watch holds one system watch per folder on the way, and none once
// stopped.
TEST(FolderAppearance, TellsEachWayTheFolderComesAndNothingElse) {
    struct Case {
        std::string name;
        std::string watched;                              // below the test's folder
        std::function<void(const fs::path& dir)> before;  // before the watch starts
        std::function<void(const fs::path& dir)> act;
        bool appears;
        std::size_t watches_beyond = 0;  // folders on the way besides the test's folder, a, b and c
    };
    const std::string plain = "a/b/c/Accounts";
    const auto make = [](const fs::path& d) { fs::create_directories(d / "a/b/c/Accounts/1/Replays"); };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"made with three folders on the way", plain, nothing, make, true},
        {"already there", plain, make, nothing, true},
        {"moved in with the folders above it", plain,
         [](const fs::path& d) { fs::create_directories(d / "staging/b/c/Accounts"); },
         [](const fs::path& d) { fs::rename(d / "staging", d / "a"); }, true},
        {"made again after the folders above it were removed", plain,
         [](const fs::path& d) { fs::create_directories(d / "a/b"); },
         [&](const fs::path& d) {
             fs::remove_all(d / "a");
             make(d);
         },
         true},
        {"a link to a folder put there", plain, [](const fs::path& d) { fs::create_directories(d / "a/b/c"); },
         [](const fs::path& d) {
             fs::create_directories(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "a/b/c/Accounts");
         },
         true},
        {"a folder above the nearest one replaced by one that holds it", plain,
         [](const fs::path& d) {
             fs::create_directories(d / "a/b");
             fs::create_directories(d / "other/b/c/Accounts");
         },
         [](const fs::path& d) {
             fs::rename(d / "a", d / "old");
             fs::rename(d / "other", d / "a");
         },
         true},
        {"a link on the way pointed where it is", "link/b/c/Accounts",
         [](const fs::path& d) {
             fs::create_directories(d / "empty/b");
             fs::create_directories(d / "full/b/c/Accounts");
             fs::create_directory_symlink(d / "empty", d / "link");
         },
         [](const fs::path& d) {
             fs::create_directory_symlink(d / "full", d / "new-link");
             fs::rename(d / "new-link", d / "link");
         },
         true},
        {"a dangling link's target made", plain,
         [](const fs::path& d) {
             fs::create_directories(d / "a/b/c");
             fs::create_directory_symlink(d / "later/Accounts", d / "a/b/c/Accounts");
         },
         [](const fs::path& d) { fs::create_directories(d / "later/Accounts"); }, true, 1},
        {"a file in its place", plain, [](const fs::path& d) { fs::create_directories(d / "a/b/c"); },
         [](const fs::path& d) { write_file(d / "a/b/c/Accounts", "not a folder"); }, false},
        {"another folder beside it", plain, [](const fs::path& d) { fs::create_directories(d / "a/b/c"); },
         [](const fs::path& d) { fs::create_directories(d / "a/b/c/Other"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.before(dir.path());
        const fs::path watched = dir.path() / c.watched;
        const std::size_t watches_before = inotify_watches();
        std::atomic<int> calls{0};
        std::string error;
        auto watch = platform::FolderAppearance::create(watched, [&calls] { ++calls; }, error);
        ASSERT_TRUE(watch) << error;
        c.act(dir.path());
        // The way ends at c: "/" down to it, and wherever a link led.
        const std::size_t way = folders_on_the_way(dir.path() / "a/b/c") + c.watches_beyond;
        if (c.appears) {
            EXPECT_TRUE(test_support::wait_until([&] { return calls.load() > 0; }, std::chrono::seconds{20}));
            EXPECT_TRUE(test_support::wait_until([&] { return inotify_watches() == watches_before + way; }))
                << inotify_watches() - watches_before << " watches";
        } else {
            // Once the watch has followed a change of the way made after the act, it has looked
            // at what the act did, and it must not have called.
            fs::rename(dir.path() / "a", dir.path() / "moved");
            EXPECT_TRUE(test_support::wait_until(
                [&] { return inotify_watches() == watches_before + folders_on_the_way(dir.path()); }))
                << inotify_watches() - watches_before << " watches";
            EXPECT_EQ(calls.load(), 0);
        }
        watch.reset();
        EXPECT_EQ(inotify_watches(), watches_before);
    }
}

// Watches set while the folders on the way are being removed and made again, or renamed away and
// back, all follow the way to its end: once it stands still, the folder made there is seen by
// every one of them.
TEST(FolderAppearance, AWatchSetWhileTheWayComesAndGoesStillSeesTheFolderMade) {
    for (int round = 0; round < kFlapRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const fs::path way = dir.path() / "a/b/c";
        fs::create_directories(way);
        std::atomic<int> calls{0};
        std::vector<std::unique_ptr<platform::FolderAppearance>> watches;
        std::string error;
        while_flapping(
            [&](int i) {
                std::error_code ec;
                if (i % 2 == 0) {
                    fs::remove_all(dir.path() / "a", ec);
                    fs::create_directories(way, ec);
                } else {
                    fs::rename(dir.path() / "a/b", dir.path() / "a/b2", ec);
                    fs::rename(dir.path() / "a/b2", dir.path() / "a/b", ec);
                }
            },
            [&] {
                for (int i = 0; i < kWatchesPerRound && error.empty(); ++i) {
                    watches.push_back(platform::FolderAppearance::create(way / "Accounts", [&calls] { ++calls; }, error));
                }
            });
        ASSERT_TRUE(error.empty()) << error;
        fs::create_directories(way);
        ASSERT_EQ(calls.load(), 0);
        fs::create_directories(way / "Accounts");
        EXPECT_TRUE(test_support::wait_until([&] { return calls.load() >= kWatchesPerRound; }, std::chrono::seconds{20}))
            << calls.load() << " of " << kWatchesPerRound << " watches saw it";
    }
}

TEST(ChangeNotifier, MissingRootIsAnError) {
    TempDir root;
    Deliveries got;
    platform::WatchStartError error;
    auto notifier = platform::ChangeNotifier::create(root.path() / "absent", std::chrono::seconds{2}, got.handler(),
                                                     nullptr, error);
    EXPECT_FALSE(notifier);
    EXPECT_THAT(error.text, testing::HasSubstr("No such file or directory"));
    write_file(root.path() / "file", "x");
    EXPECT_FALSE(platform::ChangeNotifier::create(root.path() / "file", std::chrono::seconds{2}, got.handler(), nullptr,
                                                  error));
    EXPECT_THAT(error.text, testing::HasSubstr("Not a directory"));
}

// ------------------------------------------------------------------------------ autostart

TEST(Autostart, EntryIsWrittenQuotedAndRemoved) {
    TempDir config;
    platform::XdgAutostart entry(config.path(), "/opt/Tarvix Uploader/tarvix-uploader", {"--autostart"});
    EXPECT_EQ(entry.entry_path(), config.path() / "autostart/com.tarvix.uploader.desktop");
    EXPECT_FALSE(entry.is_enabled());
    EXPECT_EQ(entry.disable(), "");  // nothing to remove is no error
    ASSERT_EQ(entry.enable(), "");
    EXPECT_TRUE(entry.is_enabled());
    const std::string text = read_file(entry.entry_path());
    EXPECT_THAT(text, testing::StartsWith("[Desktop Entry]\n"));
    EXPECT_THAT(text, testing::HasSubstr("\nType=Application\n"));
    EXPECT_THAT(text, testing::HasSubstr("\nExec=\"/opt/Tarvix Uploader/tarvix-uploader\" \"--autostart\"\n"));
    ASSERT_EQ(entry.enable(), "");  // rewriting is fine
    EXPECT_EQ(read_file(entry.entry_path()), text);
    EXPECT_EQ(entry.disable(), "");
    EXPECT_FALSE(entry.is_enabled());

    platform::XdgAutostart nowhere(fs::path{}, "/bin/x", {});
    EXPECT_FALSE(nowhere.enable().empty());
    EXPECT_FALSE(nowhere.is_enabled());
}

// What the desktop's session manager would do with the entry decides its state: an entry the user
// switched off in the desktop's settings is kept but is not "enabled".
TEST(Autostart, EntryTurnedOffByTheDesktopIsNotEnabled) {
    struct Case {
        const char* name;
        const char* extra;  // lines added to the entry the program writes
        platform::AutostartState state;
    };
    const Case cases[] = {
        {"as written", "", platform::AutostartState::Enabled},
        {"Hidden=true", "Hidden=true\n", platform::AutostartState::TurnedOff},
        {"Hidden=false", "Hidden=false\n", platform::AutostartState::Enabled},
        {"GNOME's switch off", "X-GNOME-Autostart-enabled=false\n", platform::AutostartState::TurnedOff},
        {"a key in another group", "[Desktop Action x]\nHidden=true\n", platform::AutostartState::Enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir config;
        platform::XdgAutostart entry(config.path(), "/usr/bin/tarvix-uploader", {"--autostart"});
        ASSERT_EQ(entry.enable(), "");
        std::string text = read_file(entry.entry_path());
        // The session manager reads the last value of a key given twice.
        write_file(entry.entry_path(), text + c.extra);
        EXPECT_EQ(entry.state(), c.state);
        EXPECT_EQ(entry.is_enabled(), c.state == platform::AutostartState::Enabled);
        if (c.state == platform::AutostartState::TurnedOff) {
            ASSERT_EQ(entry.enable(), "");  // turning it on again writes an enabled entry
            EXPECT_EQ(entry.state(), platform::AutostartState::Enabled);
        }
    }

    TempDir config;
    platform::XdgAutostart entry(config.path(), "/usr/bin/tarvix-uploader", {});
    write_file(entry.entry_path(), "not a desktop entry");
    EXPECT_EQ(entry.state(), platform::AutostartState::Absent);  // nothing the desktop would start
}

TEST(Autostart, ExecArgumentsAreQuotedNotInterpreted) {
    struct Case {
        std::string_view arg, quoted;
    };
    const Case cases[] = {
        {"--autostart", R"q("--autostart")q"},
        {"a b", R"q("a b")q"},
        {"a\"b", R"q("a\\"b")q"},
        {"$(rm -rf ~)", R"q("\\$(rm -rf ~)")q"},
        {"`x`", R"q("\\`x\\`")q"},
        {"C:\\x", R"q("C:\\\\x")q"},
        {"50%u", R"q("50%%u")q"},
        {"two\nlines", R"q("two\nlines")q"},
        {"tab\there\r", R"q("tab\there\r")q"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::quote_exec_argument(c.arg), c.quoted) << c.arg;
}

// ------------------------------------------------------------------------------ single instance

/// The data folder of a user whose XDG_DATA_HOME is `data_home`, where the guard lives.
fs::path instance_folder(const fs::path& data_home) { return data_home / platform::kAppIdentifier; }

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
    TempDir runtime;
    const auto folders = folders_with({{"XDG_DATA_HOME", runtime.path().string()}});
    fs::create_directories(instance_folder(runtime.path()));

    // A socket left behind by an instance that crashed: its lock died with it, so the next start
    // takes over the name instead of being locked out.
    {
        const fs::path stale = instance_folder(runtime.path()) / "com.tarvix.test.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(fs::is_socket(stale));
    }

    std::mutex mutex;
    std::condition_variable called;
    std::vector<std::vector<std::string>> seen_args;
    std::vector<fs::path> seen_dirs;
    auto first = platform::SingleInstanceGuard::acquire(
        folders, "com.tarvix.test", {"tarvix-uploader"}, [&](const std::vector<std::string>& args, const fs::path& dir) {
            std::lock_guard lock(mutex);
            seen_args.push_back(args);
            seen_dirs.push_back(dir);
            called.notify_all();
        });
    ASSERT_TRUE(first.guard);

    const std::vector<std::string> second_args = {"tarvix-uploader", "--autostart", "with space", ""};
    auto second = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.test", second_args, nullptr);
    EXPECT_FALSE(second.guard);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds{20}, [&] { return !seen_args.empty(); }));
        EXPECT_EQ(seen_args.front(), second_args);
        EXPECT_EQ(seen_dirs.front(), fs::current_path());
    }
    // Another application id is another instance.
    auto other = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.other", {}, nullptr);
    EXPECT_TRUE(other.guard);

    // Once the first instance ends, the next start becomes the running instance.
    first.guard.reset();
    auto third = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.test", {}, nullptr);
    EXPECT_TRUE(third.guard);
}

TEST(SingleInstance, StartsOfOneUserMeetInItsDataFolderWhateverOthersMakeInTheSharedOnes) {
    TempDir home;
    TempDir tmp;
    TempDir runtime;
    // Another user made the per-user name in the shared temporary folder first (only root can
    // make a folder that belongs to someone else; otherwise a link stands in for it); a runtime
    // folder others may write is no help.
    const fs::path squatted = tmp.path() / ("tarvix-uploader-" + std::to_string(::geteuid()));
    if (::geteuid() == 0) {
        fs::create_directory(squatted);
        ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    } else {
        fs::create_directory_symlink(runtime.path(), squatted);
    }
    fs::permissions(runtime.path(), fs::perms::all);
    const std::vector<Env> environments = {
        {{"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}},
        {{"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
        // No home at all: the starts still meet in the same fallback folder.
        {{"TMPDIR", tmp.path().string()}},
    };
    for (const Env& env : environments) {
        SCOPED_TRACE(env.size());
        const auto folders = folders_with(env);
        auto first = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.test", {}, nullptr);
        ASSERT_TRUE(first.guard);
        auto second = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.test", {}, nullptr);
        EXPECT_FALSE(second.guard);
    }
    // The guard's folder is the data folder, for this user alone.
    const fs::path data = home.path() / ".local" / "share" / platform::kAppIdentifier;
    struct stat st {};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(data / "com.tarvix.test.lock"));
}

TEST(SingleInstance, ADataFolderPathTooLongForASocketStillHearsLaterStarts) {
    TempDir root;
    TempDir runtime;
    TempDir open_runtime;
    fs::permissions(open_runtime.path(), fs::perms::all);
    TempDir tmp;
    const fs::path private_tmp = tmp.path() / ("tarvix-uploader-" + std::to_string(::geteuid()));
    // Two data folders whose sockets beside their locks would be longer than a socket address.
    const fs::path data_homes[] = {root.path() / std::string(110, 'a'), root.path() / std::string(110, 'b')};
    struct Case {
        const char* name;
        std::optional<fs::path> runtime_dir;
        fs::path socket_dir;
    };
    const Case cases[] = {
        {"the runtime folder", runtime.path(), runtime.path()},
        {"no runtime folder", std::nullopt, private_tmp},
        {"a runtime folder others may enter", open_runtime.path(), private_tmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Later starts write the same data folders' paths another way.
        std::vector<platform::XdgKnownFolders> folders, later_folders;
        for (const auto& data_home : data_homes) {
            for (const fs::path& written : {data_home, data_home.parent_path() / "." / data_home.filename()}) {
                Env env = {{"XDG_DATA_HOME", written.string()}, {"TMPDIR", tmp.path().string()}};
                if (c.runtime_dir) env["XDG_RUNTIME_DIR"] = c.runtime_dir->string();
                (written == data_home ? folders : later_folders).push_back(folders_with(env));
            }
        }
        std::mutex mutex;
        std::vector<std::string> heard[2];
        std::unique_ptr<platform::SingleInstanceGuard> running[2];
        for (int i = 0; i < 2; ++i) {
            // Each data folder has its own instance.
            running[i] = platform::SingleInstanceGuard::acquire(folders[i], "com.tarvix.test", {},
                                                                [&, i](const std::vector<std::string>& args, const fs::path&) {
                                                                    std::lock_guard lock(mutex);
                                                                    heard[i].push_back(args.at(0));
                                                                })
                             .guard;
            ASSERT_TRUE(running[i]);
        }
        for (int i = 0; i < 2; ++i) {
            const std::string arg = "--start-" + std::to_string(i);
            EXPECT_FALSE(platform::SingleInstanceGuard::acquire(later_folders[i], "com.tarvix.test", {arg}, nullptr).guard);
            EXPECT_TRUE(test_support::wait_until([&] {
                std::lock_guard lock(mutex);
                return !heard[i].empty();
            }, std::chrono::seconds{20}));
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(heard[0], std::vector<std::string>{"--start-0"});
            EXPECT_EQ(heard[1], std::vector<std::string>{"--start-1"});
        }
        // The lock stays in the data folder; the sockets are in the short folder while they run.
        EXPECT_TRUE(fs::exists(instance_folder(data_homes[0]) / "com.tarvix.test.lock"));
        std::vector<fs::path> sockets;
        for (const auto& entry : fs::directory_iterator(c.socket_dir)) {
            if (entry.is_socket()) sockets.push_back(entry.path());
        }
        EXPECT_EQ(sockets.size(), 2u);
        running[0].reset();
        running[1].reset();
        EXPECT_TRUE(std::none_of(sockets.begin(), sockets.end(), [](const fs::path& p) { return fs::exists(fs::symlink_status(p)); }));
    }
}

TEST(SingleInstance, ASlowClientHoldsUpNeitherLaterStartsNorTheEnd) {
    TempDir data_home;
    const auto folders = folders_with({{"XDG_DATA_HOME", data_home.path().string()}});
    std::atomic<int> shown{0};
    auto first = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.test", {},
                                                        [&](const auto&, const auto&) { ++shown; });
    ASSERT_TRUE(first.guard);

    // Clients of this user that send a byte now and then and never end their message, for a
    // minute at most; each keeps going after the instance has cut it off. Each is connected
    // before the test goes on, so the instance takes it up before anything later.
    const fs::path socket_path = instance_folder(data_home.path()) / "com.tarvix.test.sock";
    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    auto slow_client = [&] {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        return std::jthread([&, fd] {
            for (int i = 0; i < 600 && !done; ++i) {
                (void)::send(fd, "T", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds{100});
            }
            ::close(fd);
            ++finished;
        });
    };
    std::jthread slow = slow_client();

    // A later start is heard once the slow client's time is up.
    auto second = platform::SingleInstanceGuard::acquire(folders, "com.tarvix.test", {"--second"}, nullptr);
    EXPECT_FALSE(second.guard);
    EXPECT_TRUE(test_support::wait_until([&] { return shown.load() == 1; }, std::chrono::seconds{30}));

    // The end comes while another slow client is still sending.
    std::jthread slower = slow_client();
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    first.guard.reset();
    EXPECT_EQ(finished.load(), 0);
    done = true;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The game's Wine and Proton prefixes

constexpr uid_t kOtherUser = 4242;

std::shared_ptr<const platform::KnownFolders> home_folders(const fs::path& home) {
    return std::make_shared<platform::XdgKnownFolders>(folders_with({{"HOME", home.string()}}));
}

TEST(GameFolders, PrefixesInPlayComeInTheirOrderEachOnce) {
    TempDir dir;
    const test_support::FakePrefixes p(dir.path());
    const fs::path custom = dir.path() / "custom-prefix";
    test_support::FakePrefixes::make_prefix(custom, "player");
    const fs::path replays_in_lutris = test_support::FakePrefixes::accounts(p.lutris, "player");

    struct Case {
        std::string name;
        std::optional<fs::path> game;  // the stand-in game's WINEPREFIX; empty: it names none
        std::optional<fs::path> replay_folder;
        std::optional<std::string> wineprefix;
        std::vector<fs::path> prefixes;
    };
    const std::vector<Case> cases{
        {"no game: ~/.wine, both Steam libraries, Lutris", {}, {}, {}, {p.wine, p.proton, p.second_proton, p.lutris}},
        {"the running game's prefix first", p.second_proton, {}, {}, {p.second_proton, p.wine, p.proton, p.lutris}},
        {"a game naming no prefix runs in ~/.wine", fs::path(), {}, {}, {p.wine, p.proton, p.second_proton, p.lutris}},
        {"then the replay folder's prefix", {}, replays_in_lutris, {}, {p.lutris, p.wine, p.proton, p.second_proton}},
        {"then $WINEPREFIX",
         p.proton,
         replays_in_lutris,
         custom.string(),
         {p.proton, p.lutris, custom, p.wine, p.second_proton}},
        {"a WINEPREFIX that is no prefix is left out", {}, {}, (dir.path() / "nothing").string(),
         {p.wine, p.proton, p.second_proton, p.lutris}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.run_game(c.game);
        const auto game_folders = p.game_folders(home_folders(p.home), c.wineprefix);
        EXPECT_EQ(game_folders->prefixes(c.replay_folder), c.prefixes);
        EXPECT_EQ(game_folders->running_game_prefix(),
                  c.game ? std::optional<fs::path>(c.game->empty() ? p.wine : *c.game) : std::nullopt);
    }
}

TEST(GameFolders, AnotherUsersPrefixOrGameIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    TempDir dir;
    const test_support::FakePrefixes p(dir.path());
    ASSERT_EQ(::chown(p.second_proton.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(p.lutris.c_str(), kOtherUser, kOtherUser), 0);
    // A prefix whose drive_c is a link, or another user's, is no prefix of ours either.
    fs::remove_all(p.wine / "drive_c");
    fs::create_directory_symlink(p.proton / "drive_c", p.wine / "drive_c");
    const auto game_folders = p.game_folders(home_folders(p.home));
    EXPECT_EQ(game_folders->prefixes(std::nullopt), std::vector<fs::path>{p.proton});

    // Another user's game process: its prefix is not the running game's.
    p.run_game(p.proton);
    ASSERT_EQ(::chown((p.proc / "4242").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(game_folders->running_game_prefix(), std::nullopt);
}

TEST(GameFolders, FlatpakAndSnapSteamAndBottlesAreLookedInUnderTheSameRules) {
    TempDir dir;
    const test_support::FakePrefixes p(dir.path());
    p.add_flatpak_snap_and_bottles();
    const auto game_folders = p.game_folders(home_folders(p.home));
    // Each Steam install's libraries in turn (Flatpak's own list names its second library), then
    // Lutris, then the bottles, native before Flatpak.
    EXPECT_EQ(game_folders->prefixes(std::nullopt),
              (std::vector<fs::path>{p.wine, p.proton, p.second_proton, p.flatpak_proton, p.flatpak_library_proton,
                                     p.snap_proton, p.lutris, p.bottle, p.flatpak_bottle}));
    // The replay folder chosen inside a bottle puts that bottle first.
    EXPECT_EQ(game_folders->prefixes(test_support::FakePrefixes::accounts(p.flatpak_bottle, "player")).front(),
              p.flatpak_bottle);

    // A bottle that links to a prefix listed already counts once; a bottle whose drive_c is a link
    // is none; and (as root) another user's bottle or Flatpak library prefix is never read.
    fs::create_directory_symlink(p.wine, p.bottle.parent_path() / "a-linked-bottle");
    fs::remove_all(p.flatpak_bottle / "drive_c");
    fs::create_directory_symlink(p.wine / "drive_c", p.flatpak_bottle / "drive_c");
    std::vector<fs::path> expected{p.wine, p.proton, p.second_proton, p.flatpak_proton, p.flatpak_library_proton,
                                   p.snap_proton, p.lutris, p.bottle};
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(p.bottle.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chown(p.flatpak_library_proton.c_str(), kOtherUser, kOtherUser), 0);
        std::erase(expected, p.bottle);
        std::erase(expected, p.flatpak_library_proton);
    }
    EXPECT_EQ(game_folders->prefixes(std::nullopt), expected);
}

TEST(GameFolders, SteamLibraryListsAreReadSafely) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases{
        {"two libraries",
         "\"libraryfolders\" { \"0\" { \"path\" \"/home/u/.local/share/Steam\" \"label\" \"\" } "
         "\"1\" { \"path\" \"/mnt/games\" \"apps\" { \"2000\" \"123\" } } }",
         {"/home/u/.local/share/Steam", "/mnt/games"}},
        {"escapes and comments",
         "// written by Steam\n\"libraryfolders\"\n{\n\"0\"\n{\n\"path\" \"/mnt/My \\\"Games\\\"\\\\x\"\n}\n}\n",
         {"/mnt/My \"Games\"\\x"}},
        {"a key named path elsewhere, relative paths and duplicates are not libraries",
         "\"libraryfolders\" { \"path\" \"/top\" \"0\" { \"path\" \"relative\" \"x\" { \"path\" \"/deep\" } } "
         "\"1\" { \"PATH\" \"/ok\" } \"2\" { \"path\" \"/ok\" } }",
         {"/ok"}},
        {"what comes after a fault is not read",
         "\"libraryfolders\" { \"0\" { \"path\" \"/first\" } \"1\" { \"path\" \"/second", {"/first"}},
        {"stray closing brace", "} \"libraryfolders\" { \"0\" { \"path\" \"/x\" } }", {}},
        {"unquoted text", "libraryfolders { }", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::parse_steam_library_paths(c.text), c.paths);
    }
    // Deep nesting ends the reading instead of growing without bound.
    std::string deep;
    for (int i = 0; i < 100'000; ++i) deep += "\"k\" { ";
    EXPECT_TRUE(platform::parse_steam_library_paths(deep).empty());
}

TEST(GameFolders, ThePrefixAPathLiesIn) {
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases{
        {"/home/u/.wine/drive_c/users/u/Documents/Heroes of the Storm/Accounts", fs::path("/home/u/.wine")},
        {"/s/steamapps/compatdata/1/pfx/drive_c", fs::path("/s/steamapps/compatdata/1/pfx")},
        {"/g/Drive_C/x/drive_c/y", fs::path("/g/Drive_C/x")},
        {"/home/u/Documents/Heroes of the Storm/Accounts", std::nullopt},
        {"/drive_c/users", std::nullopt},
        {"relative/drive_c", fs::path("relative")},
    };
    for (const auto& [path, prefix] : cases) EXPECT_EQ(platform::prefix_containing(path), prefix) << path;
    EXPECT_EQ(platform::environ_value(std::string("A=1\0WINEPREFIX=/p\0WINEPREFIXX=/q\0", 32), "WINEPREFIX"),
              std::optional<std::string>("/p"));
    EXPECT_EQ(platform::environ_value(std::string("WINEPREFIXX=/q\0", 15), "WINEPREFIX"), std::nullopt);
}

}  // namespace
