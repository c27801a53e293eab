// The replay folder watcher: its start states, its handling of each changed path, and whole runs
// over real folders with the real inotify notifier, a fake upload worker and a manual clock.

#include "watcher/watcher.hpp"

#include <sys/resource.h>

#include <fstream>
#include <limits>
#include <random>
#include <set>

#include "json/json.hpp"
#include "ledger/path_key.hpp"
#include "scan/replay_files.hpp"
#include "settings/settings.hpp"
#include "support/wine_prefixes.hpp"
#include "state/watcher_status.hpp"
#include "watcher_fixture.hpp"

namespace watcher_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const fs::path kReplayFolder = "1-Hero-1-1/Replays/Multiplayer";

// Work that needs no clock step (such as a task that restarts the watch) is waited for in real
// time, at most 10 s.
using test_support::wait_until;

struct WatchRig : WatcherRig {
    TempDir dir;
    fs::path root = dir.path() / "Accounts";

    WatchRig() { fs::create_directories(root / kReplayFolder); }

    watcher::ReplayWatcher& make(std::function<void(watcher::WatcherServices&)> adjust = {}) {
        auto s = services();
        if (adjust) adjust(s);
        replay_watcher = watcher::ReplayWatcher::create(std::move(s));
        return *replay_watcher;
    }
    /// How the whole runs start: the clock held, the root chosen as the replay folder and watched.
    void watch_root_held() {
        clock->set_auto_advance(false);
        use_replay_folder(root);
        make().start_watching(root);
    }
    [[nodiscard]] state::WatcherState watcher_state() const { return app->watcher.state.get(); }
    [[nodiscard]] bool notifier_running() { return app->watcher.debouncer.with([](const auto& n) { return n != nullptr; }); }
    [[nodiscard]] json::Value last_status() const {
        const auto published = events(state::kWatcherStatusChanged);
        return published.empty() ? json::Value() : published.back().payload;
    }
    /// Hands the watcher one batch of changed paths, as its notifier would.
    void deliver(std::vector<fs::path> paths) {
        platform_delivery d;
        for (auto& p : paths) d.changes.push_back({std::move(p), lib::platform::ChangeKind::Create});
        replay_watcher->handle_debounced_events(d, root);
    }
    [[nodiscard]] long lines_with(std::string_view text) const {
        const auto lines = watcher_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    using platform_delivery = lib::platform::ChangeDelivery;
};

// ---------------------------------------------------------------------------------------------
// Starting

TEST(StartWatching, EachRootGivesItsStateAndPublishesIt) {
    struct Case {
        std::string name;
        std::function<std::optional<fs::path>(WatchRig&)> root;
        std::optional<lib::platform::WatchLimits> limits;  // none: the watcher's own
        std::string status;
        std::function<std::string(const fs::path&)> error;
    };
    const Case cases[] = {
        {"no replay folder configured", [](WatchRig&) { return std::optional<fs::path>(); }, {}, "error",
         [](const fs::path&) { return "No replay folder configured"; }},
        {"an existing folder", [](WatchRig& r) { return std::optional(r.root); }, {}, "watching",
         [](const fs::path&) { return ""; }},
        {"a file where the folder should be",
         [](WatchRig& r) {
             write_file(r.dir.path() / "file", "x");
             return std::optional(r.dir.path() / "file");
         },
         {}, "error", [](const fs::path& p) { return "Not a folder: " + p.string(); }},
        {"the file-system root is never walked or watched", [](WatchRig&) { return std::optional<fs::path>("/"); }, {},
         "error", [](const fs::path&) { return "Could not watch /: refusing to watch a filesystem root"; }},
        {"a folder whose replays all lie deeper than the watch reaches",
         [](WatchRig& r) {
             write_file(r.dir.path() / "compatdata/2200/pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/"
                                       "Accounts/1" / kReplayFolder / "m.StormReplay",
                        "r");
             return std::optional(r.dir.path() / "compatdata");
         },
         {}, "error",
         [](const fs::path& p) {
             return "Could not watch " + p.string() +
                    ": its replays lie more than 12 folder levels down, deeper than the watcher looks; choose " +
                    (p / "2200/pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts").string() +
                    " instead";
         }},
        {"a Wine prefix whose Documents is a link to the home folder's",
         [](WatchRig& r) {
             const fs::path home_accounts = r.dir.path() / "home/Documents/Heroes of the Storm/Accounts";
             write_file(home_accounts / "1" / kReplayFolder / "m.StormReplay", "r");
             const fs::path user = r.dir.path() / "home/.wine/drive_c/users/player";
             fs::create_directories(user);
             fs::create_directory_symlink(r.dir.path() / "home/Documents", user / "Documents");
             return std::optional(r.dir.path() / "home/.wine/drive_c");
         },
         {}, "error",
         [](const fs::path& p) {
             return "Could not watch " + p.string() +
                    ": its replay folder is reached only through a link, which the watcher does not follow; choose " +
                    fs::canonical(p / "../../Documents/Heroes of the Storm/Accounts").string() + " instead";
         }},
        {"a Wine prefix whose Documents links to a folder not made yet",
         [](WatchRig& r) {
             const fs::path user = r.dir.path() / "bare/.wine/drive_c/users/player";
             fs::create_directories(user);
             fs::create_directory_symlink(r.dir.path() / "bare/Documents", user / "Documents");
             return std::optional(r.dir.path() / "bare/.wine/drive_c");
         },
         {}, "error",
         [](const fs::path& p) {
             const std::string documents = fs::weakly_canonical(p / "../../Documents").string();
             return "Could not watch " + p.string() +
                    ": its replay folder is reached only through a link, which the watcher does not follow, to " +
                    documents + ", which does not exist yet; choose " + documents + " once the game has made it";
         }},
        {"a tree beyond the entry limit",
         [](WatchRig& r) {
             for (int i = 0; i < 60; ++i) write_file(r.root / kReplayFolder / (std::to_string(i) + ".StormReplay"), "r");
             return std::optional(r.root);
         },
         lib::platform::WatchLimits{8, 50}, "error",
         [](const fs::path& p) {
             return "Could not watch " + p.string() +
                    ": the folder tree holds more than 50 entries within 8 levels, more than the watcher looks at";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig;
        const std::optional<fs::path> root = c.root(rig);
        auto& w = rig.make([&](watcher::WatcherServices& s) {
            if (c.limits) s.watch_limits = *c.limits;
        });
        w.start_watching(root);

        const json::Value status = rig.last_status();
        EXPECT_EQ(member(status, "status").string(), c.status);
        EXPECT_EQ(member(status, "directory").string(), root ? root->string() : "");
        EXPECT_EQ(member(status, "directory").is_null(), !root.has_value());
        EXPECT_EQ(member(status, "error").string(), c.error(root.value_or("")));
        EXPECT_EQ(rig.shell->tray_refreshes.load(), 1);
        EXPECT_EQ(rig.notifier_running(), c.status == "watching");
        if (c.status == "watching") {
            EXPECT_THAT(rig.watcher_lines(), ElementsAre("Watching replay folder " + root->string()));
        } else if (c.error(root.value_or("")).starts_with("Could not watch")) {
            EXPECT_THAT(rig.watcher_lines(), ElementsAre(HasSubstr("Failed to watch " + root->string() + ": ")));
        }
    }
}

// Where the folder's being made cannot be watched, the look every minute still finds it.
TEST(StartWatching, AMissingFolderIsLookedForEveryMinuteAndScannedWhenItAppears) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);
    const fs::path missing = rig.dir.path() / "Later";
    auto& w = rig.make([](watcher::WatcherServices& s) {
        s.watch_for_folder = [](const fs::path&, lib::platform::FolderAppearedHandler, std::string& error) {
            error = "no watch left";
            return std::unique_ptr<lib::platform::FolderAppearance>();
        };
    });
    w.start_watching(missing);
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::error("Replay folder not found: " + missing.string(), missing));
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

