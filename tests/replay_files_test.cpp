// Finding and reading replay files: the bounded walk, the known-file split, the toon survey and
// the guarded reader that everything in the pipeline and the scan reads files through.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/path_key.hpp"
#include "pipeline/replay_file.hpp"
#include "replay_parser/replay_parser.hpp"
#include "scan/parallel.hpp"
#include "scan/replay_files.hpp"
#include "scan/toon_folders.hpp"
#include "state/account_folders.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace {

using namespace tarvix_uploader_lib;
using scan::ScanFile;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

/// Sets a file's last-write time to `ms` milliseconds after the Unix epoch (links not followed).
void set_mtime(const fs::path& path, std::int64_t ms) {
    // Splits the milliseconds into whole seconds and a nanosecond rest: 1500 becomes 1 s and
    // 500'000'000 ns. `ms` must not be negative, because the remainder would be negative too and
    // utimensat refuses such a nanosecond field.
    timespec times[2];
    times[0].tv_sec = ms / 1000;
    times[0].tv_nsec = (ms % 1000) * 1'000'000;
    times[1] = times[0];
    // A failed ASSERT returns from this helper alone; the calling test carries on with the file's
    // old time. ASSERT also needs a void function, so the helper cannot return a value.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Keeps the order of `files`, so comparing the result with a list checks the order as well as the
// names. The files need not exist: fs::relative also works on paths that are not on disk.
std::vector<std::string> names_of(const std::vector<ScanFile>& files, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(fs::relative(f.path, root).string());
    return out;
}

fs::path sample(const std::string& name) { return test_support::replay_dir() / name; }

// The last path component decides, so a folder with the extension does not make its content a
// replay. A bare ".StormReplay" counts, although std::filesystem reports no extension for such a
// name; a check built on path::extension() alone would fail that row.
TEST(IsStormReplayTest, ExtensionInAnyAsciiCase) {
    struct Case {
        const char* path;
        bool expected;
    } cases[] = {
        {"a/x.StormReplay", true},     {"X.STORMREPLAY", true},     {"x.stormreplay", true},
        {"x.StormReplay.part", false}, {"StormReplay", false},      {"dir.StormReplay/x", false},
        {".StormReplay", true},        {"x.Storm\xffReplay", false}, {"x.StormSave", false},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed path
    // tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(scan::is_storm_replay(c.path), c.expected) << c.path;
}

TEST(CollectReplayFilesTest, FiltersDepthLinksAndOrdersOldestFirst) {
    TempDir dir;
    const fs::path root = dir.path();
    fs::path deep = root;
    // Builds d1/d2/.../d11, so a file in `deep` is the twelfth entry down from the root and one in
    // its subfolder d12 the thirteenth.
    for (int i = 1; i <= 11; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "level12.StormReplay", "x");         // 11 folders down: level 12, found
    write_file(deep / "d12" / "level13.StormReplay", "x");  // level 13: not visited
    write_file(root / "b.STORMREPLAY", "x");
    write_file(root / "a.StormReplay", "x");
    write_file(root / "c.StormReplay.part", "x");
    write_file(root / "StormReplay", "x");
    write_file(root / "bad\xff\xfe.StormReplay", "x");  // a name that is not UTF-8 is still a replay
    // A folder whose name passes the extension check; it must still be left out, since the walk
    // collects files.
    fs::create_directories(root / "folder.StormReplay");
    // If links were followed, a.StormReplay would turn up a second time under this name and the
    // count below would be five instead of four.
    fs::create_symlink(root / "a.StormReplay", root / "link.StormReplay");
    fs::create_symlink(deep, root / "linked_dir");  // never entered
    // The times are set after the last write, since writing a file renews its time. They give the
    // order b (1000), then a and bad (2000 each), then level12 (3000), which is not alphabetical
    // and not by depth.
    set_mtime(deep / "level12.StormReplay", 3000);
    set_mtime(root / "b.STORMREPLAY", 1000);
    set_mtime(root / "a.StormReplay", 2000);
    set_mtime(root / "bad\xff\xfe.StormReplay", 2000);

    const auto files = scan::collect_replay_files(root);
    const auto names = names_of(files, root);
    // ASSERT, because the lines below index names[0] to names[3] and files[0] and would read past
    // the end of a shorter list.
    ASSERT_EQ(names.size(), 4U) << testing::PrintToString(names);
    EXPECT_EQ(names[0], "b.STORMREPLAY");
    // a and bad share a time: they keep the walk's order, whichever that is.
    EXPECT_THAT((std::vector<std::string>{names[1], names[2]}),
                testing::UnorderedElementsAre("a.StormReplay", "bad\xff\xfe.StormReplay"));
    EXPECT_EQ(names[3], "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/level12.StormReplay");
    EXPECT_EQ(files[0].size, 1U);
    EXPECT_EQ(files[0].modified_ms, 1000U);
}

TEST(CollectReplayFilesTest, TheFolderAndEveryEntryShareTheCountdown) {
    TempDir dir;
    for (int i = 0; i < 6; ++i) write_file(dir.path() / ("r" + std::to_string(i) + ".StormReplay"), "x");
    // Six files and a budget of five: the folder takes one, four files take the rest, and two
    // files stay unseen.
    scan::ReplayWalk walk(dir.path(), 5);
    int found = 0;
    while (walk.next_replay_entry()) ++found;
    EXPECT_EQ(found, 4);  // the folder itself took one of the five
    EXPECT_TRUE(walk.cut_short());

    // Seven is the exact need, one for the folder and six for the files. Using up the budget on
    // the last entry must not be reported as cut short.
    scan::ReplayWalk whole(dir.path(), 7);
    // The walk has to be driven to its end before cut_short() is asked, as the answer depends on
    // how far it got.
    while (whole.next_replay_entry()) {
    }
    EXPECT_FALSE(whole.cut_short());
}

// A Wine or Proton prefix chosen as the replay folder: its replays lie 10 levels below drive_c, 11
// below the prefix and 12 below Steam's compatdata/<app id>, all within reach; one folder higher
// they are out of reach, and the folder to choose instead is their Accounts folder.
TEST(NearerReplayFolderTest, NamesTheAccountsFolderOnlyWhenEveryReplayIsOutOfReach) {
    // Each folder in the first loop sees the replay itself, so nothing nearer is named; compatdata
    // sees none and gets a suggestion.
    TempDir dir;
    const fs::path compatdata = dir.path() / "steamapps/compatdata";
    const fs::path prefix = compatdata / "2200/pfx";
    const fs::path accounts = prefix / "drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts";
    // Counted from compatdata this file is level 13: 2200, pfx and drive_c are three, and ten more
    // lead from users down to the match. That is one past the twelve levels the walk reaches.
    write_file(accounts / "1234/1-Hero-1-111/Replays/Multiplayer/match.StormReplay", "x");
    for (const fs::path& chosen : {accounts, prefix / "drive_c", prefix, compatdata / "2200"}) {
        EXPECT_EQ(scan::collect_replay_files(chosen).size(), 1U) << chosen;
        EXPECT_EQ(scan::nearer_replay_folder(chosen), std::nullopt) << chosen;
    }
    EXPECT_TRUE(scan::collect_replay_files(compatdata).empty());
    // The second member is false when the named folder was found without passing a link; the next
    // test expects true there.
    EXPECT_EQ(scan::nearer_replay_folder(compatdata), (scan::NearerReplayFolder{accounts, false}));

    // One replay within reach is enough; no replay at all says nothing either.
    write_file(compatdata / "shallow.StormReplay", "x");
    // The replay at level 13 is still out of reach here, yet one file found at level 1 is enough
    // to suppress the suggestion.
    EXPECT_EQ(scan::nearer_replay_folder(compatdata), std::nullopt);
    fs::remove(compatdata / "shallow.StormReplay");
    TempDir empty;
    EXPECT_EQ(scan::nearer_replay_folder(empty.path()), std::nullopt);

    // Without an Accounts folder above it, the folder that holds the replay is named.
    TempDir plain;
    // Thirteen folders put the file at level 14, beyond reach from the chosen folder. The expected
    // answer is the folder directly around the file, not some folder halfway down that would also
    // reach it.
    fs::path deep = plain.path();
    for (int i = 1; i <= 13; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "x.StormReplay", "x");
    EXPECT_EQ(scan::nearer_replay_folder(plain.path()), (scan::NearerReplayFolder{deep, false}));
}

// A plain Wine prefix links its user's Documents (and the other shell folders) to the home
// folder's. Walks never follow links, so a folder whose only replay folder lies behind one would
// never see a replay; the real folder is named, also when it holds no replay yet.
TEST(NearerReplayFolderTest, NamesTheRealAccountsFolderBehindALink) {
    // One row per folder layout. Rows that leave `missing` out get false, and it is not looked at
    // when `expected` is empty.
    struct Case {
        std::string name;
        // Lays the tree out under the test's folder; answers the folder chosen.
        std::function<fs::path(const fs::path&)> lay_out;
        // The folder to choose, relative to the test's folder (empty: none named).
        std::string expected;
        // The folder named does not exist yet.
        bool missing = false;
    };
    // Lays out a home folder with a Wine prefix inside it, where the user's Documents and Pictures
    // are links out of the prefix. Returns drive_c, from which no real path leads to the Accounts
    // folder.
    const auto wine_drive_c = [](const fs::path& dir, bool with_replay) {
        const fs::path accounts = dir / "home/Documents/Heroes of the Storm/Accounts";
        fs::create_directories(accounts);
        if (with_replay) write_file(accounts / "1234/1-Hero-1-111/Replays/Multiplayer/m.StormReplay", "x");
        // Pictures gives the prefix a second link that leads to an existing folder without the
        // game's. It must not be named in place of the one behind Documents.
        fs::create_directories(dir / "home/Pictures");
        const fs::path user = dir / "home/.wine/drive_c/users/player";
        fs::create_directories(user);
        // A real Documents folder inside the prefix, empty here. Two rows below put a replay or an
        // Accounts folder into it to check that the link then no longer matters.
        fs::create_directories(dir / "home/.wine/drive_c/users/Public/Documents");
        // The first argument is the link's target and the second the link itself, the same order
        // as `ln -s`.
        fs::create_directory_symlink(dir / "home/Pictures", user / "Pictures");
        fs::create_directory_symlink(dir / "home/Documents", user / "Documents");
        return dir / "home/.wine/drive_c";
    };
    // The rows hold lambdas that refer to wine_drive_c by reference, so they may run only while
    // this test's frame is alive.
    const std::vector<Case> cases{
        {"Documents linked, with a replay", [&](const fs::path& d) { return wine_drive_c(d, true); },
         "home/Documents/Heroes of the Storm/Accounts"},
        {"Documents linked, no replay yet", [&](const fs::path& d) { return wine_drive_c(d, false); },
         "home/Documents/Heroes of the Storm/Accounts"},
        {"Documents linked, the game never run",
         [&](const fs::path& d) {
             const fs::path drive_c = wine_drive_c(d, false);
             // Leaves home/Documents in place without the game's folder. The answer then falls
             // back to the link's own target, a folder that exists, so `missing` stays false.
             fs::remove_all(d / "home/Documents/Heroes of the Storm");
             return drive_c;
         },
         "home/Documents"},
        {"Documents linked to a home folder without Documents yet",
         [&](const fs::path& d) {
             const fs::path drive_c = wine_drive_c(d, false);
             // The Documents link now dangles. Its target is still named, with `missing` set,
             // because the path the link holds is known even though nothing is there.
             fs::remove_all(d / "home/Documents");
             return drive_c;
         },
         "home/Documents", true},
        {"a relative Documents link leading nowhere yet",
         [](const fs::path& d) {
             fs::create_directories(d / "home/.wine/drive_c/users/player");
             // A relative target counts from the folder that holds the link: from player, the four
             // steps up pass users, drive_c and .wine and end in home, giving home/Documents.
             // Resolving it against the working directory would name some other place.
             fs::create_directory_symlink("../../../../Documents", d / "home/.wine/drive_c/users/player/Documents");
             return d / "home/.wine/drive_c";
         },
         "home/Documents", true},
        {"My Documents linked in an older prefix, the game never run",
         [](const fs::path& d) {
             fs::create_directories(d / "home/Documents");
             fs::create_directories(d / "home/.wine/drive_c/users/player");
             // Same layout as the other rows but with the link called "My Documents", so both
             // names have to be recognised.
             fs::create_directory_symlink(d / "home/Documents", d / "home/.wine/drive_c/users/player/My Documents");
             return d / "home/.wine/drive_c";
         },
         "home/Documents"},
        {"the prefix itself, whose dosdevices link to drive_c and to /",
         [&](const fs::path& d) {
             // wine_drive_c returns .wine/drive_c, so its parent is the prefix folder .wine.
             const fs::path prefix = wine_drive_c(d, true).parent_path();
             fs::create_directories(prefix / "dosdevices");
             // This link leads back into the chosen prefix, to a folder the walk also reaches
             // directly. It must neither be named nor send the search round in circles.
             fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
             // A link to the root of the file system: a search that walked through it would cover
             // the whole machine instead of finding the Accounts folder behind Documents.
             fs::create_directory_symlink("/", prefix / "dosdevices/z:");
             return prefix;
         },
         "home/Documents/Heroes of the Storm/Accounts"},
        {"a link named Heroes of the Storm",
         [](const fs::path& d) {
             // The link's target is called "real", so the game's folder can be recognised by the
             // link's name alone. The answer is the Accounts folder inside the target.
             fs::create_directories(d / "real/Accounts");
             fs::create_directories(d / "chosen/Documents");
             fs::create_directory_symlink(d / "real", d / "chosen/Documents/Heroes of the Storm");
             return d / "chosen";
         },
         "real/Accounts"},
        {"a link named Accounts",
         [](const fs::path& d) {
             fs::create_directories(d / "elsewhere/kept");
             fs::create_directories(d / "chosen/Heroes of the Storm");
             // Here the link itself is the Accounts folder, so its target is the answer as it
             // stands, whatever it is called and though it is empty.
             fs::create_directory_symlink(d / "elsewhere/kept", d / "chosen/Heroes of the Storm/Accounts");
             return d / "chosen";
         },
         "elsewhere/kept"},
        {"a replay within reach besides the link",
         [&](const fs::path& d) {
             const fs::path drive_c = wine_drive_c(d, true);
             // Lies on a real path inside drive_c, so the walk finds it. A chosen folder that
             // yields a replay gets no suggestion, even with more replays behind the link.
             write_file(drive_c / "users/Public/Documents/x.StormReplay", "x");
             return drive_c;
         },
         ""},
        {"an Accounts folder of its own besides the link",
         [&](const fs::path& d) {
             const fs::path drive_c = wine_drive_c(d, true);
             // A real Accounts folder within reach suppresses the suggestion even while empty,
             // since replays may still appear there; the replay behind the link does not change
             // that.
             fs::create_directories(drive_c / "users/Public/Documents/Heroes of the Storm/Accounts");
             return drive_c;
         },
         ""},
        {"a link to a folder without the game's",
         [](const fs::path& d) {
             // An Accounts folder without "Heroes of the Storm" above it is not taken for the
             // game's. This Documents link sits directly in the chosen folder; the ones named
             // above without the game's folder sit in a user's folder under drive_c.
             fs::create_directories(d / "other/Accounts");
             fs::create_directories(d / "chosen");
             fs::create_directory_symlink(d / "other", d / "chosen/Documents");
             return d / "chosen";
         },
         ""},
        {"a link that leads nowhere",
         [](const fs::path& d) {
             fs::create_directories(d / "chosen");
             // A dangling link is named in the rows above where it is a user's Documents under
             // drive_c. Outside such a prefix it yields nothing.
             fs::create_directory_symlink(d / "gone", d / "chosen/Documents");
             return d / "chosen";
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per row keeps the links and files of one layout from being found in the
        // next.
        TempDir dir;
        const fs::path chosen = c.lay_out(dir.path());
        const auto nearer = scan::nearer_replay_folder(chosen);
        if (c.expected.empty()) {
            EXPECT_EQ(nearer, std::nullopt);
        } else {
            // The expected path is resolved as well, since the temporary folder may itself lie
            // behind a link. weakly_canonical is needed because fs::canonical throws for the rows
            // whose folder does not exist.
            EXPECT_EQ(nearer,
                      (scan::NearerReplayFolder{fs::weakly_canonical(dir.path() / c.expected), true, c.missing}));
        }
    }
}

// "/tmp/.." shows that a root is recognised after resolving the path, not by its spelling, and an
// empty path counts as one too. A missing relative folder is no root, yet collecting from a
// missing folder gives an empty list as well.
TEST(CollectReplayFilesTest, RefusesFilesystemRootsAndMissingFolders) {
    EXPECT_TRUE(scan::is_filesystem_root("/"));
    EXPECT_TRUE(scan::is_filesystem_root("/tmp/.."));
    EXPECT_TRUE(scan::is_filesystem_root(""));
    EXPECT_FALSE(scan::is_filesystem_root("/tmp"));
    EXPECT_FALSE(scan::is_filesystem_root("no/such/folder"));
    EXPECT_TRUE(scan::collect_replay_files("/tmp/..").empty());
    EXPECT_TRUE(scan::collect_replay_files("/no/such/folder").empty());
}

TEST(NewestReplayFileTest, LaterOfEqualTimesWins) {
    TempDir dir;
    write_file(dir.path() / "old.StormReplay", "x");
    write_file(dir.path() / "one.StormReplay", "x");
    write_file(dir.path() / "two.StormReplay", "x");
    set_mtime(dir.path() / "old.StormReplay", 1000);
    set_mtime(dir.path() / "one.StormReplay", 5000);
    set_mtime(dir.path() / "two.StormReplay", 5000);
    // The list runs oldest first, so its last entry is the newest. "one" and "two" share a time
    // and the walk's order decides between them, so the test compares with back() rather than with
    // a fixed name.
    const auto files = scan::collect_replay_files(dir.path());
    const auto newest = scan::newest_replay_file(dir.path());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->path, files.back().path);
    EXPECT_FALSE(scan::newest_replay_file(dir.path() / "missing"));
}

// The uid doubles as the file name, and file_path stays unset; tests that need a path fill it in
// afterwards. Records are told apart by uid and hash, so callers pass different ones for different
// files.
ledger::LedgerRecord record_of(const std::string& uid, const std::string& hash, model::UploadStatus status) {
    ledger::LedgerRecord r;
    r.uid = uid;
    r.file_name = uid;
    r.file_hash = hash;
    r.status = std::move(status);
    r.listed = true;
    r.updated_at = std::chrono::system_clock::now();
    return r;
}

TEST(KnownFilesTest, SplitsSettledSkippedAndNewFilesWithoutReadingThem) {
    TempDir dir;
    auto ledger = ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
    const std::vector<ScanFile> files = {
        {dir.path() / "Settled.StormReplay", 10, 1000},  // none of these exist: nothing is read
        {dir.path() / "skipped.StormReplay", 20, 2000},
        {dir.path() / "failed.StormReplay", 30, 3000},
        {dir.path() / "changed.StormReplay", 41, 4000},
        {dir.path() / "unknown-size.StormReplay", 0, 5000},
        {dir.path() / "new.StormReplay", 60, 6000},
    };
    // The size is a separate argument so that the ledger can be given one that differs from the
    // file's, while path and time still match.
    auto known = [&](const ScanFile& f, std::uint64_t size) {
        return ledger::KnownFileEntry{ledger::path_key(f.path), size, f.modified_ms};
    };
    ASSERT_TRUE(ledger->record(record_of("a", "h1", model::UploadStatus::success("ok")), known(files[0], 10)).ok());
    ledger::LedgerRecord skipped = record_of("b", "h2", model::UploadStatus::skipped(model::SkipReason::OldPatch));
    // The one record here that also carries its file's path.
    skipped.file_path = files[1].path.string();
    ASSERT_TRUE(ledger->record(skipped, known(files[1], 20)).ok());
    // A failed upload is recorded with matching size and time, yet the file stays among the
    // remaining ones so that it can be tried again.
    ASSERT_TRUE(ledger->record(record_of("c", "h3", model::UploadStatus::error("boom")), known(files[2], 30)).ok());
    // Stored as 40 bytes while the file list says 41: the earlier success no longer covers the
    // file, and it counts as remaining.
    ASSERT_TRUE(ledger->record(record_of("d", "h4", model::UploadStatus::success("ok")), known(files[3], 40)).ok());

    // Of six files one is settled and one skipped, which leaves four. They must come back in the
    // order they were passed in, as the list comparison below checks.
    const auto split = scan::count_known_files_on_disk(*ledger, files);
    EXPECT_EQ(split.settled, 1U);
    EXPECT_EQ(split.skipped, 1U);
    EXPECT_EQ(names_of(split.remaining, dir.path()),
              (std::vector<std::string>{"failed.StormReplay", "changed.StormReplay", "unknown-size.StormReplay",
                                        "new.StormReplay"}));
}

TEST(KnownFilesTest, ManyQuestionsAtOnceGetTheAnswersOfOneAtATime) {
    // Asked about most of the table the ledger reads it in one pass; asked about a small part it
    // looks each file up. Both must answer as the single question does.
    for (const int stored : {400, 4000}) {
        SCOPED_TRACE(stored);
        TempDir dir;
        auto ledger = ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
        std::vector<ledger::BatchItem> items;
        for (int i = 0; i < stored; ++i) {
            // The status repeats every three items: skipped for 0, 3, 6, success for 1, 4, 7, and
            // error for 2, 5, 8.
            const auto status = i % 3 == 0   ? model::UploadStatus::skipped(model::SkipReason::OldPatch)
                                : i % 3 == 1 ? model::UploadStatus::success("ok")
                                             : model::UploadStatus::error("retry");
            ledger::LedgerRecord r = record_of("u" + std::to_string(i), "h" + std::to_string(i), status);
            r.file_path = "c:\\r\\" + std::to_string(i);
            // Path key, size 100 and time 1000 are the same pattern for the whole table, so the
            // questions below can be built from the number alone.
            items.push_back({r, ledger::KnownFileEntry{*r.file_path, 100, 1000}});
        }
        ASSERT_TRUE(ledger->record_batch(items).ok());
        std::vector<ledger::KnownFileEntry> asked;
        // 300 questions plus the two below make 302: most of a table of 400, but under a tenth of
        // one of 4000, so the two rounds take the two ways of reading.
        for (int i = 0; i < 300; ++i) {
            // Every seventh question has a wrong size and every eleventh a wrong time; 0 and 77
            // have both. Mismatches are thereby mixed in among matching questions.
            asked.push_back({"c:\\r\\" + std::to_string(i), i % 7 == 0 ? 101u : 100u, i % 11 == 0 ? 0u : 1000u});
        }
        asked.push_back({"c:\\r\\missing", 100, 1000});
        // The answers are matched to the questions by position, so a repeated question needs its
        // own answer and must not be merged with the first.
        asked.push_back({"c:\\r\\1", 100, 1000});  // asked twice
        const auto states = ledger->known_file_states(asked);
        ASSERT_EQ(states.size(), asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(states[i], ledger->known_file_state(asked[i].path_key, asked[i].size, asked[i].modified_ms)) << i;
        }
        // Comparing the two ways with each other would also pass if both were wrong alike, so
        // three answers are fixed. Items 1, 2 and 3 are multiples of neither 7 nor 11, so their
        // questions match the stored size and time.
        EXPECT_EQ(states[3], ledger::KnownFileState::Skipped);
        EXPECT_EQ(states[1], ledger::KnownFileState::Settled);
        EXPECT_EQ(states[2], ledger::KnownFileState::Unknown);
    }
}

TEST(KnownFilesTest, UnhandledFilesAreThoseNeitherSettledNorWaiting) {
    TempDir dir;
    auto ledger = ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
    const fs::path replays = dir.path() / "replays";
    write_file(replays / "a.StormReplay", "aaaa");
    set_mtime(replays / "a.StormReplay", 1'000'000);
    // A fixed clock in place of the real one. The file's time, 1'000'000 ms, is 1000 s after the
    // epoch and so lies far in the past.
    const auto now = std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000}};
    const state::AccountFolderSelection all;
    EXPECT_TRUE(scan::has_unhandled_replay_files(replays, all, *ledger, now));

    // Takes size and time from the file on disk, so the entry recorded next matches what the scan
    // will see.
    const ScanFile file = scan::scan_file_of(replays / "a.StormReplay");
    ASSERT_TRUE(ledger
                    ->record(record_of("a", "h1", model::UploadStatus::success("ok")),
                             ledger::KnownFileEntry{ledger::path_key(file.path), file.size, file.modified_ms})
                    .ok());
    EXPECT_FALSE(scan::has_unhandled_replay_files(replays, all, *ledger, now));
    // This folder was never created; a missing folder has nothing unhandled and is no error.
    EXPECT_FALSE(scan::has_unhandled_replay_files(dir.path() / "empty", all, *ledger, now));

    // A new file in an account folder that is not selected does not count.
    write_file(replays / "2-Hero-1-5" / "b.StormReplay", "b");
    EXPECT_TRUE(scan::has_unhandled_replay_files(replays, all, *ledger, now));
    state::AccountFolderSelection only_other;
    // The toon is given in lower case and is not the owner of b.StormReplay, so that file drops
    // out of the selection.
    only_other.allowed_toons = std::unordered_set<std::string>{"1-hero-1-1"};
    EXPECT_FALSE(scan::has_unhandled_replay_files(replays, only_other, *ledger, now));
    // The one file left is a.StormReplay: it lies in no toon folder, so the selection does not
    // exclude it. It is already settled, which is why the line above expects false.
    EXPECT_EQ(scan::collect_selected_replay_files(replays, only_other).size(), 1U);
}

TEST(ToonFoldersTest, SurveyCountsNewestAndPlayerName) {
    TempDir dir;
    const fs::path replay = sample("HanamuraSL1_89566.StormReplay");
    // The sample is parsed first so that the toon folder can be named after a player who is really
    // in it. The survey can then match the folder with that player's name.
    const auto summary = replay_parser::parse_replay_summary(test_support::read_bytes(replay), replay.string());
    ASSERT_FALSE(summary.players.empty());
    const std::string toon = summary.players.front().toon_handle;
    const fs::path accounts = dir.path() / "Accounts" / "123";
    fs::create_directories(accounts / toon / "Replays" / "Multiplayer");
    fs::copy_file(replay, accounts / toon / "Replays" / "Multiplayer" / "new.StormReplay");
    // Older and unparsable, but still counted. The player name has to come from the newer file
    // beside it.
    write_file(accounts / toon / "Replays" / "Multiplayer" / "old.StormReplay", "not a replay");
    write_file(accounts / "2-Hero-1-5" / "Replays" / "x.StormReplay", "garbage");
    // Belongs to no toon folder, so it neither adds a third entry nor raises a count.
    write_file(accounts / "loose.StormReplay", "outside any toon");
    set_mtime(accounts / toon / "Replays" / "Multiplayer" / "old.StormReplay", 1000);
    set_mtime(accounts / toon / "Replays" / "Multiplayer" / "new.StormReplay", 9000);
    set_mtime(accounts / "2-Hero-1-5" / "Replays" / "x.StormReplay", 5000);

    const auto folders = scan::tally_toon_folders(dir.path());
    ASSERT_EQ(folders.size(), 2U);
    // The folder with the newest replay comes first: 9000 here against 5000 for the other.
    EXPECT_EQ(folders[0].toonHandle, toon);
    EXPECT_EQ(folders[0].replayCount, 2U);
    EXPECT_EQ(folders[0].latestReplayMs, 9000U);
    EXPECT_EQ(folders[0].playerName, summary.players.front().name);
    EXPECT_EQ(folders[1].toonHandle, "2-Hero-1-5");
    EXPECT_EQ(folders[1].region, 2);
    EXPECT_EQ(folders[1].playerName, std::nullopt);  // its replay does not parse
    // Compares the whole text, which fixes the key names and their order and shows that an unknown
    // name is written as null rather than left out.
    EXPECT_EQ(json::write(scan::to_json(folders[1])),
              R"({"toonHandle":"2-Hero-1-5","region":2,"replayCount":1,"latestReplayMs":5000,)"
              R"("playerName":null,"battletag":null,"claimedOnServer":false})");
    EXPECT_TRUE(scan::tally_toon_folders(dir.path() / "missing").empty());
}

TEST(ToonFoldersTest, ListsEveryFolderTheLimitCountsEmptyOnesLast) {
    // Two toons with replays, one whose Multiplayer folder is still empty, one without even a
    // Replays folder: the account-folder limit counts all four, so the list shows all four.
    TempDir dir;
    const fs::path account = dir.path() / "Accounts" / "123";
    write_file(account / "1-Hero-1-10" / "Replays" / "Multiplayer" / "a.StormReplay", "a");
    write_file(account / "2-Hero-1-20" / "Replays" / "Multiplayer" / "b.StormReplay", "b");
    set_mtime(account / "1-Hero-1-10" / "Replays" / "Multiplayer" / "a.StormReplay", 2000);
    set_mtime(account / "2-Hero-1-20" / "Replays" / "Multiplayer" / "b.StormReplay", 1000);
    fs::create_directories(account / "3-Hero-1-30" / "Replays" / "Multiplayer");
    fs::create_directories(account / "1-Hero-1-40");

    const auto folders = scan::tally_toon_folders(dir.path());
    std::vector<std::string> listed;
    for (const auto& f : folders) listed.push_back(f.toonHandle);
    // Newest replay first (2000, then 1000), then the two without replays, where 1-Hero-1-40
    // precedes 3-Hero-1-30.
    EXPECT_EQ(listed, (std::vector<std::string>{"1-Hero-1-10", "2-Hero-1-20", "1-Hero-1-40", "3-Hero-1-30"}));
    auto counted = state::scan_toon_folders(dir.path());
    // Sorted for a comparison by content alone. `listed` may be sorted only now, since the check
    // above depends on its original order.
    std::sort(counted.begin(), counted.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, counted);
    ASSERT_EQ(folders.size(), 4U);
    // Without a replay the latest time is written as 0, not null; the region still comes from the
    // folder's name.
    EXPECT_EQ(json::write(scan::to_json(folders[3])),
              R"({"toonHandle":"3-Hero-1-30","region":3,"replayCount":0,"latestReplayMs":0,)"
              R"("playerName":null,"battletag":null,"claimedOnServer":false})");
}

TEST(ToonFoldersTest, RegionIsTheLeadingByte) {
    EXPECT_EQ(scan::toon_region("2-Hero-1-5"), 2);
    EXPECT_EQ(scan::toon_region("+3-Hero-1-5"), 3);
    EXPECT_EQ(scan::toon_region("255-Hero-1-5"), 255);
    // Does not fit in a byte, so the answer is 0, the same as for text without a number. A plain
    // narrowing cast would give 300 - 256 = 44.
    EXPECT_EQ(scan::toon_region("300-Hero-1-5"), 0);
    EXPECT_EQ(scan::toon_region("x-Hero-1-5"), 0);
    EXPECT_EQ(scan::toon_region("-Hero"), 0);
    // The dash is not required: a handle that is nothing but a number is read as well.
    EXPECT_EQ(scan::toon_region("7"), 7);
}

// ---------------------------------------------------------------------------------------------
// The guarded reader

TEST(ReadReplayFileTest, HashesWhatItReadsAndReportsTheSystemText) {
    TempDir dir;
    const fs::path replay = sample("LostCavernTeamAllLeft1.StormReplay");
    const auto bytes = test_support::read_bytes(replay);
    auto read = pipeline::read_replay_file(replay);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value().file_hash, util::sha256_hex(bytes));
    // `data` is a pointer to the bytes and is null for a file over the limit, so it may be
    // dereferenced here only because the read was checked first and the sample is below the
    // ceiling.
    EXPECT_EQ(*read.value().data, bytes);
    EXPECT_EQ(read.value().size, bytes.size());
    EXPECT_FALSE(read.value().over_limit);

    write_file(dir.path() / "empty.StormReplay", "");
    // A file of no bytes is a successful read with the hash of empty input, not an error.
    auto empty = pipeline::read_replay_file(dir.path() / "empty.StormReplay");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().file_hash, util::sha256_hex(std::string_view()));

    EXPECT_EQ(pipeline::read_replay_file(dir.path() / "missing").error(), "No such file or directory (os error 2)");
    // A folder gets the system's own text, unlike the pipes, devices and links in the next test,
    // which are reported as "Not a regular file".
    EXPECT_EQ(pipeline::read_replay_file(dir.path()).error(), "Is a directory (os error 21)");
}

