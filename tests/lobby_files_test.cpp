/*
 * Runs the search, the single read and the retrying read of lobby files against real temporary
 * folders, since file times, owners and links are what they judge. Files are written with
 * modification times set relative to one fixed time, and the search is given that same time as its
 * present. Table cases plant files in a fresh folder and compare the path found, or its absence,
 * with the expected one. Search cases make do with filler bytes, while reading and retrying start
 * from the sample lobby and spoil it. Steps that change a file's owner need root and are passed
 * over otherwise.
 */
#include "lobby/lobby_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lobby/poller.hpp"
#include "lobby_fixture.hpp"

namespace lobby_test {
namespace {

using lib::lobby::find_live_battlelobby;
using lib::lobby::LobbySearchRefusals;
using lib::lobby::read_battlelobby_file;
using std::chrono::system_clock;

constexpr const char* kName = "replay.server.battlelobby";
// Stands for a user other than the one running the tests; give_away also uses the number as the
// group id.
constexpr uid_t kOtherUser = 65534;

// A fixed present makes the age limits exact: a file stamped kNow - 90 s is 90 s old however
// slowly the test runs. It is a whole number of seconds, so a time read back from disk can be
// compared for equality.
const system_clock::time_point kNow{seconds{1'700'000'000}};

// The search accepts such files although they hold no lobby, so it decides without parsing the
// content.
Bytes filler(std::size_t size) { return Bytes(size, 0x5A); }

// The seed is fixed, so a failing run can be repeated with the same bytes. The cast keeps the low
// byte of each generated number.
Bytes garbage(std::size_t size) {
    std::mt19937 gen(7);
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

/// A temporary folder with the game's folder in it.
struct LobbyFolder {
    // Must stay declared before watch, whose initializer asks it for the path.
    test_support::TempDir temp;
    fs::path watch = lib::lobby::lobby_watch_dir(temp.path());

    // Replaces a file already at that path. A negative age gives a time after kNow: -3600 s is
    // stamped one hour ahead.
    void put(const fs::path& relative, const Bytes& bytes, seconds age = seconds{0}) const {
        write_lobby(watch / relative, bytes, kNow - age);
    }
    // Gives the path relative to the watched folder, so expectations do not depend on the
    // temporary folder's name.
    [[nodiscard]] std::optional<fs::path> found(seconds max_age = seconds{90}, LobbySearchRefusals* refusals = nullptr) const {
        auto file = find_live_battlelobby(watch, max_age, kNow, refusals);
        if (!file) return std::nullopt;
        return file->path.lexically_relative(watch);
    }
};

bool running_as_root() { return ::geteuid() == 0; }

// lchown changes a link itself and not its target. A failed assertion returns from this helper,
// not from the test that called it.
void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }

// Depth counts the file itself: a/b/c/ plus the name is level four and found, one folder more is
// not. The limits on age and size are inclusive: 90 s and 1024 bytes pass, 91 s and 1023 bytes do
// not.
TEST(FindLiveBattlelobby, TakesTheNewestFileOfTheRightNameSizeAgeAndDepth) {
    struct File {
        std::string path;
        std::size_t size = 2048;
        seconds age{0};
    };
    struct Case {
        std::string what;
        std::vector<File> files;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"in the folder itself", {{kName}}, kName},
        {"four levels down", {{std::string("a/b/c/") + kName}}, std::string("a/b/c/") + kName},
        {"five levels down", {{std::string("a/b/c/d/") + kName}}, std::nullopt},
        {"name in capitals", {{"REPLAY.SERVER.BATTLELOBBY"}}, "REPLAY.SERVER.BATTLELOBBY"},
        {"another name", {{std::string(kName) + ".bak"}, {"replay.server.battlelobb"}}, std::nullopt},
        {"exactly 90 s old", {{kName, 2048, seconds{90}}}, kName},
        {"91 s old", {{kName, 2048, seconds{91}}}, std::nullopt},
        {"written in the future", {{kName, 2048, seconds{-3600}}}, kName},
        {"1023 bytes", {{kName, 1023}}, std::nullopt},
        {"exactly 1024 bytes", {{kName, 1024}}, kName},
        {"the newer of two", {{kName, 2048, seconds{20}}, {std::string("x/") + kName, 2048, seconds{10}}},
         std::string("x/") + kName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that no file of an earlier case can be the newest.
        LobbyFolder folder;
        for (const File& f : c.files) folder.put(f.path, filler(f.size), f.age);
        EXPECT_EQ(folder.found(), c.expected);
    }

    // The steps from here build on one folder, so their order matters: missing, then holding a
    // directory, then also an old file.
    LobbyFolder folder;
    EXPECT_EQ(folder.found(), std::nullopt);  // no game folder at all
    // Creates the game folder as well, and this directory stays in place for the searches below,
    // which must pass over it.
    fs::create_directories(folder.watch / kName);
    EXPECT_EQ(folder.found(), std::nullopt);  // a folder by the file's name
    // At 100 s the file is outside the 90 s limit and inside the 900 s one, so the caller's
    // max_age decides.
    folder.put(std::string("old/") + kName, filler(2048), seconds{100});
    EXPECT_EQ(folder.found(seconds{90}), std::nullopt);
    EXPECT_EQ(folder.found(seconds{900}), std::string("old/") + kName);
}

TEST(FindLiveBattlelobby, RefusesLinksAndWhatOtherUsersOwn) {
    struct Case {
        std::string what;
        bool needs_root;
        // The second argument is a separate temporary folder, which serves as the target of
        // planted links.
        std::function<void(const LobbyFolder&, const fs::path& elsewhere)> plant;
        std::vector<std::string> refused;  // relative to the temporary folder
    };
    const std::vector<Case> cases = {
        {"lobby file of another user", true,
         [](const LobbyFolder& f, const fs::path&) {
             f.put(kName, filler(2048));
             give_away(f.watch / kName);
         },
         {std::string("Heroes of the Storm/") + kName}},
        {"folder of another user", true,
         [](const LobbyFolder& f, const fs::path&) {
             f.put(std::string("sub/") + kName, filler(2048));
             // The file inside still belongs to this user; the refusal names the folder, and the
             // file is not reported separately.
             give_away(f.watch / "sub");
         },
         {"Heroes of the Storm/sub"}},
        {"game folder of another user", true,
         [](const LobbyFolder& f, const fs::path&) {
             f.put(kName, filler(2048));
             give_away(f.watch);
         },
         {"Heroes of the Storm"}},
        {"lobby file that is a link", false,
         [](const LobbyFolder& f, const fs::path& elsewhere) {
             write_lobby(elsewhere / "planted", filler(2048), kNow);
             // put is not used here, so the game folder must be made before the link can be placed
             // in it.
             fs::create_directories(f.watch);
             fs::create_symlink(elsewhere / "planted", f.watch / kName);
         },
         {std::string("Heroes of the Storm/") + kName}},
        {"game folder that is a link", false,
         [](const LobbyFolder& f, const fs::path& elsewhere) {
             write_lobby(elsewhere / kName, filler(2048), kNow);
             // The game folder does not exist yet, so the link itself takes its place.
             fs::create_directory_symlink(elsewhere, f.watch);
         },
         {"Heroes of the Storm"}},
        {"sub-folder that is a link", false,
         [](const LobbyFolder& f, const fs::path& elsewhere) {
             write_lobby(elsewhere / kName, filler(2048), kNow);
             fs::create_directories(f.watch);
             fs::create_directory_symlink(elsewhere, f.watch / "sub");
         },
         {}},  // links to folders are simply not followed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !running_as_root()) continue;  // only root can give files away
        LobbyFolder folder;
        test_support::TempDir elsewhere;
        c.plant(folder, elsewhere.path());
        // Fresh for each case, so the list compared below holds this search's refusals alone.
        LobbySearchRefusals refusals;
        EXPECT_EQ(folder.found(seconds{90}, &refusals), std::nullopt);
        std::vector<std::string> refused;
        // Taken relative to the temporary folder and not to the game folder, because the game
        // folder itself can be the refused path.
        for (const auto& p : refusals.paths) refused.push_back(p.lexically_relative(folder.temp.path()).string());
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(read_battlelobby_file(folder.watch, folder.watch / kName), std::nullopt);
    }

    // Next to a refused file, a file of this user's own is still found.
    LobbyFolder folder;
    test_support::TempDir elsewhere;
    // The target is 60 s newer than the proper file, so a search that judged the link by its
    // target would choose it.
    write_lobby(elsewhere.path() / "planted", filler(2048), kNow + seconds{60});
    fs::create_directories(folder.watch / "a");
    fs::create_symlink(elsewhere.path() / "planted", folder.watch / "a" / kName);
    folder.put(std::string("b/") + kName, filler(2048));
    EXPECT_EQ(folder.found(), std::string("b/") + kName);
}

TEST(FindLiveBattlelobby, InAPrefixEveryFolderFromThePrefixDownMustBeThisUsers) {
    test_support::TempDir dir;
    const fs::path prefix = dir.path() / "pfx";
    const fs::path below = fs::path("drive_c") / "users" / "steamuser" / "AppData" / "Local" / "Temp" / "Heroes of the Storm";
    // The full name is needed: plain LobbyFolder is the test helper above. This form keeps the
    // prefix apart from the path below it, which tells the search where the ownership check
    // begins.
    const lib::lobby::LobbyFolder in_prefix(prefix, below);
    write_lobby(prefix / below / kName, filler(2048), kNow);
    // With everything owned by this user the lobby is found, so the refusals below come from the
    // change of owner.
    ASSERT_TRUE(find_live_battlelobby(in_prefix, seconds{90}, kNow));
    EXPECT_EQ(lib::lobby::owned_subfolders(lib::lobby::LobbyFolder(prefix, fs::path("drive_c") / "users"), 8),
              std::vector<std::string>{"steamuser"});
    // The checks above run for every user; the skip leaves the test here.
    if (!running_as_root()) GTEST_SKIP() << "giving a folder to another user needs root";

    // Another user's folder on the way down, and another user's prefix: refused, named once.
    for (const fs::path& foreign : {prefix / "drive_c" / "users" / "steamuser" / "AppData", prefix}) {
        SCOPED_TRACE(foreign.string());
        give_away(foreign);
        LobbySearchRefusals refusals;
        EXPECT_EQ(find_live_battlelobby(in_prefix, seconds{90}, kNow, &refusals), std::nullopt);
        // The refused path is the whole lobby folder, even when the foreign folder lies higher up,
        // as AppData or the prefix does.
        EXPECT_EQ(refusals.paths, std::vector<fs::path>{prefix / below});
        EXPECT_EQ(read_battlelobby_file(in_prefix, prefix / below / kName), std::nullopt);
        EXPECT_FALSE(lib::lobby::lobby_folder_exists(in_prefix));
        // Ownership is given back before the next round, so that each round has a single foreign
        // folder.
        ASSERT_EQ(::lchown(foreign.c_str(), ::geteuid(), ::getegid()), 0);
    }
    // The system temporary folder's form does not ask who owns the temporary folder itself (it
    // is shared); inside a prefix the same folder is refused.
    const fs::path temp = (prefix / below).parent_path();
    give_away(temp);
    // The same location is passed as a plain path here and as a prefix with a path below it on the
    // next line; the form alone changes the answer.
    EXPECT_TRUE(find_live_battlelobby(prefix / below, seconds{90}, kNow));
    EXPECT_EQ(find_live_battlelobby(in_prefix, seconds{90}, kNow), std::nullopt);
    ASSERT_EQ(::lchown(temp.c_str(), ::geteuid(), ::getegid()), 0);
}

TEST(ReadBattlelobbyFile, GivesTheSnapshotOfAUsableFileAndNothingForAnythingElse) {
    LobbyFolder folder;
    const Bytes sample = sample_lobby();
    // Stops here if the sample could not be read; the cases below slice it at a fixed offset.
    ASSERT_FALSE(sample.empty());
    folder.put(kName, sample);
    const auto snapshot = read_battlelobby_file(folder.watch, folder.watch / kName);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->players.size(), 10u);
    EXPECT_EQ(snapshot->lobby_hash, "b2360245375f1e4411145845e04571e39d72f1fcf12df48c6614689da6b91408");
    const auto metadata = lib::lobby::read_lobby_file_metadata(folder.watch, folder.watch / kName);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->size, sample.size());
    EXPECT_EQ(metadata->modified, kNow);

    struct Case {
        std::string what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"cut off after its first player", Bytes(sample.begin(), sample.begin() + 278'000)},
        {"garbage", garbage(300'000)},
        {"empty", {}},
        {"a lobby of one player",
         test_support::read_bytes(fs::path(TARVIX_REPLAY_DIR) / "Custom1_90670.battlelobby")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same path, so what changes from case to case is the content.
        folder.put(kName, c.bytes);
        EXPECT_EQ(read_battlelobby_file(folder.watch, folder.watch / kName), std::nullopt);
    }

    // A file past the size limit is refused without being read: a sparse file that starts with a
    // whole lobby.
    folder.put(kName, sample);
    // truncate lengthens the file with zero bytes, so the lobby at its start stays whole and the
    // size, one byte past the limit, is the reason for refusal.
    ASSERT_EQ(::truncate((folder.watch / kName).c_str(), static_cast<off_t>(lib::lobby::kMaxLobbyFileBytes + 1)), 0);
    EXPECT_EQ(read_battlelobby_file(folder.watch, folder.watch / kName), std::nullopt);
    // The limit itself is allowed, and the zeros after the lobby do not keep it from being parsed.
    ASSERT_EQ(::truncate((folder.watch / kName).c_str(), static_cast<off_t>(lib::lobby::kMaxLobbyFileBytes)), 0);
    EXPECT_TRUE(read_battlelobby_file(folder.watch, folder.watch / kName));

    // Paths outside the game folder, or through a folder swapped for a link after the search.
    folder.put(kName, sample);
    // The file is a good lobby, but it does not lie under the folder given as the first argument.
    EXPECT_EQ(read_battlelobby_file(folder.watch / "sub", folder.watch / kName), std::nullopt);
    EXPECT_EQ(read_battlelobby_file(folder.watch, folder.watch / ".." / kName), std::nullopt);
    test_support::TempDir elsewhere;
    // The linked folder holds a complete lobby, so its content gives no reason for the refusals
    // that follow.
    write_lobby(elsewhere.path() / kName, sample, kNow);
    fs::create_directory_symlink(elsewhere.path(), folder.watch / "sub");
    EXPECT_EQ(read_battlelobby_file(folder.watch, folder.watch / "sub" / kName), std::nullopt);
    EXPECT_EQ(lib::lobby::read_lobby_file_metadata(folder.watch, folder.watch / "sub" / kName), std::nullopt);
}

TEST(ParseBattlelobbyWithRetry, TriesThreeTimesAQuarterSecondApart) {
    // Shared with the runtime: it records each pause asked for, and the test reads that list. Left
    // in its default mode here, it lets the pauses pass without the test moving it.
    auto clock = std::make_shared<lib::runtime::ManualClock>();
    lib::runtime::Runtime rt(clock);
    LobbyFolder folder;

    folder.put(kName, garbage(4096));
    EXPECT_EQ(lib::lobby::parse_battlelobby_with_retry(rt, folder.watch, folder.watch / kName, {}), std::nullopt);
    // Three tries have two pauses between them; there is none after the last failure. The list is
    // never cleared, so the later counts include these two.
    EXPECT_THAT(clock->sleeps(), testing::ElementsAre(milliseconds{250}, milliseconds{250}));

    folder.put(kName, sample_lobby());
    EXPECT_TRUE(lib::lobby::parse_battlelobby_with_retry(rt, folder.watch, folder.watch / kName, {}));
    EXPECT_EQ(clock->sleeps().size(), 2u);  // no pause before a first success

    std::stop_source stopped;
    // Stop is requested before the call, so the first pause ends the retries: the count goes from
    // 2 to 3, where a full run of failures would make it 4.
    stopped.request_stop();
    EXPECT_EQ(lib::lobby::parse_battlelobby_with_retry(rt, folder.watch, folder.watch / "missing", stopped.get_token()),
              std::nullopt);
    EXPECT_EQ(clock->sleeps().size(), 3u);  // one pause asked for, cut short at once
}

}  // namespace
}  // namespace lobby_test