    // It appears 10 s after the start and is noticed at the first look, one minute after the start.
    rig.clock->advance(10s);
    fs::create_directories(missing);
    rig.clock->advance(49s);
    EXPECT_TRUE(rig.folder_scans().empty());
    rig.clock->advance(1s);
    ASSERT_TRUE(wait_until([&] { return !rig.folder_scans().empty(); }));
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(missing));
    EXPECT_THAT(rig.folder_scans(), ElementsAre(missing.string()));
    EXPECT_THAT(rig.watcher_lines(), Contains("Replay folder appeared: " + missing.string()));
    EXPECT_EQ(member(rig.last_status(), "status").string(), "watching");
}

// Each start ends the wait of the one before at once, without the clock moving, so that however
// often the setting changes (or the folder flaps) while no folder is there, one task waits.
TEST(StartWatching, ANewerStartEndsAnOlderWaitAtOnceWithoutStartingAnything) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);
    const fs::path first = rig.dir.path() / "First";
    const fs::path second = rig.dir.path() / "Second";
    auto& w = rig.make();
    w.start_watching(first);
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    const std::size_t threads = rig.rt->threads();
    constexpr int kStarts = 50;
    for (int i = 0; i < kStarts; ++i) w.start_watching(i % 2 == 0 ? second : first);  // ends with `first`...
    w.start_watching(second);                                                        // ...then the last change
    ASSERT_TRUE(wait_until([&] {
        return rig.clock->sleeps().size() == kStarts + 2 && rig.clock->sleepers() == 1 && rig.rt->threads() <= threads + 1;
    })) << rig.clock->sleepers() << " sleepers, " << rig.rt->threads() << " threads";
    fs::create_directories(first);  // an old folder now exists
    rig.clock->advance(60s);
    // The one wait left looks again a minute later, for the folder of the last start alone.
    ASSERT_TRUE(wait_until([&] { return rig.clock->sleeps().size() == kStarts + 3 && rig.clock->sleepers() == 1; }));
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::error("Replay folder not found: " + second.string(), second));
    EXPECT_TRUE(rig.folder_scans().empty());
    EXPECT_EQ(rig.lines_with("Replay folder appeared"), 0);
    EXPECT_FALSE(rig.notifier_running());
}

// A fake home whose game runs under Wine or Proton, with the default replay folder setting: at
// start no prefix holds the game's folder, so the Documents form is waited for.
struct DefaultFolderRig : WatchRig {
    test_support::FakePrefixes prefixes{dir.path() / "player"};
    std::shared_ptr<lib::platform::XdgKnownFolders> known = std::make_shared<lib::platform::XdgKnownFolders>(
        [home = prefixes.home.string()](std::string_view name) {
            return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
        },
        [] { return std::optional<fs::path>(); });
    std::unique_ptr<lib::platform::GameFolders> game = prefixes.game_folders(known);
    fs::path documents_form = prefixes.home / "Documents/Heroes of the Storm/Accounts";

    DefaultFolderRig() {
        shell->folders = known.get();
        shell->game_folders_set = game.get();
        clock->set_auto_advance(false);
    }
    // The watcher's tasks look in this rig's folders: they end before the folders do.
    ~DefaultFolderRig() {
        if (replay_watcher) replay_watcher->stop();
        rt->shutdown();
    }
    /// The replay root the program starts the watch on for the current settings.
    [[nodiscard]] std::optional<fs::path> current_root() const {
        return lib::settings::default_replay_root(service->get(), shell->default_replay_folder());
    }
    [[nodiscard]] std::vector<std::string> lines_starting(std::string_view text) const {
        std::vector<std::string> out;
        for (const std::string& l : watcher_lines())
            if (l.starts_with(text)) out.push_back(l);
        return out;
    }
};