TEST(ReadReplayFileTest, HostileFilesEndWithAClearErrorAndNeverHang) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.StormReplay";
    // Nothing ever writes to this pipe, so an ordinary open for reading would wait forever; the
    // reader has to get past the open without blocking.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Reading /dev/zero never reaches an end and its reported size says nothing about that, so a
    // reader that followed the link could not stop at end of file.
    fs::create_symlink("/dev/zero", dir.path() / "zero.StormReplay");
    // Two links that point at each other. The expected error is the general one for links, not the
    // system's text about too many levels.
    fs::create_symlink(dir.path() / "loop-b.StormReplay", dir.path() / "loop-a.StormReplay");
    fs::create_symlink(dir.path() / "loop-a.StormReplay", dir.path() / "loop-b.StormReplay");
    const fs::path unreadable = dir.path() / "locked.StormReplay";
    write_file(unreadable, "secret");
    fs::permissions(unreadable, fs::perms::none);

    EXPECT_EQ(pipeline::read_replay_file(fifo).error(), "Not a regular file");
    EXPECT_EQ(pipeline::read_replay_file(dir.path() / "zero.StormReplay").error(), "Not a regular file");
    EXPECT_EQ(pipeline::read_replay_file(dir.path() / "loop-a.StormReplay").error(), "Not a regular file");
    // Root may read the file whatever its permissions are, so the error would not occur there.
    if (::geteuid() != 0) {
        EXPECT_EQ(pipeline::read_replay_file(unreadable).error(), "Permission denied (os error 13)");
    }
}

