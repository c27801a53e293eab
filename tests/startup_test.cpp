// The start-up's own rules: the legacy-history import with its removal, the state assembly per
// service origin, the owner-toon provider, the main window's visibility and the start-up scan gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "env.hpp"
#include "ledger/ledger.hpp"
#include "pipeline/context.hpp"
#include "policy.hpp"
#include "settings/settings.hpp"
#include "startup/legacy_history.hpp"
#include "startup/setup.hpp"
#include "startup_fixture.hpp"
#include "support/log_capture.hpp"
#include "auth.hpp"

namespace startup_test {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// A 64-character hash of one repeated letter; different letters stand for different replays.
std::string hash_of(char c) { return std::string(64, c); }

// A history with one successful upload whose hash appears both in the entry and in the hash list.
// The middle literal needs its own delimiter x because its text contains a closing parenthesis
// followed by a quote, after 2.55.4, which would end a plain raw string there.
std::string history_json(const std::string& hash) {
    return R"({"upload_history":[{"id":"a","file_name":"a.StormReplay","file_hash":")" + hash +
           R"(","tarvix_status":{"type":"Success","message":"ok"},"map_name":"Cursed Hollow",)"
           R"x("game_result":"Quick Match (2.55.4)","uploaded_at":"2024-03-01T10:00:00Z","batch_mode":false}],)x"
           R"("uploaded_hashes":[")" + hash + R"("]})";
}

// Reads the mark that says the import is finished. A missing mark and a failed read both come back
// as none, so a check for "1" fails in either case.
std::optional<std::string> import_done(const lib::ledger::Ledger& ledger) {
    auto v = ledger.meta_get("json_import_done");
    return v.ok() ? v.value() : std::nullopt;
}

// What becomes of "history.json" and the ledger at start-up, by the state the file is in. An
// unreadable file is never taken for an empty history: nothing is imported, the import stays due
// and the file is kept.
TEST(LegacyHistoryImport, FileStatesDecideImportAndRemoval) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        // Passed to the import as a flag only; the ledger opened below is a file in each case.
        // False means the ledger would not outlive the session, so the history file has to stay.
        bool file_backed;
        bool expect_done;
        bool expect_file_kept;
        bool expect_settled;  // the history's hash counts as settled afterwards
    };
    const std::string hash = hash_of('a');
    // An absent file also sets the mark, as there is nothing left to import. The last row is
    // mixed: the entries have the wrong shape but the hash list is good, so the hash is settled
    // while the import stays due and the file is kept for another try.
    const std::vector<Case> cases = {
        {"absent file", std::nullopt, true, true, false, false},
        {"valid file", history_json(hash), true, true, false, true},
        {"valid file, in-memory fallback", history_json(hash), false, true, true, true},
        {"not JSON", std::string("{\"upload_history\": [trunc"), true, false, true, false},
        {"empty file", std::string(), true, false, true, false},
        {"not an object", std::string("[1,2]"), true, false, true, false},
        {"malformed value", std::string(R"({"upload_history":{"no":"array"},"uploaded_hashes":[")") + hash + "\"]}",
         true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path history = dir.path() / "history.json";
        if (c.content) write_file(history, *c.content);
        auto ledger = lib::ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
        startup::import_legacy_history_file(*ledger, history, c.file_backed, lib::policy::default_cutoff_policy());
        // Compared as a whole optional, so a missing mark or a value other than "1" counts as not
        // done.
        EXPECT_EQ(import_done(*ledger) == std::optional<std::string>("1"), c.expect_done);
        EXPECT_EQ(fs::exists(history), c.expect_file_kept && c.content.has_value());
        EXPECT_EQ(ledger->lookup(hash, std::nullopt) == lib::ledger::LedgerLookup::Settled, c.expect_settled);
    }
}

