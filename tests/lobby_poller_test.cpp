#include "lobby/poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lobby/scout.hpp"
#include "lobby_fixture.hpp"
#include "platform/process_list.hpp"
#include "qirn_replay/mpq.hpp"
#include "support/lobby_files.hpp"
#include "support/wine_prefixes.hpp"
#include "watcher/game_process.hpp"
#include "watcher/save_enrichment.hpp"

namespace lobby_test {
namespace {

using lib::lobby::RecentSaveFile;
using testing::ElementsAre;

constexpr const char* kName = "replay.server.battlelobby";

/// The save-file side as the poller sees it: a settable list of recent files and a record of
/// what it was asked.
class FakeSaves final : public lib::lobby::SaveFileEnrichment {
public:
    explicit FakeSaves(std::shared_ptr<lib::state::AppState> state) : state_(std::move(state)) {}

    std::vector<RecentSaveFile> find_recent(const fs::path&, std::optional<seconds> max_age) override {
        std::lock_guard lock(mutex);
        searches.push_back(max_age);
        return files;
    }
    bool enrich(const fs::path& save_file, std::stop_token) override {
        std::lock_guard lock(mutex);
        enriched.push_back(save_file);
        claimed_while_enriching = claimed_while_enriching && state_->storm_save_claims().contains(save_file);
        return enrich_answer;
    }

    std::mutex mutex;
    std::vector<RecentSaveFile> files;
    std::vector<std::optional<seconds>> searches;
    std::vector<fs::path> enriched;
    bool claimed_while_enriching = true;
    bool enrich_answer = true;

private:
    std::shared_ptr<lib::state::AppState> state_;
};

/// A poller over the lobby rig, its clock held: every pause waits until the test moves the clock.
/// The game runs when the folder laid out like /proc lists its process; the save-file side is a
/// fake, or the folder watcher's own.
struct PollerRig : LobbyRig {
    fs::path proc = dir.path() / "proc";
    std::atomic<bool> game_test_fails{false};
    std::shared_ptr<FakeSaves> saves = std::make_shared<FakeSaves>(state.app);
    std::shared_ptr<lib::lobby::SaveFileEnrichment> save_side;
    lib::lobby::LobbyPoller poller;
    fs::path watch = folders->temp() / "Heroes of the Storm";

    explicit PollerRig(bool watcher_save_files = false)
        : save_side(watcher_save_files ? lib::watcher::make_save_file_enrichment({app, &runtime, {}})
                                       : std::shared_ptr<lib::lobby::SaveFileEnrichment>(saves)),
          poller(lib::lobby::LobbyPollerParts{
              app, &runtime, api,
              [this] {
                  if (game_test_fails) throw std::runtime_error("process list denied");
                  return lib::watcher::game_runs_in(lib::platform::ProcProcessList(proc));
              },
              save_side}) {
        clock->set_auto_advance(false);
        test_support::write_file(proc / "1" / "cmdline", std::string("/sbin/init\0splash", 17));
    }
    ~PollerRig() { runtime.shutdown(); }

    /// Starts or ends the game's process.
    void run_game(bool running) const {
        const fs::path game = proc / "4242";
        if (running) {
            const std::string argv0 = R"(C:\Program Files\Heroes of the Storm\Support64\HeroesOfTheStorm_x64.exe)";
            test_support::write_file(game / "cmdline", argv0 + std::string("\0", 1));
        } else {
            fs::remove_all(game);
        }
    }

    void set_scout(bool enabled) {
        change_settings([&](auto& s) { s.lobby_scout_enabled = enabled; }, [this] { poller.sync(); });
    }

    /// Moves the clock through the pauses of the running cycle until the poller rests between
    /// two cycles.
    void finish_cycle() {
        for (;;) {
            ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the poller never paused";
            const milliseconds pause = clock->sleeps().back();
            if (pause == seconds{2} || pause == seconds{10}) return;
            clock->advance(pause);
        }
    }
    /// Ends the pause between cycles and runs the next cycle to its end.
    void next_cycle() {
        clock->advance(clock->sleeps().back());
        finish_cycle();
    }
    void start() {
        set_scout(true);
        finish_cycle();
    }