TEST(ReadReplayFileTest, ALinkIsNeverFollowedWhateverItPointsTo) {
    TempDir dir;
    write_file(dir.path() / "secret", "the content of someone's file");
    fs::create_symlink(dir.path() / "secret", dir.path() / "y.StormReplay");
    EXPECT_EQ(pipeline::read_replay_file(dir.path() / "y.StormReplay").error(), "Not a regular file");
    // The same content is readable under its own name, so the refusal above is due to the link and
    // not to the target.
    EXPECT_TRUE(pipeline::read_replay_file(dir.path() / "secret").ok());
}

/// SHA-256 of `size` zero bytes, computed a MiB at a time.
std::string zeros_hash(std::uint64_t size) {
    // Feeds one zeroed buffer again and again, so memory use stays at a MiB whatever the size.
    util::Sha256Hasher hasher;
    const std::vector<std::uint8_t> mib(1 << 20, 0);
    for (; size >= mib.size(); size -= mib.size()) hasher.update(mib);
    // The rest is below one MiB: for 1'048'577 bytes the loop runs once and this adds a single
    // byte. For an exact multiple it adds an empty span, which leaves the hash unchanged.
    hasher.update(std::span<const std::uint8_t>(mib.data(), static_cast<std::size_t>(size)));
    return hasher.finish_hex();
}