TEST(StartWatching, WhileTheSettingIsTheDefaultAFolderMadeLaterInAPrefixIsWatchedAtTheNextLook) {
    struct Case {
        std::string name;
        // The prefix the game makes its folder in, and whether it is known only as the running
        // game's (a prefix in no list of its own).
        std::function<fs::path(DefaultFolderRig&)> prefix;
        bool running_game_only;
    };
    const Case cases[] = {
        {"a Proton prefix of Steam", [](DefaultFolderRig& r) { return r.prefixes.proton; }, false},
        {"the running game's prefix", [](DefaultFolderRig& r) { return r.dir.path() / "elsewhere/pfx"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultFolderRig rig;
        const fs::path prefix = c.prefix(rig);
        if (c.running_game_only) test_support::FakePrefixes::make_prefix(prefix, "steamuser");
        const std::optional<fs::path> root = rig.current_root();
        ASSERT_EQ(root, rig.documents_form);
        auto& w = rig.make();
        w.start_watching(root);
        EXPECT_EQ(rig.watcher_state(),
                  state::WatcherState::error("Replay folder not found: " + rig.documents_form.string(),
                                             rig.documents_form));
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

        // A look that finds nothing new logs nothing more.
        rig.clock->advance(60s);
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        EXPECT_EQ(rig.lines_starting("Replay folder not found").size(), 1u);

        // The game starts in the prefix and makes its folder there with a first replay.
        if (c.running_game_only) rig.prefixes.run_game(prefix);
        const fs::path accounts = test_support::FakePrefixes::accounts(prefix, "steamuser");
        write_file(accounts / "1234" / kReplayFolder / "first.StormReplay", "replay");
        rig.clock->advance(59s);
        EXPECT_TRUE(rig.folder_scans().empty());
        rig.clock->advance(1s);
        ASSERT_TRUE(wait_until([&] { return !rig.folder_scans().empty(); }));
        EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(accounts));
        EXPECT_THAT(rig.folder_scans(), ElementsAre(accounts.string()));
        EXPECT_EQ(member(rig.last_status(), "status").string(), "watching");
        EXPECT_EQ(member(rig.last_status(), "directory").string(), accounts.string());
        EXPECT_THAT(rig.watcher_lines(), Contains("Replay folder appeared: " + accounts.string()));
        EXPECT_THAT(rig.watcher_lines(), Contains("Watching replay folder " + accounts.string()));
        EXPECT_TRUE(rig.notifier_running());
    }
}

TEST(StartWatching, AChosenFolderThatIsMissingIsWaitedForAloneThoughAPrefixHoldsReplays) {
    DefaultFolderRig rig;
    const fs::path chosen = rig.dir.path() / "Chosen";
    rig.use_replay_folder(chosen);
    write_file(test_support::FakePrefixes::accounts(rig.prefixes.proton, "steamuser") / "1234" / kReplayFolder /
                   "a.StormReplay",
               "replay");
    auto& w = rig.make();
    w.start_watching(rig.current_root());
    const auto waiting = state::WatcherState::error("Replay folder not found: " + chosen.string(), chosen);
    EXPECT_EQ(rig.watcher_state(), waiting);
    for (int look = 0; look < 3; ++look) {
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        rig.clock->advance(60s);
    }
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    EXPECT_EQ(rig.watcher_state(), waiting);
    EXPECT_TRUE(rig.folder_scans().empty());
    EXPECT_FALSE(rig.notifier_running());
    EXPECT_THAT(rig.lines_starting("Replay folder not found"),
                ElementsAre("Replay folder not found: " + chosen.string() + "; looking again every 60 s"));
}

// Where the program looks is in the log at its default level, once for each change: a start, a
// new prefix to look in, and not for every look that finds the same.
TEST(StartWatching, AWaitForTheDefaultIsLoggedOnceForEachChangeOfThePlacesLookedIn) {
    DefaultFolderRig rig;
    auto& w = rig.make();
    w.start_watching(rig.current_root());
    const auto places = [&](const std::vector<fs::path>& prefixes) {
        std::string line = "Replay folder not found: " + rig.documents_form.string() +
                           "; looking again every 60 s (the default; looked in " + rig.documents_form.string();
        for (const fs::path& p : prefixes) line += ", the Documents folders of the prefix " + p.string();
        return line + ")";
    };
    const fs::path game_prefix = rig.dir.path() / "elsewhere/pfx";
    test_support::FakePrefixes::make_prefix(game_prefix, "steamuser");
    const std::vector<fs::path> at_start{rig.prefixes.wine, rig.prefixes.proton, rig.prefixes.second_proton,
                                         rig.prefixes.lutris};
    std::vector<fs::path> with_game{game_prefix};
    with_game.insert(with_game.end(), at_start.begin(), at_start.end());

    for (int look = 0; look < 3; ++look) {
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        rig.clock->advance(60s);
    }
    rig.prefixes.run_game(game_prefix);  // a game starts in a prefix of its own, still without replays
    for (int look = 0; look < 3; ++look) {
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        rig.clock->advance(60s);
    }
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    // The same folder again (the settings watcher restarting on it) is no change either.
    w.start_watching(rig.current_root());
    EXPECT_THAT(rig.lines_starting("Replay folder not found"), ElementsAre(places(at_start), places(with_game)));

    // Once watching, a later wait is news again.
    fs::create_directories(rig.documents_form);
    w.start_watching(rig.documents_form);
    ASSERT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.documents_form));
    fs::remove(rig.documents_form);
    w.start_watching(rig.documents_form);
    EXPECT_EQ(rig.lines_starting("Replay folder not found").size(), 3u);
}