    void put_lobby(const Bytes& bytes, const std::string& relative = kName, seconds age = seconds{0}) const {
        write_lobby(watch / relative, bytes, clock->now() - age);
    }

    [[nodiscard]] std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : app->emitted()) {
            if (e.name != "config-changed") names.push_back(e.name);
        }
        return names;
    }
    [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& line : log_lines()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
};

TEST(LobbyPoller, ANewLobbyWhileTheGameRunsIsLiveUntilTheGameCloses) {
    PollerRig rig;
    rig.run_game(true);
    rig.start();
    EXPECT_EQ(rig.app->emitted().size(), 1u);  // only "config-changed": no lobby file yet

    rig.put_lobby(eu_lobby());
    rig.next_cycle();
    const std::uint64_t marked = rig.shared().live_match_ms();
    EXPECT_EQ(marked, rig.clock->now_ms());
    EXPECT_EQ(rig.shared().activity().last_activity_ms(), marked);
    EXPECT_THAT(rig.event_names(), ElementsAre("lobby-updated", "navigate-to-lobby", "lobby-updated"));
    const auto updates = rig.payloads("lobby-updated");
    EXPECT_EQ(text_of(updates[0], "source"), "live");
    EXPECT_TRUE(updates[0].find("loading")->as_bool());
    EXPECT_FALSE(updates[1].find("loading")->as_bool());
    EXPECT_EQ(updates[1].find("region")->as_u64(), 2u);
    EXPECT_THAT(rig.lines_starting("Detected"), ElementsAre("Detected live Heroes of the Storm lobby (10 players, region 2)"));
    ASSERT_EQ(rig.service.count(kScoutRoute), 1u);
    EXPECT_EQ(json::parse(rig.service.requests(kScoutRoute)[0].body).find("region")->as_u64(), 2u);
    EXPECT_EQ(rig.shared().last_lobby_hash.get(), rig.shared().active_lobby.get()->lobbyHash);

    rig.run_game(false);
    rig.next_cycle();
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    EXPECT_EQ(text_of(rig.payloads("lobby-updated").back(), "source"), "replay");
    EXPECT_EQ(rig.shared().active_lobby.get()->source, "replay");
    EXPECT_EQ(rig.service.count(kScoutRoute), 1u);  // the same file is not taken up again
    EXPECT_THAT(rig.clock->sleeps(), ElementsAre(seconds{2}, milliseconds{400}, seconds{2}, seconds{10}));
}

TEST(LobbyPoller, TheReplaysArrivalEndsTheMatchAndTheSameLobbyRewrittenIsNotScoutedAgain) {
    PollerRig rig;
    rig.run_game(true);
    rig.start();
    rig.put_lobby(sample_lobby());
    rig.next_cycle();
    ASSERT_NE(rig.shared().live_match_ms(), 0u);
    const std::size_t events = rig.app->emitted().size();

    // The folder watcher hands the match's replay over and ends the live match.
    const auto ended = rig.shared().end_live_match(true);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->source, "replay");

    // The game rewrites the lobby file with the same content: looked at, not scouted again.
    rig.clock->advance(seconds{1});
    rig.put_lobby(sample_lobby());
    rig.next_cycle();
    rig.next_cycle();
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    EXPECT_EQ(rig.app->emitted().size(), events);
    EXPECT_EQ(rig.service.count(kScoutRoute), 1u);
    EXPECT_EQ(rig.lines_starting("Detected").size(), 1u);
    EXPECT_THAT(rig.clock->sleeps(), ElementsAre(seconds{2}, milliseconds{400}, seconds{2}, milliseconds{400},
                                                 seconds{2}, seconds{2}));
}