TEST(LegacyHistoryImport, UnreadableFileIsRetriedOnTheNextStart) {
    TempDir dir;
    const fs::path history = dir.path() / "history.json";
    write_file(history, "{broken");
    auto ledger = lib::ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
    startup::import_legacy_history_file(*ledger, history, true, lib::policy::default_cutoff_policy());
    // Fatal on failure: the rest of the test is about a file that survived the first attempt.
    ASSERT_TRUE(fs::exists(history));

    // The user (or a later version) repairs the file: the next start imports and removes it.
    const std::string hash = hash_of('b');
    // The same ledger is used again, so the second call finds the import still due, as a next
    // start would.
    write_file(history, history_json(hash));
    startup::import_legacy_history_file(*ledger, history, true, lib::policy::default_cutoff_policy());
    EXPECT_EQ(import_done(*ledger), std::optional<std::string>("1"));
    EXPECT_EQ(ledger->lookup(hash, std::nullopt), lib::ledger::LedgerLookup::Settled);
    EXPECT_FALSE(fs::exists(history));

    // Once imported, a file that shows up again is only removed, never imported twice.
    write_file(history, history_json(hash_of('c')));
    startup::import_legacy_history_file(*ledger, history, true, lib::policy::default_cutoff_policy());
    EXPECT_FALSE(fs::exists(history));
    // The new hash stays unknown although its file was valid and has been removed: the mark set by
    // the import above decides, not the file's content.
    EXPECT_EQ(ledger->lookup(hash_of('c'), std::nullopt), lib::ledger::LedgerLookup::NotFound);
}

// A link in the history file's place is never read: its target is not the program's to import.
TEST(LegacyHistoryImport, ALinkInTheFilesPlaceIsNeverFollowed) {
    TempDir dir;
    const std::string hash = hash_of('d');
    const fs::path target = dir.path() / "elsewhere.json";
    write_file(target, history_json(hash));
    const fs::path history = dir.path() / "history.json";
    fs::create_symlink(target, history);
    auto ledger = lib::ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
    startup::import_legacy_history_file(*ledger, history, true, lib::policy::default_cutoff_policy());
    // The link is treated like an unreadable file and not like an absent one: the mark stays
    // unset, so the import remains due.
    EXPECT_EQ(import_done(*ledger), std::nullopt);
    EXPECT_EQ(ledger->lookup(hash, std::nullopt), lib::ledger::LedgerLookup::NotFound);
    EXPECT_TRUE(fs::is_symlink(history));
    // The target holds a valid history that would have been imported had the link been followed,
    // and it must come out unchanged.
    EXPECT_EQ(test_support::read_file(target), history_json(hash));
}