// The default-folder loop hands the watcher each look; the watch moves to where the game writes
// now, says why, and never leaves a folder the user chose.
TEST(StartWatching, WhileTheSettingIsTheDefaultTheWatchMovesToTheFolderLookedFor) {
    DefaultFolderRig rig;
    const auto replay_in = [](const fs::path& accounts, std::string_view name, std::chrono::hours age) {
        const fs::path file = accounts / "1234" / kReplayFolder / name;
        write_file(file, "replay");
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    };
    // An old plain-Wine install's folder in the user's Documents, watched since the start.
    replay_in(rig.documents_form, "old.StormReplay", std::chrono::hours(200 * 24));
    auto& w = rig.make();
    w.start_watching(rig.current_root());
    ASSERT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.documents_form));

    // The first game in a new Proton prefix writes its replay.
    const fs::path proton = test_support::FakePrefixes::accounts(rig.prefixes.proton, "steamuser");
    replay_in(proton, "first.StormReplay", std::chrono::hours(0));
    EXPECT_TRUE(w.move_to_default(rig.shell->default_replay_folder().look()));
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(proton));
    EXPECT_TRUE(rig.notifier_running());
    EXPECT_EQ(member(rig.last_status(), "directory").string(), proton.string());
    const auto moved = rig.lines_starting("Default replay folder changed");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_THAT(moved[0], HasSubstr(rig.documents_form.string() + " -> " + proton.string() +
                                    " (it holds the newest replay written "));
    EXPECT_THAT(moved[0], HasSubstr("; also found " + rig.documents_form.string() + " (newest replay written "));

    // The same look again moves nothing.
    EXPECT_FALSE(w.move_to_default(rig.shell->default_replay_folder().look()));
    EXPECT_EQ(rig.lines_starting("Default replay folder changed").size(), 1u);

    // A folder the user chose is never left, whatever the default finds.
    const fs::path chosen = rig.dir.path() / "Chosen";
    fs::create_directories(chosen);
    rig.use_replay_folder(chosen);
    w.start_watching(rig.current_root());
    replay_in(rig.documents_form, "newest.StormReplay", std::chrono::hours(0));
    EXPECT_FALSE(w.move_to_default(rig.shell->default_replay_folder().look()));
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(chosen));
}

// ---------------------------------------------------------------------------------------------
// Changed paths

TEST(DebouncedEvents, EachReplayPathIsTestedBeforeItIsHandedOff) {
    struct Case {
        std::string name;
        fs::path rel;
        /// Makes the path; may record it in the ledger.
        std::function<void(WatchRig&, const fs::path&)> make;
        std::optional<std::vector<std::string>> selected;
        bool handed_off;
        bool skip_line;
    };
    auto replay = [](WatchRig&, const fs::path& p) { write_file(p, "replay bytes"); };
    auto known_as = [](model::UploadStatus status) {
        return [status](WatchRig& r, const fs::path& p) {
            write_file(p, "replay bytes");
            const auto meta = lib::pipeline::file_meta(p).value();
            ledger::LedgerRecord row;
            row.uid = "u";
            row.file_name = p.filename().string();
            row.file_hash = "h";
            row.status = status;
            row.updated_at = r.clock->now();
            ASSERT_TRUE(r.ledger->record(row, ledger::KnownFileEntry{ledger::path_key(p), meta.size, meta.modified_ms}).ok());
        };
    };
    const std::vector<std::string> other_toon{"1-Hero-1-999"};
    const Case cases[] = {
        {"a new replay", kReplayFolder / "a.StormReplay", replay, std::nullopt, true, false},
        {"known unchanged and settled", kReplayFolder / "a.StormReplay", known_as(model::UploadStatus::success("ok")),
         std::nullopt, false, false},
        {"known unchanged as skipped", kReplayFolder / "a.StormReplay",
         known_as(model::UploadStatus::skipped(model::SkipReason::OldPatch)), std::nullopt, false, false},
        {"known with an unsettled status", kReplayFolder / "a.StormReplay",
         known_as(model::UploadStatus::error("boom")), std::nullopt, true, false},
        {"length 0: nothing to compare", kReplayFolder / "a.StormReplay",
         [](WatchRig&, const fs::path& p) { write_file(p, ""); }, std::nullopt, true, false},
        {"extension in capitals", kReplayFolder / "a.STORMREPLAY", replay, std::nullopt, true, false},
        {"a folder named like a replay", kReplayFolder / "a.StormReplay",
         [](WatchRig&, const fs::path& p) { fs::create_directories(p); }, std::nullopt, false, false},
        {"a link to someone's file", kReplayFolder / "y.StormReplay",
         [](WatchRig& r, const fs::path& p) {
             write_file(r.root / "secret", "not a replay");
             fs::create_symlink(r.root / "secret", p);
         },
         std::nullopt, false, false},
        {"a temporary name", kReplayFolder / "a.StormReplay.tmp", replay, std::nullopt, false, false},
        {"no extension", kReplayFolder / "StormReplay", replay, std::nullopt, false, false},
        {"gone before it was looked at", kReplayFolder / "a.StormReplay", [](WatchRig&, const fs::path&) {},
         std::nullopt, false, false},
        {"an unselected account folder", kReplayFolder / "a.StormReplay", replay, other_toon, false, true},
        {"outside every account folder", fs::path("Loose") / "a.StormReplay", replay, other_toon, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig;
        rig.clock->set_auto_advance(false);  // hand-offs stay in their first pause
        rig.use_replay_folder(rig.root, false, c.selected);
        const fs::path path = rig.root / c.rel;
        fs::create_directories(path.parent_path());
        c.make(rig, path);
        rig.make();
        rig.deliver({path});

        EXPECT_EQ(rig.app->in_flight().contains(path), c.handed_off);
        EXPECT_EQ(rig.lines_with("Detected new replay: " + path.string()), c.handed_off ? 1 : 0);
        EXPECT_EQ(rig.lines_with("Skipping live replay " + path.string() +
                                 " (account folder unchecked or paused pending folder selection)"),
                  c.skip_line ? 1 : 0);
        EXPECT_EQ(rig.watcher_lines().size(), (c.handed_off || c.skip_line) ? 1u : 0u);
    }
}

TEST(DebouncedEvents, ARepeatedChangeWhileHandedOffStartsNoSecondTask) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);
    rig.use_replay_folder(rig.root);
    const fs::path path = rig.root / kReplayFolder / "a.StormReplay";
    write_file(path, "replay bytes");
    rig.make();
    rig.deliver({path});
    rig.deliver({path, path});
    EXPECT_EQ(rig.lines_with("Detected new replay"), 1);

    // The hand-off runs to its end; the upload is recorded, so the next change of the unchanged
    // file is dropped by the ledger's test.
    ASSERT_TRUE(rig.pump([&] { return !rig.app->in_flight().contains(path); }, 1s));
    EXPECT_EQ(rig.worker.count(), 1u);
    rig.deliver({path});
    EXPECT_FALSE(rig.app->in_flight().contains(path));
    EXPECT_EQ(rig.lines_with("Detected new replay"), 1);
}