TEST(LobbyPoller, ALiveMatchEndsAfter35MinutesAlthoughTheGameStillRuns) {
    PollerRig rig;
    rig.run_game(true);
    rig.start();
    rig.put_lobby(sample_lobby());
    rig.next_cycle();
    const std::uint64_t marked = rig.shared().live_match_ms();
    ASSERT_NE(marked, 0u);

    rig.clock->advance(milliseconds{2'099'999});
    rig.finish_cycle();
    EXPECT_EQ(rig.shared().live_match_ms(), marked);
    rig.next_cycle();
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    EXPECT_EQ(text_of(rig.payloads("lobby-updated").back(), "source"), "replay");
}

TEST(LobbyPoller, TheFirstLookupTakesUpALobbyOfTheLast15MinutesAsReplay) {
    PollerRig rig;
    rig.run_game(true);  // at the game's main menu
    rig.put_lobby(sample_lobby(), kName, seconds{300});
    rig.start();
    EXPECT_THAT(rig.event_names(), ElementsAre("lobby-updated", "lobby-updated"));  // no navigation
    EXPECT_EQ(rig.shared().active_lobby.get()->source, "replay");
    EXPECT_EQ(rig.shared().live_match_ms(), rig.clock->now_ms());
    EXPECT_TRUE(rig.lines_starting("Detected").empty());

    // Later cycles take up neither that file nor another one older than 90 s.
    rig.put_lobby(eu_lobby(), std::string("sub/") + kName, seconds{100});
    rig.next_cycle();
    rig.next_cycle();
    EXPECT_EQ(rig.service.count(kScoutRoute), 1u);
    EXPECT_THAT(rig.clock->sleeps(), ElementsAre(seconds{2}, seconds{2}, seconds{2}));
}