TEST(LegacyHistoryImport, RemovalTouchesOnlyRegularFiles) {
    TempDir dir;
    const fs::path target = dir.path() / "target.json";
    write_file(target, "{}");
    const fs::path link = dir.path() / "history.json";
    fs::create_symlink(target, link);
    // The link points to a regular file, so a check that follows links would take it for one. The
    // link and its target both have to survive.
    startup::remove_legacy_history_store(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    fs::create_directory(dir.path() / "folder.json");
    startup::remove_legacy_history_store(dir.path() / "folder.json");
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.json"));
    // The same call on the real file does remove it, which shows that the two refusals above come
    // from the kind of entry.
    startup::remove_legacy_history_store(target);
    EXPECT_FALSE(fs::exists(target));
}

// After a failed import the hashes and fingerprints that can still be read serve as keys, so
// uploads known from the old history are recognised.
TEST(LegacyHistoryImport, DedupeKeysOfAFailedImport) {
    struct Case {
        const char* name;
        std::optional<std::string> history;
        std::optional<std::string> hashes;
        std::vector<std::string> expected;
    };
    // Keys come from the entries' hashes and fingerprints and from the hash list, each source
    // judged separately. In the second row one number spoils the whole list, but h1 still comes
    // from the entry. A value that is not an array gives nothing.
    const std::vector<Case> cases = {
        {"hashes and entries", R"([{"file_hash":"h1","fingerprint":"f1"},{"file_hash":"h2"}])", R"(["k1","k2"])",
         {"f1", "h1", "h2", "k1", "k2"}},
        {"a number among the hashes drops them all", R"([{"file_hash":"h1"}])", R"(["k1",5])", {"h1"}},
        {"empty fingerprint is left out", R"([{"file_hash":"h1","fingerprint":""}])", std::nullopt, {"h1"}},
        {"history not an array", R"({"file_hash":"h1"})", R"("k1")", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startup::LegacyHistory history;
        if (c.history) history.upload_history = json::parse(*c.history);
        if (c.hashes) history.uploaded_hashes = json::parse(*c.hashes);
        const auto keys = startup::legacy_dedupe_keys(history);
        // Sorted before the comparison, so the order in which the keys are returned does not
        // matter.
        std::vector<std::string> sorted(keys.begin(), keys.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// State assembly

TEST(StateAssembly, LedgerAndTokenFollowTheOrigin) {
    struct Case {
        const char* name;
        bool dry_run;
        std::optional<std::string> origin;
        std::optional<std::string> ledger_file;  // none: in memory
        std::optional<std::string> token_file;   // none: credential store with "token" fallback
    };
    // A custom origin puts its name into both file names, which keeps its uploads and token apart
    // from production's. A dry run changes only the ledger, which stays in memory; the token still
    // follows the origin.
    const std::vector<Case> cases = {
        {"production", false, std::nullopt, "ledger.sqlite3", std::nullopt},
        {"custom origin", false, "localhost_8080", "ledger.localhost_8080.sqlite3", "token.localhost_8080"},
        {"dry run", true, std::nullopt, std::nullopt, std::nullopt},
        {"dry run with custom origin", true, "staging", std::nullopt, "token.staging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRig rig;
        lib::state::AppState& st = rig.build(rig.options(c.dry_run, c.origin));
        // Made after the build on purpose: a dry run may leave no folder, and iterating a missing
        // one throws, while the build itself still starts without it.
        fs::create_directories(rig.data_dir());
        std::vector<std::string> ledgers;
        for (const auto& entry : fs::directory_iterator(rig.data_dir())) {
            const std::string name = entry.path().filename().string();
            // Matches the end of the name, so side files that SQLite puts next to the database,
            // such as a "-wal" file, are not counted.
            if (name.ends_with(".sqlite3")) ledgers.push_back(name);
        }
        // The full list is compared, so an extra ledger fails as well, and a dry run must leave
        // none on disk.
        EXPECT_EQ(ledgers, c.ledger_file ? std::vector<std::string>{*c.ledger_file} : std::vector<std::string>{});
        // Fatal on failure, because the checks below dereference the pointer.
        ASSERT_NE(st.auth(), nullptr);
        if (c.token_file) {
            EXPECT_EQ(st.auth()->token_file(), rig.data_dir() / *c.token_file);
            EXPECT_FALSE(st.auth()->uses_credential_store());
        } else {
            EXPECT_TRUE(st.auth()->uses_credential_store());
        }
        EXPECT_NE(st.upload_worker(), nullptr);
    }
}

TEST(StateAssembly, LegacyHistoryIsImportedOnlyForTheProductionLedger) {
    const std::string hash = hash_of('d');
    for (const bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom origin" : "production");
        ProgramRig rig;
        fs::create_directories(rig.data_dir());
        write_file(rig.data_dir() / "history.json", history_json(hash));
        lib::state::AppState& st =
            rig.build(rig.options(false, custom ? std::optional<std::string>("staging") : std::nullopt));
        const auto& ledger = *st.pipeline()->ledger;
        // Both runs start from the same valid history. Only production imports it and removes the
        // file; a custom origin must do neither, or the history would be lost to the production
        // ledger.
        EXPECT_EQ(ledger.lookup(hash, std::nullopt) == lib::ledger::LedgerLookup::Settled, !custom);
        EXPECT_EQ(fs::exists(rig.data_dir() / "history.json"), custom);
    }
}

// An unreadable ledger is kept aside and a new file takes its place, so that outcomes outlive the
// session and the next start does not upload everything again.
TEST(StateAssembly, UnreadableLedgerIsSetAsideAndANewFileUsed) {
    for (const std::string kind : {"garbage", "a folder where the file should be", "noise after the first page"}) {
        SCOPED_TRACE(kind);
        ProgramRig rig;
        const fs::path path = rig.data_dir() / "ledger.sqlite3";
        fs::create_directories(rig.data_dir());
        if (kind == "garbage") {
            write_file(path, std::string(8192, '\x07'));
        } else if (kind.starts_with("a folder")) {
            fs::create_directories(path);
        } else {
            // A real ledger is created first, and the temporary that holds it is closed at the end
            // of this statement, before the file is damaged. The first 4096 bytes stay intact, so
            // the file still begins like a valid database and the damage lies further in.
            ASSERT_TRUE(lib::ledger::Ledger::open(path).value()->meta_set("json_import_done", "0").ok());
            test_support::overwrite_with_noise_after(path, 4096);
        }
        // The legacy history doubles as a probe: its hash shows which ledger took the import, and
        // its removal shows that the ledger was a file.
        write_file(rig.data_dir() / "history.json", history_json(hash_of('e')));
        lib::state::AppState& st = rig.build(rig.options(false));
        EXPECT_EQ(st.pipeline()->ledger->lookup(hash_of('e'), std::nullopt), lib::ledger::LedgerLookup::Settled);
        // Imported into a file-backed ledger: the legacy history is done with.
        EXPECT_FALSE(fs::exists(rig.data_dir() / "history.json"));
        EXPECT_TRUE(fs::is_regular_file(path));
        // Exactly one item is set aside, whether it was a damaged file or a folder, so nothing is
        // deleted and no second attempt leaves another.
        EXPECT_EQ(test_support::files_starting(rig.data_dir(), "ledger.sqlite3.broken-").size(), 1u);
        // Opened again by its path, because the lookup above would also succeed in a ledger held
        // only in memory.
        EXPECT_EQ(lib::ledger::Ledger::open(path).value()->lookup(hash_of('e'), std::nullopt),
                  lib::ledger::LedgerLookup::Settled);
    }
}

TEST(StateAssembly, LedgerThatCannotBeMadeFallsBackToMemoryAndKeepsHistory) {
    ProgramRig rig;
    fs::create_directories(rig.data_dir());
    write_file(rig.data_dir() / "history.json", history_json(hash_of('e')));
    // A regular file used as the data folder: no folder can be created at its path, so neither the
    // ledger nor a replacement for it can be made.
    write_file(rig.home.path() / "not-a-folder", "x");
    startup::AssemblyOptions options = rig.options(false);
    options.data_dir = rig.home.path() / "not-a-folder";  // the ledger's folder cannot be made
    // Only the data folder was changed; the history folder still points to the real place, so the
    // import finds its file.
    lib::state::AppState& st = rig.build(options);
    EXPECT_EQ(st.pipeline()->ledger->lookup(hash_of('e'), std::nullopt), lib::ledger::LedgerLookup::Settled);
    // The import went into memory and ends with the session, so the file is the only lasting copy
    // and must stay.
    EXPECT_TRUE(fs::exists(rig.data_dir() / "history.json"));
}

TEST(StateAssembly, OwnerToonsFollowTheSelectionAndTheFolderLimit) {
    // Gives n toon names numbered from 1001, so eleven of them run from 1-Hero-1-1001 to
    // 1-Hero-1-1011.
    auto handles = [](int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back("1-Hero-1-" + std::to_string(1000 + i));
        return out;
    };
    struct Case {
        const char* name;
        int local;
        // None means automatic, while an empty list is an explicit choice of no toon; the two must
        // not be merged.
        std::optional<std::vector<std::string>> selected;
        std::size_t expected;
    };
    // Automatic mode takes all toons up to ten folders and none from eleven on. A selection is not
    // bound by that limit: with eleven folders the last row gives 2, as 1002 matches, 1005 matches
    // once its spaces are trimmed, and 9999 has no folder.
    const std::vector<Case> cases = {
        {"ten local, automatic", 10, std::nullopt, 10},
        {"eleven local, automatic", 11, std::nullopt, 0},
        {"empty selection", 3, std::vector<std::string>{}, 0},
        {"selection of two", 11, std::vector<std::string>{"1-Hero-1-1002", " 1-Hero-1-1005 ", "1-Hero-1-9999"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRig rig;
        // Creating its replay folder is what makes a toon local; the returned path is not needed.
        for (const auto& h : handles(c.local)) (void)rig.toon_replays(h);
        if (c.selected) {
            // Changes a copy of the current settings and hands it back whole, so the other
            // settings keep their values.
            auto next = rig.settings->get();
            next.selected_owner_toons = c.selected;
            ASSERT_TRUE(rig.settings->update(next, {}).ok());
        }
        EXPECT_EQ(startup::selected_owner_toons(*rig.app).size(), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Setup decisions

TEST(Setup, MainWindowVisibility) {
    using startup::WindowAction;
    struct Case {
        bool login, background;
        bool built, shown;  // the icon exists (a display); the desktop's tray shows it now
        // Says both what the game check answers and whether it may be asked at all.
        std::optional<bool> game;  // none: must not be asked
        WindowAction expected;
    };
    // The game is asked about only when the tray shows the icon and the start is not a background
    // start at login. A running game then keeps the window hidden with the background setting and
    // shows it unfocused without it. At login without the background setting, the start is treated
    // like any other.
    const std::vector<Case> cases = {
        {true, true, true, true, std::nullopt, WindowAction::KeepHidden},
        // At login the panel often comes a moment after the program: its tray is waited for.
        {true, true, true, false, std::nullopt, WindowAction::AwaitTray},
        {true, true, false, false, std::nullopt, WindowAction::Show},  // no display: no icon ever
        {false, true, true, true, true, WindowAction::KeepHidden},
        {false, false, true, true, true, WindowAction::ShowUnfocused},
        {true, false, true, true, true, WindowAction::ShowUnfocused},
        {false, true, true, true, false, WindowAction::Show},
        {false, true, true, false, std::nullopt, WindowAction::Show},
        {false, false, false, false, std::nullopt, WindowAction::Show},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.login << c.background << c.built << c.shown);
        bool asked = false;
        const auto action = startup::decide_main_window(c.login, c.background, c.built, c.shown, [&] {
            asked = true;
            // A row that forbids the question still gets a harmless false here, and the check of
            // asked below reports the call.
            return c.game.value_or(false);
        });
        EXPECT_EQ(action, c.expected);
        EXPECT_EQ(asked, c.game.has_value());
    }
    // The flag counts in any position, even the first, but only as an exact argument: a value
    // appended to it or capitals do not match.
    EXPECT_TRUE(startup::started_at_login({"/usr/bin/tarvix-uploader", "--autostart"}));
    EXPECT_TRUE(startup::started_at_login({"--autostart"}));
    EXPECT_FALSE(startup::started_at_login({"/usr/bin/tarvix-uploader", "--autostart=1", "--AUTOSTART"}));
}

// A start at login decides after the wait, on the runtime's clock, by whether the desktop's tray
// shows the icon then: a panel that came during the wait keeps the window in the tray.
TEST(Setup, LoginStartWaitsForTheTrayThenShowsTheWindowOnlyWithoutOne) {
    // Keeps the wait bounded, as a desktop without a tray shows no window until it is over.
    EXPECT_LE(startup::kLoginTrayWait, std::chrono::seconds{30});
    for (const bool tray_comes : {true, false}) {
        SCOPED_TRACE(tray_comes ? "the tray comes during the wait" : "no tray comes");
        ProgramRig rig;
        test_support::LogCapture log;
        // Atomic because the task may read it on a runtime thread while the test writes it.
        std::atomic<bool> tray_shown{false};
        rig.app->set_tray([] {}, [&] { return tray_shown.load(); });
        std::atomic<bool> decided{false};
        auto task = startup::spawn_login_tray_wait(*rig.rt, startup::kLoginTrayWait, [&] {
            startup::finish_login_tray_wait(*rig.app);
            decided = true;
        });
        // The clock may move only once the task is asleep. Advanced earlier, the task would count
        // its wait from the later time and the steps below would miss its end.
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        // Stops one millisecond short of the end, where nothing may be decided yet.
        rig.clock->advance(startup::kLoginTrayWait - std::chrono::milliseconds{1});
        EXPECT_FALSE(decided.load());
        // Set before the last millisecond passes, so the task has to look at the tray at the end
        // of the wait and not rely on what it saw at the start.
        tray_shown = tray_comes;
        rig.clock->advance(std::chrono::milliseconds{1});
        // Waking the task does not mean it has finished, so the test waits for its flag before
        // reading the log.
        ASSERT_TRUE(test_support::wait_until([&] { return decided.load(); }));
        const auto lines = log.messages("tarvix_uploader_lib");
        // The decision is read from the log line, which differs between the two outcomes.
        const std::string expected = tray_comes
                                         ? "Started via OS autostart; keeping main window in system tray"
                                         : "No system tray appeared within 10 s of the start at login; showing the main window";
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    }
}

// Whether a closed window can hide in the tray is asked of the desktop's tray each time, not
// settled when the icon was made: a panel that comes later or goes away counts at once.
TEST(Setup, TrayCountsOnlyWhileTheDesktopShowsIt) {
    ProgramRig rig;
    EXPECT_FALSE(rig.app->tray_available());  // no icon
    std::atomic<bool> shown{false};
    int refreshed = 0;
    // The first callback refreshes the icon's status, the second reports whether the desktop shows
    // it now.
    rig.app->set_tray([&] { ++refreshed; }, [&] { return shown.load(); });
    // An icon alone is not enough: with the callback installed but answering false, a closed
    // window would have nowhere to go.
    EXPECT_FALSE(rig.app->tray_available());
    shown = true;
    EXPECT_TRUE(rig.app->tray_available());
    // Going back to false catches an implementation that remembers the first yes.
    shown = false;
    EXPECT_FALSE(rig.app->tray_available());
    rig.app->refresh_tray_status();
    EXPECT_EQ(refreshed, 1);
}

TEST(Setup, StartupScanGate) {
    TempDir dir;
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> switch_value;
        bool root_exists;
        bool expected;
    };
    // Production needs only an existing root. A custom origin also needs the switch: "1" and "yes"
    // with blanks around it pass, while capitals, an empty value and an unset one do not. The
    // switch cannot make up for a missing root, as the "true" row shows.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, true},
        {std::nullopt, std::nullopt, false, false},
        {"staging", std::nullopt, true, false},
        {"staging", " yes\t", true, true},
        {"staging", "1", true, true},
        {"staging", "true", false, false},
        {"staging", "TRUE", true, false},
        {"staging", "Yes", true, false},
        {"staging", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin.value_or("production") << " [" << c.switch_value.value_or("unset")
                                        << "] " << c.root_exists);
        // Sets the variable for this pass, or leaves it unset where the case has none, so the
        // outcome does not depend on the environment the tests run in.
        ScopedEnv scan_switch(std::string(lib::env::kStartupScanVar), c.switch_value);
        const fs::path root = c.root_exists ? dir.path() : dir.path() / "missing";
        EXPECT_EQ(startup::startup_scan_allowed(c.origin, root), c.expected);
    }
    // Without a configured root there is nothing to scan, so even production is refused.
    EXPECT_FALSE(startup::startup_scan_allowed(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace startup_test