/// The process's address space as /proc reports it (VmSize), in bytes; 0 when unknown.
std::uint64_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

TEST(DebouncedEvents, ABurstWithLittleMemoryLeftIsClaimedWholeWithoutAThreadPerReplay) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);  // every hand-off stays in its first pause
    rig.use_replay_folder(rig.root);
    std::vector<fs::path> paths;
    for (int i = 0; i < 300; ++i) {
        paths.push_back(rig.root / kReplayFolder / (std::to_string(i) + ".StormReplay"));
        write_file(paths.back(), "replay bytes");
    }
    rig.make();
    rig.deliver({paths.front()});  // the first hand-off starts the loop the others share
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

    // Room for a few thread stacks only, as on a system whose threads or memory run out in a
    // burst of hundreds of new replays.
    const std::uint64_t in_use = address_space_in_use();
    ASSERT_GT(in_use, 0u);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = in_use + 96ull * 1024 * 1024;
    if (before.rlim_max != RLIM_INFINITY && tight.rlim_cur > before.rlim_max) GTEST_SKIP() << "address space capped";
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    bool threw = false;
    try {
        rig.deliver(paths);
    } catch (...) {
        threw = true;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);

    EXPECT_FALSE(threw) << "an exception here ends the notifier's thread, and the program";
    for (const auto& p : paths) EXPECT_TRUE(rig.app->in_flight().contains(p)) << p;
    EXPECT_EQ(rig.lines_with("Could not handle the change of "), 0);
    EXPECT_LE(rig.rt->threads(), 2u) << "one loop for every hand-off";
}

/// Every expected path reached the worker exactly once, and no other did.
void expect_each_once(const WatchRig& rig, const std::set<fs::path>& expected) {
    std::set<fs::path> got;
    for (const auto& [path, jobs] : rig.worker.per_path()) {
        EXPECT_EQ(jobs, 1) << path;
        got.insert(path);
    }
    EXPECT_EQ(got, expected);
}

TEST(WatchedFolder, ABurstUnderAThreadLimitReachesTheWorkerOnceEach) {
    WatchRig rig;
    // The loop, one blocking thread and one to spare: far fewer than the replays.
    rig.rt = std::make_shared<runtime::Runtime>(rig.clock, runtime::RuntimeOptions{.blocking_threads = 1, .max_threads = 3});
    rig.watch_root_held();
    std::set<fs::path> expected;
    for (int i = 0; i < 300; ++i) {
        const fs::path p = rig.root / kReplayFolder / (std::to_string(i) + ".StormReplay");
        write_file(p, "written " + std::to_string(i));
        expected.insert(p);
    }
    ASSERT_TRUE(rig.pump([&] { return rig.worker.count() >= 300 && rig.app->in_flight().empty(); }, 1s, 2000))
        << rig.worker.count() << " jobs";
    expect_each_once(rig, expected);
    EXPECT_EQ(rig.lines_with("Could not "), 0);
    EXPECT_LE(rig.rt->threads(), 3u);
}

/// A notifier that watches nothing; the test delivers through the handler it was given.
class HandlerOnlyNotifier final : public lib::platform::ChangeNotifier {};

TEST(DebouncedEvents, ALostFolderWhoseRestartCannotStartIsLoggedNotThrown) {
    WatchRig rig;
    // A runtime that grants a few threads and then refuses, as the system does when it has none
    // left. (An address-space limit cannot promise that: the C library reuses the stacks of
    // threads that ended, so a new thread may need no new memory at all.)
    rig.rt = std::make_shared<runtime::Runtime>(rig.clock, runtime::RuntimeOptions{.max_threads = 4});
    lib::platform::ChangeHandler handler;
    auto& w = rig.make([&](watcher::WatcherServices& s) {
        s.create_notifier = [&](const fs::path&, std::chrono::milliseconds, lib::platform::ChangeHandler given,
                                std::shared_ptr<runtime::Clock>, lib::platform::WatchStartError&, lib::platform::WatchLimits) {
            // Only the first: a restart that did start must not replace the handler being called.
            if (!handler) handler = std::move(given);
            return std::unique_ptr<lib::platform::ChangeNotifier>(std::make_unique<HandlerOnlyNotifier>());
        };
    });
    w.start_watching(rig.root);
    ASSERT_TRUE(handler);

    // Every thread the runtime still grants is taken by a task that waits for the end.
    ASSERT_LT(hold_every_thread(*rig.rt, 8).size(), 8u) << "the runtime never refused a thread";
    bool threw = false;
    try {
        const lib::platform::ChangeHandler deliver = handler;
        deliver({{}, std::string("The watched folder is gone"), true});
    } catch (...) {
        threw = true;
    }

    EXPECT_FALSE(threw) << "an exception here ends the notifier's thread, and the program";
    EXPECT_THAT(rig.watcher_lines(), Contains("Watcher error: The watched folder is gone"));
    EXPECT_EQ(rig.lines_with("Could not restart the watch of " + rig.root.string() + ": "), 1);
}

// The folder went between the look that found it and the watch: the watch is not given up (a
// notifier that could not start would be the end of it) but waited for like any missing folder,
// which finds it back at once, and scanned.
TEST(StartWatching, AFolderThatGoesWhileItsWatchIsSetIsWaitedForNotGivenUp) {
    WatchRig rig;
    int created = 0;
    auto& w = rig.make([&](watcher::WatcherServices& s) {
        s.create_notifier = [&](const fs::path&, std::chrono::milliseconds, lib::platform::ChangeHandler,
                                std::shared_ptr<runtime::Clock>, lib::platform::WatchStartError& error,
                                lib::platform::WatchLimits) {
            if (created++ == 0) {
                error = {"No such file or directory (os error 2)", true};
                return std::unique_ptr<lib::platform::ChangeNotifier>();
            }
            return std::unique_ptr<lib::platform::ChangeNotifier>(std::make_unique<HandlerOnlyNotifier>());
        };
    });
    rig.use_replay_folder(rig.root);
    w.start_watching(rig.root);
    ASSERT_TRUE(wait_until([&] { return rig.watcher_state() == state::WatcherState::watching(rig.root); }));
    EXPECT_EQ(created, 2);
    EXPECT_TRUE(wait_until([&] { return rig.folder_scans() == std::vector<std::string>{rig.root.string()}; }));
    EXPECT_EQ(rig.lines_with("Failed to watch"), 0);
}