TEST(LobbyPoller, BadLobbyFilesAreNotTakenUpAndNeverStopThePoller) {
    PollerRig rig;
    rig.game_test_fails = true;  // a failed process test counts as no game: 10 s cycles
    rig.start();
    const Bytes sample = sample_lobby();
    struct Case {
        std::string what;
        Bytes bytes;
        std::size_t sparse_size = 0;  // when set, the file is stretched to this size
        std::vector<milliseconds> pauses;
    };
    const std::vector<Case> cases = {
        {"too small", Bytes(1023, 'x'), 0, {seconds{10}}},
        {"cut off", Bytes(sample.begin(), sample.begin() + 278'000), 0,
         {milliseconds{400}, milliseconds{250}, milliseconds{250}, seconds{10}}},
        {"garbage", Bytes(300'000, 0xA5), 0, {milliseconds{400}, milliseconds{250}, milliseconds{250}, seconds{10}}},
        {"enormous", sample, lib::lobby::kMaxLobbyFileBytes + 4096,
         {milliseconds{400}, milliseconds{250}, milliseconds{250}, seconds{10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.clock->advance(seconds{1});  // each file gets a time of its own
        rig.put_lobby(c.bytes);
        if (c.sparse_size != 0) fs::resize_file(rig.watch / kName, c.sparse_size);
        const std::size_t before = rig.clock->sleeps().size();
        rig.next_cycle();
        const auto sleeps = rig.clock->sleeps();
        EXPECT_EQ(std::vector<milliseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()), c.pauses);
        EXPECT_EQ(rig.service.count(kScoutRoute), 0u);
        EXPECT_FALSE(rig.shared().active_lobby.get());
    }

    rig.clock->advance(seconds{1});
    rig.put_lobby(sample);
    rig.next_cycle();
    EXPECT_EQ(rig.service.count(kScoutRoute), 1u);
    EXPECT_EQ(rig.shared().active_lobby.get()->source, "live");
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);  // no game seen: live, but no live match
}

TEST(LobbyPoller, AFileOfMorePlayersThanALobbyHoldsIsRefusedOnceAndNeverScouted) {
    PollerRig rig;
    rig.run_game(true);
    // Megabytes of BattleTag-shaped entries: at the first lookup, then as a new file in a cycle.
    const Bytes loose = test_support::loose_tag_lobby(4 << 20);
    const Bytes parties = test_support::party_lobby(4 << 20);
    rig.put_lobby(loose);
    rig.start();
    rig.clock->advance(seconds{1});
    rig.put_lobby(parties);
    rig.next_cycle();
    rig.next_cycle();  // the refused file is not read again

    EXPECT_EQ(rig.service.count(kScoutRoute), 0u);
    EXPECT_FALSE(rig.shared().active_lobby.get());
    EXPECT_FALSE(rig.shared().last_lobby_hash.get());
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    EXPECT_TRUE(rig.lines_starting("Detected").empty());
    const std::string refused = "Ignoring lobby file " + (rig.watch / kName).string() +
                                ": it names more than 16 players, more than a match holds";
    EXPECT_THAT(rig.lines_starting("Ignoring"), ElementsAre(refused, refused));
    EXPECT_THAT(rig.clock->sleeps(), ElementsAre(seconds{2}, milliseconds{400}, seconds{2}, seconds{2}));

    // The game's own lobby file afterwards is taken up as usual.
    rig.clock->advance(seconds{1});
    rig.put_lobby(eu_lobby());
    rig.next_cycle();
    EXPECT_THAT(rig.lines_starting("Detected"), ElementsAre("Detected live Heroes of the Storm lobby (10 players, region 2)"));
    EXPECT_EQ(rig.service.count(kScoutRoute), 1u);
}

TEST(LobbyPoller, AnotherUsersLobbyIsNeverScoutedAndIsReportedOnce) {
    PollerRig rig;
    rig.start();
    test_support::TempDir elsewhere;
    write_lobby(elsewhere.path() / "planted", sample_lobby(), rig.clock->now());
    fs::create_directories(rig.watch);
    fs::create_symlink(elsewhere.path() / "planted", rig.watch / kName);
    rig.next_cycle();
    rig.next_cycle();
    EXPECT_EQ(rig.service.count(kScoutRoute), 0u);
    EXPECT_THAT(rig.lines_starting("Ignoring"),
                ElementsAre("Ignoring " + (rig.watch / kName).string() +
                            " in the lobby folder: it is a symbolic link or belongs to another user"));
}

TEST(LobbyPoller, TheLobbyIsReadInTheRunningGamesPrefixNeverThroughALinkOrFromAnotherUser) {
    using test_support::FakePrefixes;
    PollerRig rig;
    // The rig's home holds ~/.wine, Steam with two compatdata prefixes and a Lutris prefix; its
    // process folder is the one the stand-in game runs in.
    const FakePrefixes prefixes(rig.dir.path(), rig.dir.path());
    const auto game_folders = prefixes.game_folders(rig.folders);
    rig.app->game_folders_set = game_folders.get();
    const fs::path in_game = FakePrefixes::lobby_folder(prefixes.second_proton, "steamuser");
    const fs::path in_wine_old_form = prefixes.wine / "drive_c" / "users" / "player" / "Temp" / "Heroes of the Storm";
    fs::create_directories(in_game);
    fs::create_directories(in_wine_old_form);
    prefixes.run_game(prefixes.second_proton);
    rig.start();
    EXPECT_THAT(rig.lines_starting("Watching"),
                ElementsAre("Watching for live battlelobby in " + in_game.string() + ", " + in_wine_old_form.string() +
                            ", " + rig.watch.string() + " (opt-in enabled)"));

    // An older lobby in another prefix, the newest in the game's: the game's is live.
    write_lobby(in_wine_old_form / kName, sample_lobby(), rig.clock->now() - seconds{5});
    write_lobby(in_game / "TempWriteReplayP1" / kName, eu_lobby(), rig.clock->now());
    rig.next_cycle();
    ASSERT_EQ(rig.service.count(kScoutRoute), 1u);
    EXPECT_EQ(rig.shared().active_lobby.get()->region, 2u);
    EXPECT_NE(rig.shared().live_match_ms(), 0u);

    // Newer lobbies where someone else could have put them are never read: a lobby folder that
    // is a link, a link on the way down to one, and (as root) a folder of another user.
    test_support::TempDir elsewhere;
    write_lobby(elsewhere.path() / "HotS" / kName, sample_lobby(), rig.clock->now() + seconds{10});
    write_lobby(elsewhere.path() / "Local" / "Temp" / "Heroes of the Storm" / kName, sample_lobby(),
                rig.clock->now() + seconds{10});
    const fs::path linked = FakePrefixes::lobby_folder(prefixes.proton, "steamuser");
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere.path() / "HotS", linked);
    const fs::path through_link = FakePrefixes::lobby_folder(prefixes.lutris, "player");
    fs::create_directory_symlink(elsewhere.path(), prefixes.lutris / "drive_c" / "users" / "player" / "AppData");
    std::vector<std::string> refused{linked.string(), through_link.string()};
    if (::geteuid() == 0) {
        const fs::path foreign = prefixes.proton / "drive_c" / "users" / "steamuser" / "Temp" / "Heroes of the Storm";
        write_lobby(foreign / kName, sample_lobby(), rig.clock->now() + seconds{10});
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        refused.push_back(foreign.string());
    }
    rig.next_cycle();
    rig.next_cycle();
    EXPECT_EQ(rig.service.count(kScoutRoute), 1u);
    EXPECT_EQ(rig.shared().active_lobby.get()->region, 2u);
    std::vector<std::string> warnings;
    for (const std::string& path : refused) {
        warnings.push_back("Ignoring " + path + " in the lobby folder: it is a symbolic link or belongs to another user");
    }
    EXPECT_THAT(rig.lines_starting("Ignoring"), testing::UnorderedElementsAreArray(warnings));
    EXPECT_EQ(rig.lines_starting("Watching").size(), 1u);  // the folders watched are the same

    // The game ends: its lobby folder stays watched, as every prefix's.
    prefixes.run_game(std::nullopt);
    rig.next_cycle();
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    EXPECT_THAT(rig.lines_starting("Watching").back(),
                testing::HasSubstr(in_game.string()));
}

TEST(LobbyPoller, SwitchingTheScoutStartsRestartsAndStopsThePoller) {
    PollerRig rig;
    const fs::path first = rig.watch;
    rig.start();
    EXPECT_EQ(rig.shared().lobby_poller_dir.get(), first);

    rig.change_settings([](auto& s) { s.desktop_notifications = false; }, [&] { rig.poller.sync(); });
    const fs::path second_temp = rig.dir.path() / "tmp2";
    rig.folders->set_temp(second_temp);
    rig.change_settings([](auto& s) { s.desktop_notifications = true; }, [&] { rig.poller.sync(); });
    const fs::path second = second_temp / "Heroes of the Storm";
    EXPECT_EQ(rig.shared().lobby_poller_dir.get(), second);
    rig.poller.wait_stopped();  // the first poller has ended
    // The new poller names the folders it watches once it has looked for them.
    EXPECT_TRUE(test_support::wait_until([&] { return rig.lines_starting("Watching").size() == 2; }));

    // A live lobby is shown when the scout is switched off.
    lib::model::ActiveLobby live;
    live.lobbyHash = "h";
    live.source = "live";
    rig.shared().active_lobby.set(live);
    rig.shared().mark_live_match();
    rig.set_scout(false);
    rig.poller.wait_stopped();
    EXPECT_EQ(rig.shared().lobby_poller_dir.get(), std::nullopt);
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    EXPECT_EQ(text_of(rig.payloads("lobby-updated").back(), "source"), "replay");
    rig.set_scout(false);

    EXPECT_THAT(rig.log_lines(),
                ElementsAre("Watching for live battlelobby in " + first.string() + " (opt-in enabled)",
                            "Restarting live battlelobby poller for new watch directory " + second.string(),
                            "Watching for live battlelobby in " + second.string() + " (opt-in enabled)",
                            "Stopping live battlelobby poller (lobby_scout_enabled = false)"));
    EXPECT_EQ(rig.payloads("lobby-updated").size(), 1u);
}

TEST(LobbyPoller, SaveFilesWrittenDuringTheLiveMatchEnrichItsLobby) {
    PollerRig rig;
    const fs::path accounts = rig.dir.path() / "Documents" / "Heroes of the Storm" / "Accounts";
    fs::create_directories(accounts);
    const RecentSaveFile old_save{accounts / "old.StormSave", 4096, 11};
    {
        std::lock_guard lock(rig.saves->mutex);
        rig.saves->files = {old_save};
    }
    rig.run_game(true);
    rig.start();
    EXPECT_EQ(rig.shared().storm_saves_seen.get().at(old_save.path.string()), old_save.stamp());

    const RecentSaveFile new_save{accounts / "new.StormSave", 8192, 12};
    rig.put_lobby(sample_lobby());
    rig.next_cycle();  // the live lobby; the save-file step waits 10 s from here
    {
        std::lock_guard lock(rig.saves->mutex);
        rig.saves->files = {new_save, old_save};
    }
    for (int i = 0; i < 4; ++i) rig.next_cycle();
    EXPECT_THAT(rig.saves->searches, ElementsAre(std::nullopt));
    rig.next_cycle();
    EXPECT_THAT(rig.saves->searches, ElementsAre(std::nullopt, seconds{2100}));
    EXPECT_THAT(rig.saves->enriched, ElementsAre(new_save.path));
    EXPECT_TRUE(rig.saves->claimed_while_enriching);
    EXPECT_FALSE(rig.shared().storm_save_claims().contains(new_save.path));
}

/// The lobby file stored inside a real replay: the lobby of that very match.
Bytes lobby_inside(const fs::path& replay) {
    const auto archive = qirn_replay::open_archive(test_support::read_bytes(replay));
    return qirn_replay::read_file(archive, kName).value_or(Bytes{});
}

TEST(LobbyPoller, ALiveMatchFromLobbyFileToSaveFileToItsEnd) {
    PollerRig rig(/*watcher_save_files=*/true);
    const fs::path replay = fs::path(TARVIX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay";
    const Bytes lobby = lobby_inside(replay);
    ASSERT_GE(lobby.size(), lib::lobby::kMinLobbyFileBytes);
    const fs::path toon = rig.dir.path() / "Documents" / "Heroes of the Storm" / "Accounts" / "1234" / "1-Hero-1-5678";
    fs::create_directories(toon);

    rig.run_game(true);
    rig.start();
    rig.put_lobby(lobby);
    rig.next_cycle();
    ASSERT_NE(rig.shared().live_match_ms(), 0u);
    ASSERT_EQ(rig.shared().active_lobby.get()->source, "live");

    // The game saves the running match; the save-file step looks 10 s after the lobby was taken up.
    const Bytes save = test_support::read_bytes(replay);
    write_lobby(toon / "Saves" / "Rejoin" / "Rejoin.StormSave", save, rig.clock->now());
    for (int i = 0; i < 5; ++i) rig.next_cycle();
    const lib::model::ActiveLobby enriched = *rig.shared().active_lobby.get();
    EXPECT_EQ(enriched.gameMap, "Hanamura Temple");
    EXPECT_EQ(enriched.detectedMode, "Storm League");
    EXPECT_EQ(std::count_if(enriched.players.begin(), enriched.players.end(), [](const auto& p) { return p.hero.has_value(); }),
              10);
    EXPECT_EQ(rig.payloads("lobby-updated").back(), lib::model::to_json(enriched));

    // The game closes: the lobby stays, now as the replay's.
    rig.run_game(false);
    rig.next_cycle();
    EXPECT_EQ(rig.shared().live_match_ms(), 0u);
    lib::model::ActiveLobby ended = enriched;
    ended.source = "replay";
    EXPECT_EQ(rig.shared().active_lobby.get(), ended);
    EXPECT_EQ(rig.payloads("lobby-updated").back(), lib::model::to_json(ended));
}

}  // namespace
}  // namespace lobby_test