TEST(ReadReplayFileTest, AFileBeyondTheLimitIsHashedAsAStreamButNotHeld) {
    TempDir dir;
    const fs::path huge = dir.path() / "huge.StormReplay";
    ASSERT_TRUE(test_support::sparse_file(huge, std::uint64_t{4} << 30));  // 4 GiB: its metadata alone
    const auto meta = pipeline::file_meta(huge);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, std::uint64_t{4} << 30);

    // One byte beyond what is ever held: "no limit" from the policy does not lift the ceiling.
    const std::uint64_t beyond = pipeline::kMaxReplayBytes + 1;
    const fs::path big = dir.path() / "big.StormReplay";
    ASSERT_TRUE(test_support::sparse_file(big, beyond));
    // Computed once, outside the loop, as the hash covers the entire file and must not depend on
    // the limit.
    const std::string expected = zeros_hash(beyond);
    // No limit, 10 MiB and 1 TiB. The largest shows that a limit above the ceiling does not raise
    // it either.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{10} << 20, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(limit);
        auto read = pipeline::read_replay_file(big, limit);
        ASSERT_TRUE(read.ok()) << read.error();
        // Being over the limit is a flag on a successful read, not an error, so callers must check
        // it before they touch `data`.
        EXPECT_TRUE(read.value().over_limit);
        EXPECT_EQ(read.value().data, nullptr);
        EXPECT_EQ(read.value().size, beyond);
        EXPECT_EQ(read.value().file_hash, expected);  // recognised again by its content, never held
    }

    write_file(dir.path() / "exact.StormReplay", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass a limit of 100 and exceed one of 99.
    EXPECT_FALSE(pipeline::read_replay_file(dir.path() / "exact.StormReplay", 100).value().over_limit);
    const auto over = pipeline::read_replay_file(dir.path() / "exact.StormReplay", 99).value();
    EXPECT_TRUE(over.over_limit);
    // The hash still covers all 100 bytes, not just the 99 that the limit allows.
    EXPECT_EQ(over.file_hash, util::sha256_hex(std::string(100, 'x')));
}