// While the way to the folder changes and comes back (a folder above renamed away and back), or
// after the watch was lost and set again, a replay may have seemed gone or come while no watch
// stood: the folder is scanned once the way has been left alone for the debounce time, once
// however many changes came.
TEST(DebouncedEvents, ChangesOnTheWayToTheFolderBringOneScanOnceTheyStop) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);
    lib::platform::ChangeHandler handler;
    int created = 0;
    auto& w = rig.make([&](watcher::WatcherServices& s) {
        s.create_notifier = [&](const fs::path&, std::chrono::milliseconds, lib::platform::ChangeHandler given,
                                std::shared_ptr<runtime::Clock>, lib::platform::WatchStartError&, lib::platform::WatchLimits) {
            ++created;
            handler = std::move(given);
            return std::unique_ptr<lib::platform::ChangeNotifier>(std::make_unique<HandlerOnlyNotifier>());
        };
    });
    rig.use_replay_folder(rig.root);
    w.start_watching(rig.root);
    ASSERT_TRUE(handler);
    const auto way_changed = [&] {
        const lib::platform::ChangeHandler deliver = handler;
        deliver({{}, std::nullopt, false, true});
    };

    way_changed();
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    for (int i = 0; i < 5; ++i) {
        rig.clock->advance(1s);
        way_changed();
    }
    rig.clock->advance(1s);
    EXPECT_TRUE(rig.folder_scans().empty()) << "scanned while the way still changed";
    rig.clock->advance(1s);
    ASSERT_TRUE(wait_until([&] { return !rig.folder_scans().empty(); }));
    EXPECT_THAT(rig.folder_scans(), ElementsAre(rig.root.string()));
    EXPECT_TRUE(wait_until([&] { return rig.clock->sleepers() == 0; }));

    // The watch lost and set again: the same, once.
    {
        const lib::platform::ChangeHandler deliver = handler;
        deliver({{}, std::string("The watched folder is gone"), true});
    }
    ASSERT_TRUE(wait_until([&] { return created == 2; }));
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(2s);
    EXPECT_TRUE(wait_until([&] { return rig.folder_scans().size() == 2; }));
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));
    EXPECT_TRUE(wait_until([&] { return rig.clock->sleepers() == 0; }));

    // A way that never rests still gets its scan, 10 s after its first change.
    for (int i = 0; i < 10; ++i) {
        way_changed();
        if (i == 0) {
            ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        }
        rig.clock->advance(1s);
    }
    EXPECT_TRUE(wait_until([&] { return rig.folder_scans().size() == 3; }));
}

// A folder that keeps going whenever its watch is set (or a file system whose folder never looks
// the same twice) is no busy loop: tried again at once a few times, then after pauses that grow.
TEST(StartWatching, AFolderThatKeepsGoingWhileItsWatchIsSetIsTriedLessAndLessOften) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);
    std::atomic<int> created{0};
    std::atomic<int> failing{std::numeric_limits<int>::max()};
    auto& w = rig.make([&](watcher::WatcherServices& s) {
        s.create_notifier = [&](const fs::path&, std::chrono::milliseconds, lib::platform::ChangeHandler,
                                std::shared_ptr<runtime::Clock>, lib::platform::WatchStartError& error,
                                lib::platform::WatchLimits) {
            if (++created <= failing.load()) {
                error = {"No such file or directory (os error 2)", true};
                return std::unique_ptr<lib::platform::ChangeNotifier>();
            }
            return std::unique_ptr<lib::platform::ChangeNotifier>(std::make_unique<HandlerOnlyNotifier>());
        };
    });
    rig.use_replay_folder(rig.root);
    w.start_watching(rig.root);
    // The minute's look and the pause before the fourth try sleep; nothing else tries meanwhile.
    const auto pausing = [&](std::chrono::milliseconds pause) {
        const auto sleeps = rig.clock->sleeps();
        return std::count(sleeps.begin(), sleeps.end(), pause) == 1 && rig.clock->sleepers() == 2;
    };
    ASSERT_TRUE(wait_until([&] { return pausing(100ms); })) << created.load() << " tries";
    EXPECT_EQ(created.load(), 3);
    rig.clock->advance(100ms);
    ASSERT_TRUE(wait_until([&] { return pausing(200ms); })) << created.load() << " tries";
    EXPECT_EQ(created.load(), 4);
    EXPECT_EQ(rig.lines_with("went while its watch was being set"), 1);
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::error("Replay folder not found: " + rig.root.string(), rig.root));

    // Once the folder stays, the next try watches it, and the waits end with the streak.
    failing = 4;
    rig.clock->advance(200ms);
    ASSERT_TRUE(wait_until([&] { return rig.watcher_state() == state::WatcherState::watching(rig.root); }));
    EXPECT_TRUE(wait_until([&] { return rig.clock->sleepers() == 0; }));
    EXPECT_EQ(created.load(), 5);
}

TEST(DebouncedEvents, ASaveFileIsEnrichedOnlyDuringALiveMatchWithTheScoutOn) {
    struct Case {
        std::string name;
        bool scout;
        std::optional<std::chrono::milliseconds> live_match_age;
        std::size_t size;
        bool stamp_seen;
        bool enriched;
    };
    const Case cases[] = {
        {"all conditions met", true, 60s, 600, false, true},
        {"lobby scout off", false, 60s, 600, false, false},
        {"no live match", true, std::nullopt, 600, false, false},
        {"live match marked 35 minutes ago", true, 2'100'000ms, 600, false, false},
        {"live match marked just under 35 minutes ago", true, 2'099'999ms, 600, false, true},
        {"511 bytes", true, 60s, 511, false, false},
        {"this very state already used", true, 60s, 600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig;
        rig.clock->set_auto_advance(false);  // an enrichment stays in its settling wait
        rig.use_replay_folder(rig.root, c.scout);
        const fs::path save = rig.root / "1-Hero-1-1" / "match.StormSave";
        write_file(save, std::string(c.size, 's'));
        if (c.live_match_age) {
            rig.app->mark_live_match();
            rig.clock->advance(*c.live_match_age);
        }
        if (c.stamp_seen) {
            rig.app->storm_saves_seen.with([&](auto& seen) {
                seen.emplace(save.native(), watcher::save_stamp(c.size, fs::last_write_time(save)));
            });
        }
        rig.make();
        rig.deliver({save});
        EXPECT_EQ(rig.app->storm_save_claims().contains(save), c.enriched);
        if (c.enriched) {
            ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
            rig.deliver({save});  // dropped while the first runs
            EXPECT_EQ(rig.clock->sleepers(), 1u);
        }
        EXPECT_THAT(rig.watcher_lines(), IsEmpty());
    }
}

TEST(DebouncedEvents, ANotifierErrorIsLoggedAndChangesNothing) {
    WatchRig rig;
    auto& w = rig.make();
    w.start_watching(rig.root);
    const std::size_t published = rig.events(state::kWatcherStatusChanged).size();
    w.handle_debounced_events({{}, "Too many file changes at once; the watched folder was scanned again", false}, rig.root);
    EXPECT_THAT(rig.watcher_lines(),
                Contains("Watcher error: Too many file changes at once; the watched folder was scanned again"));
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));
    EXPECT_EQ(rig.events(state::kWatcherStatusChanged).size(), published);
}

// ---------------------------------------------------------------------------------------------
// Whole runs over real folders

TEST(WatchedFolder, AReplayWrittenSlowlyIsHandedOffOnceAfterItSettles) {
    WatchRig rig;
    rig.watch_root_held();
    ASSERT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));

    const fs::path path = rig.root / kReplayFolder / "match.StormReplay";
    auto append_piece = [&] { std::ofstream(path, std::ios::app | std::ios::binary) << std::string(1000, 'p'); };
    append_piece();
    ASSERT_TRUE(rig.pump([&] { return rig.app->in_flight().contains(path); }));
    // The game goes on writing while the hand-off reads the length once a second.
    for (int piece = 2; piece <= 4; ++piece) {
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        append_piece();
        rig.clock->advance(1s);
    }
    for (int quiet = 0; quiet < 2; ++quiet) {
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        EXPECT_EQ(rig.worker.count(), 0u) << "not before the length has settled";
        rig.clock->advance(1s);
    }
    ASSERT_TRUE(wait_until([&] { return rig.worker.count() == 1; }));
    const auto detected = rig.events("replay-detected");
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(member(detected[0].payload, "file_size").as_u64(), std::optional<std::uint64_t>(4000));

    // The claim outlives the outcome by 3 s; changes seen meanwhile start nothing new.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    EXPECT_TRUE(rig.app->in_flight().contains(path));
    rig.clock->advance(3s);
    ASSERT_TRUE(rig.pump([&] { return !rig.app->in_flight().contains(path); }));
    rig.pump([] { return false; }, 1s, 20);
    EXPECT_THAT(rig.worker.jobs(), ElementsAre(path));
    EXPECT_EQ(rig.lines_with("Detected new replay"), 1);
}

// A Proton prefix chosen as the replay folder (Steam's compatdata/<app id>): a new replay 12 levels
// down is seen, as deep as a scan's walk finds replays.
TEST(WatchedFolder, AReplayTwelveLevelsDownInAPrefixIsSeen) {
    WatchRig rig;
    rig.clock->set_auto_advance(false);
    const fs::path prefix = rig.dir.path() / "compatdata/2200";
    const fs::path folder =
        prefix / "pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts/1234" / kReplayFolder;
    fs::create_directories(folder);
    rig.use_replay_folder(prefix);
    rig.make().start_watching(prefix);
    ASSERT_EQ(rig.watcher_state(), state::WatcherState::watching(prefix));

    const fs::path path = folder / "match.StormReplay";
    std::ofstream(path, std::ios::binary) << std::string(1000, 'p');
    ASSERT_TRUE(rig.pump([&] { return rig.app->in_flight().contains(path); }));
    EXPECT_EQ(lib::scan::collect_replay_files(prefix).size(), 1u);
}

TEST(WatchedFolder, ABurstOf200ReplaysReachesTheWorkerOnceEach) {
    WatchRig rig;
    rig.watch_root_held();

    // Half dropped as one folder moved in, half written straight into a watched folder.
    std::set<fs::path> expected;
    const fs::path staged = rig.dir.path() / "staging" / "1-Hero-1-2";
    for (int i = 0; i < 100; ++i) {
        write_file(staged / "Replays" / "Multiplayer" / (std::to_string(i) + ".StormReplay"), "moved " + std::to_string(i));
        expected.insert(rig.root / "1-Hero-1-2" / "Replays" / "Multiplayer" / (std::to_string(i) + ".StormReplay"));
    }
    fs::rename(staged, rig.root / "1-Hero-1-2");
    for (int i = 0; i < 100; ++i) {
        const fs::path p = rig.root / kReplayFolder / (std::to_string(i) + ".StormReplay");
        write_file(p, "written " + std::to_string(i));
        expected.insert(p);
    }

    ASSERT_TRUE(rig.pump([&] { return rig.worker.count() >= 200 && rig.app->in_flight().empty(); }, 1s, 2000))
        << rig.worker.count() << " jobs";
    // Later deliveries of the same files find them recorded.
    rig.pump([] { return false; }, 1s, 20);
    expect_each_once(rig, expected);
    EXPECT_EQ(rig.events("replay-detected").size(), 200u);
}