// ---------------------------------------------------------------------------------------------
// The data-parallel pool

TEST(ParallelPoolTest, AnItemThatThrowsEndsNeitherThePoolNorTheOtherItems) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(threads);
        constexpr std::size_t kItems = 64;
        std::atomic<std::size_t> ran{0};
        const auto body = [&](std::size_t i) {
            // Counted before the throw, so items that fail are included in the total.
            ++ran;
            // Throws for 3, 11, 19 and so on up to 59, eight of the 64 items. Several failures
            // thus meet in one batch, and the caller gets a single exception.
            if (i % 8 == 3) throw std::bad_alloc();
        };
        // Before: the failure escaped a pool thread (std::terminate) or left the caller's frame
        // while other threads still ran the body.
        EXPECT_THROW(scan::parallel_for(kItems, body, threads), std::bad_alloc);
        // Every item must have run by the time the exception arrives. The body refers to `ran` by
        // reference, so a thread still working after the return could touch a variable that is
        // gone.
        EXPECT_EQ(ran.load(), kItems);
    }
    // The pool is still there for the next batch.
    const std::vector<int> items{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Results come back in the order of the input, whichever thread finishes first.
    EXPECT_EQ(scan::parallel_map(items, [](int v) { return v * 2; }), (std::vector<int>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
}

}  // namespace