// The watched folder leaves its path in each way a user takes it away: the status says so at
// once. It is watched again as soon as it is back, by any way, without the look every minute (the
// clock stands still meanwhile), and a replay written there afterwards is handed off.
TEST(WatchedFolder, AFolderThatGoesAwayIsNoticedAndWatchedAgainAsSoonAsItIsBack) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& games)> lose;  // the root is <games>/Qirn/Accounts
        std::function<void(const fs::path& games)> bring_back;
    };
    const auto make_again = [](const fs::path& games) { fs::create_directories(games / "Qirn/Accounts" / kReplayFolder); };
    const Case cases[] = {
        {"removed, made again", [](const fs::path& g) { fs::remove_all(g / "Qirn/Accounts"); }, make_again},
        {"renamed, renamed back", [](const fs::path& g) { fs::rename(g / "Qirn/Accounts", g / "Qirn/Accounts.old"); },
         [](const fs::path& g) { fs::rename(g / "Qirn/Accounts.old", g / "Qirn/Accounts"); }},
        {"its parent renamed, renamed back", [](const fs::path& g) { fs::rename(g / "Qirn", g / "Qirn.old"); },
         [](const fs::path& g) { fs::rename(g / "Qirn.old", g / "Qirn"); }},
        {"its parent renamed, a new one made level by level", [](const fs::path& g) { fs::rename(g / "Qirn", g / "Qirn.old"); },
         make_again},
        {"removed with the folders above it, made again level by level", [](const fs::path& g) { fs::remove_all(g); },
         make_again},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig;
        const fs::path games = rig.dir.path() / "Games";
        rig.root = games / "Qirn/Accounts";
        fs::create_directories(rig.root / kReplayFolder);
        rig.watch_root_held();
        ASSERT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));

        c.lose(games);
        const auto lost = state::WatcherState::error("Replay folder not found: " + rig.root.string(), rig.root);
        // The state flips before its event is published and the notifier is let go: wait for all.
        ASSERT_TRUE(wait_until([&] {
            return rig.watcher_state() == lost && member(rig.last_status(), "status").string() == "error" &&
                   !rig.notifier_running();
        }));
        EXPECT_EQ(member(rig.last_status(), "error").string(), "Replay folder not found: " + rig.root.string());
        EXPECT_THAT(rig.watcher_lines(), Contains("Watcher error: The watched folder " + rig.root.string() +
                                                  " was removed, moved or unmounted"));

        c.bring_back(games);
        ASSERT_TRUE(wait_until([&] { return !rig.folder_scans().empty(); }));
        EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));
        EXPECT_EQ(member(rig.last_status(), "status").string(), "watching");
        EXPECT_THAT(rig.folder_scans(), ElementsAre(rig.root.string()));
        EXPECT_THAT(rig.watcher_lines(), Contains("Replay folder appeared: " + rig.root.string()));

        // Watched again: a new replay is handed off.
        const fs::path path = rig.root / kReplayFolder / "after.StormReplay";
        write_file(path, "replay bytes");
        ASSERT_TRUE(rig.pump([&] { return rig.worker.count() == 1; }, 1s));
        EXPECT_THAT(rig.worker.jobs(), ElementsAre(path));
    }
}

// A folder above the watched one renamed away and back 200 times, 0 to 3 ms apart, while replays
// are written into it: afterwards the folder is watched, every replay reached the worker (through
// its watch, or the scan once the renames stopped), the threads are back near where they were, and
// the next rename is still noticed.
TEST(WatchedFolder, AFolderAboveRenamedAwayAndBackAgainAndAgainWhileReplaysArriveLosesNothing) {
    WatchRig rig;
    const fs::path games = rig.dir.path() / "Games";
    rig.root = games / "Qirn/Accounts";
    const fs::path replays = rig.root / kReplayFolder;
    fs::create_directories(replays);
    rig.clock->set_auto_advance(false);
    rig.use_replay_folder(rig.root);
    // A scan hands every replay the ledger does not know to the worker, as the real one does.
    auto& w = rig.make([&](watcher::WatcherServices& s) {
        s.start_folder_scan = [&rig](const std::string& folder, runtime::CancellationToken) {
            {
                std::lock_guard lock(rig.scans_mutex);
                rig.scans.push_back(folder);
            }
            for (const auto& file : lib::scan::collect_replay_files(folder)) {
                if (rig.ledger->known_file_state(ledger::path_key(file.path), file.size, file.modified_ms) ==
                    ledger::KnownFileState::Unknown) {
                    (void)rig.worker.submit()(file.path);
                }
            }
        };
    });
    w.start_watching(rig.root);
    ASSERT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));
    const std::size_t threads = rig.rt->threads();

    std::atomic<bool> done{false};
    std::thread flapper([&] {
        std::mt19937 random(7);
        for (int i = 0; i < 200; ++i) {
            fs::rename(games / "Qirn", games / "Qirn.old");
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            fs::rename(games / "Qirn.old", games / "Qirn");
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        done = true;
    });
    // Written only where the folder is at the moment (never a new folder in its place).
    std::set<fs::path> expected;
    for (int i = 0; !done.load() || i < 20; ++i) {
        const fs::path path = replays / (std::to_string(i) + ".StormReplay");
        for (;;) {
            std::ofstream out(path, std::ios::binary);
            if (out << "replay " << i) break;
        }
        expected.insert(path);
        std::this_thread::sleep_for(2ms);
    }
    flapper.join();

    const auto taken = [&] {
        const auto per_path = rig.worker.per_path();
        return std::all_of(expected.begin(), expected.end(), [&](const fs::path& p) { return per_path.contains(p); });
    };
    EXPECT_TRUE(rig.pump([&] { return taken() && rig.app->in_flight().empty(); }, 500ms, 400))
        << rig.worker.per_path().size() << " of " << expected.size() << " replays taken";
    EXPECT_EQ(rig.watcher_state(), state::WatcherState::watching(rig.root));
    EXPECT_TRUE(wait_until([&] { return rig.rt->threads() <= threads + 12; }))
        << rig.rt->threads() << " threads, " << threads << " before";

    // Every watch on the way stands: the folder that flapped, renamed once more, is noticed.
    fs::rename(games / "Qirn", games / "Qirn.gone");
    EXPECT_TRUE(wait_until([&] {
        return rig.watcher_state() ==
               state::WatcherState::error("Replay folder not found: " + rig.root.string(), rig.root);
    }));
}

}  // namespace
}  // namespace watcher_test
