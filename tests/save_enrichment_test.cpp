// Save-file enrichment of the shown lobby and the save-file search, over save files crafted from
// a real replay (the game's own save-file layout) and broken ones, on a manual clock.

#include "watcher/save_enrichment.hpp"

#include <thread>

#include "archive_writer.hpp"
#include "json/json.hpp"
#include "qirn_replay/mpq.hpp"
#include "replay_parser/save.hpp"
#include "watcher/file_kinds.hpp"
#include "watcher_fixture.hpp"

namespace watcher_test {
namespace {

namespace qt = qirn_replay::testing;
namespace rp = tarvix_uploader_lib::replay_parser;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

/// A save file as the game keeps it during a match: the archive of a real replay with its
/// details stored as "save.details" and its init data beside them.
const Bytes& crafted_save() {
    // The lambda runs once, on the first call, and the static keeps the bytes until the program
    // ends. Callers may therefore hold the reference and cut prefixes from it, as the cases with
    // 511 and 2000 bytes do.
    static const Bytes bytes = [] {
        const qirn_replay::Archive replay =
            qirn_replay::open_archive(test_support::read_bytes(test_support::replay_dir() / "SilverCity1_85267.StormReplay"));
        qt::TestArchive save;
        save.user_data = replay.user_data;
        save.files.push_back(qt::file("save.details", *qirn_replay::read_file(replay, "replay.details")).zlib());
        save.files.push_back(qt::file("replay.initData", *qirn_replay::read_file(replay, "replay.initData")).zlib());
        return qt::write_archive(save);
    }();
    return bytes;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    // The view gets an explicit length because an archive holds zero bytes, at which a plain C
    // string would end.
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `save` is only a path until a test writes it, so each test decides what lies there. `dir` must
// stay declared before it: members are initialised in that order, and the path is built from
// `dir`.
struct SaveRig : WatcherRig {
    TempDir dir;
    fs::path save = dir.path() / "1-Hero-1-1" / "Saves" / "match.StormSave";

    // This lobby has no players, so tests that use it steer the matching through `rig.match`
    // instead of real names.
    void show_lobby() {
        model::ActiveLobby lobby;
        lobby.lobbyHash = "abc";
        lobby.source = "live";
        app->active_lobby.set(lobby);
    }
    [[nodiscard]] std::optional<watcher::SaveStamp> stamp_of(const fs::path& path) {
        // The return type is spelled out because the lambda returns both `nullopt` and a stamp,
        // from which none could be deduced. The stamp is copied out inside the call, so no
        // iterator into the map outlives the access.
        return app->storm_saves_seen.with([&](const auto& seen) -> std::optional<watcher::SaveStamp> {
            const auto it = seen.find(path.native());
            if (it == seen.end()) return std::nullopt;
            return it->second;
        });
    }
    [[nodiscard]] std::size_t stamps() {
        return app->storm_saves_seen.with([](const auto& seen) { return seen.size(); });
    }
};

// Takes one file through three entrances in turn: the claimed task, a direct call and the poller's
// interface. They share the stamps in `storm_saves_seen`, so after the first success the other two
// must answer false.
TEST(SaveEnrichment, ASettledSaveFileEnrichesTheLobbyOnceAndReleasesItsClaim) {
    SaveRig rig;
    write_bytes(rig.save, crafted_save());
    const rp::SaveSummary expected = rp::parse_save_summary(crafted_save());
    // These guard the comparisons below: with an empty mode or map, an enrichment that filled in
    // nothing could still look right.
    ASSERT_FALSE(expected.game_mode.empty());
    ASSERT_FALSE(expected.map_name.empty());
    ASSERT_GE(expected.players.size(), 2u);
    // The lobby of the same match, as its lobby file named the players; matched by the scout's
    // own rules.
    model::ActiveLobby lobby;
    lobby.lobbyHash = "abc";
    lobby.source = "live";
    for (const auto& p : expected.players) {
        model::LobbyPlayerScout player;
        // The save summary has the bare name and the lobby gets it with a number behind it, so the
        // matching has to see past that suffix.
        player.battletag = p.name + "#1234";
        player.team = p.team;
        lobby.players.push_back(player);
    }
    rig.app->active_lobby.set(lobby);
    // The last member stays empty, so `rig.match` is not handed in and has no part in this test.
    const watcher::LobbyEnrichment env{rig.shell, rig.rt.get(), {}};

    auto claim = rig.app->claim_storm_save(rig.save);
    ASSERT_TRUE(claim.has_value());
    // The claim moves into the task, which runs on this thread, so its release can be checked as
    // soon as the call returns.
    watcher::storm_save_task(std::move(*claim), env, rig.save);
    EXPECT_FALSE(rig.app->storm_save_claims().contains(rig.save));

    const auto updated = rig.events("lobby-updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(member(updated[0].payload, "detectedMode").string(), expected.game_mode);
    EXPECT_EQ(member(updated[0].payload, "gameMap").string(), expected.map_name);
    const auto shown = rig.app->active_lobby.get();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->gameMap, expected.map_name);
    // The test set no hero on the lobby's players, so the value compared here is one the
    // enrichment filled in.
    EXPECT_EQ(shown->players.at(0).hero, expected.players.at(0).hero);
    EXPECT_THAT(rig.watcher_lines(), ElementsAre("Enriched active lobby from .StormSave (mode=Some(\"" +
                                                 expected.game_mode + "\"), map=Some(\"" + expected.map_name + "\"))"));
    EXPECT_EQ(rig.stamp_of(rig.save),
              watcher::save_stamp(crafted_save().size(), fs::last_write_time(rig.save)));
    // A single wait means the first reading succeeded; each further attempt would add 250 ms.
    EXPECT_EQ(rig.clock->sleeps(), std::vector<std::chrono::milliseconds>{500ms});

    // The same state of the file is not read again.
    EXPECT_FALSE(watcher::enrich_lobby_from_storm_save(env, rig.save));
    EXPECT_EQ(rig.events("lobby-updated").size(), 1u);

    // The live lobby poller finds the file with the very stamp the enrichment remembered, so it
    // does not offer it again.
    const auto save_files = watcher::make_save_file_enrichment(env);
    // No age limit is given because the file carries the real time of its writing, while the rig's
    // clock is set by hand.
    const auto recent = save_files->find_recent(rig.dir.path(), std::nullopt);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].path, rig.save);
    EXPECT_EQ(std::optional(recent[0].stamp()), rig.stamp_of(rig.save));
    EXPECT_FALSE(save_files->enrich(rig.save, {}));
}

// The recorded sleeps tell how far each case got: none means refused before the settling wait, 500
// ms alone means read at the first attempt, and two more waits mean that reading kept failing.
TEST(SaveEnrichment, UnusableFilesAndStatesGiveFalse) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool lobby;
        // What `rig.match` answers. It is true even where matching must not be reached, so that a
        // case getting that far by mistake would return true and fail.
        bool match_changes;
        // A stamp stops later attempts on the same file state, so it may be left only when the
        // answer is final. Without a lobby, none is recorded and the file can still serve a lobby
        // that appears later.
        bool stamp_recorded;
        std::vector<std::chrono::milliseconds> sleeps;
        int matches;
    };
    const Bytes& good = crafted_save();
    // The first attempt follows the 500 ms settling wait and the other two follow 250 ms each, so
    // giving up takes one second on the clock.
    const std::vector<std::chrono::milliseconds> three_attempts{500ms, 250ms, 250ms};
    const Case cases[] = {
        {"511 bytes", [&](const fs::path& p) { write_bytes(p, Bytes(good.begin(), good.begin() + 511)); }, true, true,
         false, {}, 0},
        {"over 64 MiB", [](const fs::path& p) {
             write_file(p, "");
             // Resizing gives the file its length, one byte past the limit, without writing 64 MiB
             // of content.
             fs::resize_file(p, watcher::kMaxSaveFileBytes + 1);
         }, true, true, false, {}, 0},
        {"missing", [](const fs::path&) {}, true, true, false, {}, 0},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, true, true, false, {}, 0},
        {"garbage: three attempts, 250 ms apart", [](const fs::path& p) { write_file(p, std::string(4096, '\x5a')); },
         true, true, false, three_attempts, 0},
        {"truncated save file", [&](const fs::path& p) { write_bytes(p, Bytes(good.begin(), good.begin() + 2000)); },
         true, true, false, three_attempts, 0},
        {"no active lobby: tried again once one exists", [&](const fs::path& p) { write_bytes(p, good); }, false, true,
         false, {500ms}, 0},
        {"a save file of another match: remembered, no event", [&](const fs::path& p) { write_bytes(p, good); }, true,
         false, true, {500ms}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        // The folder exists in every case, so "missing" means that only the file is absent.
        fs::create_directories(rig.save.parent_path());
        c.make(rig.save);
        if (c.lobby) rig.show_lobby();
        rig.match = [&](model::ActiveLobby&, const rp::SaveSummary&) {
            ++rig.matches;
            return c.match_changes;
        };
        EXPECT_FALSE(watcher::enrich_lobby_from_storm_save(rig.lobby(), rig.save));
        EXPECT_EQ(rig.stamp_of(rig.save).has_value(), c.stamp_recorded);
        EXPECT_EQ(rig.clock->sleeps(), c.sleeps);
        EXPECT_EQ(rig.matches.load(), c.matches);
        EXPECT_THAT(rig.shell->emitted_names(), IsEmpty());
        EXPECT_THAT(rig.watcher_lines(), IsEmpty()) << "failures are not logged";
    }
}

TEST(SaveEnrichment, AGrowingFileOrACancelledWaitEndsAtOnce) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled during the settling wait" : "grew between the two readings");
        SaveRig rig;
        write_bytes(rig.save, crafted_save());
        rig.show_lobby();
        // With automatic advance the settling wait would pass at once; now the task stays in it
        // until the test has acted.
        rig.clock->set_auto_advance(false);
        std::stop_source stop;
        std::optional<bool> answer;
        // The thread is declared after `stop` and `answer`, which it uses by reference, so it is
        // joined before they go. `answer` is read only after the join.
        std::jthread task([&] { answer = watcher::enrich_lobby_from_storm_save(rig.lobby(), rig.save, stop.get_token()); });
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        if (cancel) {
            // The clock is not advanced here: the stop request alone has to end the wait.
            stop.request_stop();
        } else {
            // The temporary stream is flushed and closed at the end of this statement, so the file
            // has grown before the clock lets the task take its second reading.
            std::ofstream(rig.save, std::ios::app | std::ios::binary) << "more";
            rig.clock->advance(500ms);
        }
        task.join();
        EXPECT_EQ(answer, std::optional(false));
        EXPECT_EQ(rig.matches.load(), 0);
        EXPECT_EQ(rig.stamps(), 0u);
    }
}

TEST(SaveEnrichment, TheEnrichmentLineWritesModeAndMapAsOptionalTexts) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> map;
        std::string line;
    };
    const Case cases[] = {
        {"Storm League", "Cursed Hollow", R"x(mode=Some("Storm League"), map=Some("Cursed Hollow"))x"},
        {std::nullopt, "Cursed Hollow", R"x(mode=None, map=Some("Cursed Hollow"))x"},
        {"Quick \"Match\"", "a\\b\nc\td\re", R"x(mode=Some("Quick \"Match\""), map=Some("a\\b\nc\td\re"))x"},
        {std::string("a\0b", 3), "x\x01y\x7f", R"x(mode=Some("a\0b"), map=Some("x\u{1}y\u{7f}"))x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SaveRig rig;
        write_bytes(rig.save, crafted_save());
        rig.show_lobby();
        // The values go straight into the lobby and differ from the save's own, so the line must
        // be built from the lobby as the matching left it.
        rig.match = [&](model::ActiveLobby& lobby, const rp::SaveSummary&) {
            lobby.detectedMode = c.mode;
            lobby.gameMap = c.map;
            return true;
        };
        EXPECT_TRUE(watcher::enrich_lobby_from_storm_save(rig.lobby(), rig.save));
        EXPECT_THAT(rig.watcher_lines(), ElementsAre("Enriched active lobby from .StormSave (" + c.line + ")"));
    }
}

// The map goes from 256 entries to none and then to the new one. A count of 1 with this file's
// stamp present shows that the emptying comes before the insertion.
TEST(SaveEnrichment, TheStampMapIsEmptiedWhenItHolds256) {
    SaveRig rig;
    write_bytes(rig.save, crafted_save());
    rig.show_lobby();
    rig.app->storm_saves_seen.with([](auto& seen) {
        // The keys must differ, since `emplace` ignores one already present and the map would stay
        // below 256.
        for (int i = 0; i < 256; ++i) seen.emplace("/old/" + std::to_string(i) + ".StormSave", watcher::SaveStamp{600, 1});
    });
    EXPECT_TRUE(watcher::enrich_lobby_from_storm_save(rig.lobby(), rig.save));
    EXPECT_EQ(rig.stamps(), 1u);
    EXPECT_TRUE(rig.stamp_of(rig.save).has_value());
}

// ---------------------------------------------------------------------------------------------
// The search

TEST(FindRecentStormSave, NewestFirstWithinItsBounds) {
    TempDir dir;
    const fs::path& root = dir.path();
    runtime::ManualClock clock;
    const auto now = clock.now();
    // Filler is enough, because the search goes by name, place, size and time and does not parse
    // the content.
    const std::string save(600, 's');
    // Each file with its age in seconds.
    const std::vector<std::pair<fs::path, int>> kept = {
        {"1-Hero-1-1/b.StormSave", 5},
        {"a.StormSave", 10},
        {"g.stormsave", 11},
        {"1/2/3/4/5/six-deep.StormSave", 12},
        {"exactly-max-age.StormSave", 2100},
    };
    // With an age of one second these would head the result if they slipped through. The deep one
    // lies below six folders; its counterpart above, below five, is still found.
    const std::vector<std::pair<fs::path, int>> never = {
        {"x/Replays/in-replays.StormSave", 1},
        {"x/REPLAYS/in-replays-capitals.StormSave", 1},
        {"1/2/3/4/5/6/seven-deep.StormSave", 1},
        {"other.StormReplay", 1},
    };
    for (const auto& [rel, age] : kept) write_file(root / rel, save);
    for (const auto& [rel, age] : never) write_file(root / rel, save);
    write_file(root / "small.StormSave", std::string(511, 's'));
    write_file(root / "too-old.StormSave", save);
    fs::create_symlink(root / "a.StormSave", root / "link.StormSave");
    auto set_age = [&](const fs::path& p, int age) {
        // Ages count back from the manual clock, and the conversion is needed because file times
        // run on a clock of their own. They are set after all writing, which would renew the
        // times.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(now - std::chrono::seconds{age}));
    };
    for (const auto& [rel, age] : kept) set_age(root / rel, age);
    for (const auto& [rel, age] : never) set_age(root / rel, age);
    // One second past the limit, while the file aged exactly 2100 is kept: the limit is inclusive.
    set_age(root / "too-old.StormSave", 2101);

    std::vector<fs::path> expected;
    for (const auto& [rel, age] : kept) expected.push_back(root / rel);
    std::vector<fs::path> found;
    for (const auto& f : watcher::find_recent_storm_save(root, std::chrono::seconds{2100}, clock)) {
        found.push_back(f.path);
        EXPECT_EQ(f.size, 600u);
        EXPECT_EQ(f.modified, fs::last_write_time(f.path));
    }
    EXPECT_EQ(found, expected);

    // Without an age limit the old file comes last.
    const auto all = watcher::find_recent_storm_save(root, std::nullopt, clock);
    // The one extra file is the old one. The link, the small file and those in `never` stay out
    // even without an age limit.
    ASSERT_EQ(all.size(), kept.size() + 1);
    EXPECT_EQ(all.back().path, root / "too-old.StormSave");

    // A file written "in the future" (the clock set back) is never too old.
    runtime::ManualClock earlier(now - std::chrono::hours{1});
    // The clock stands 3600 seconds earlier, so even the file aged 2101 lies 1499 seconds ahead of
    // it and passes a limit of one second.
    EXPECT_EQ(watcher::find_recent_storm_save(root, std::chrono::seconds{1}, earlier).size(), kept.size() + 1);
}

TEST(FindRecentStormSave, NoFolderNoResult) {
    TempDir dir;
    runtime::ManualClock clock;
    write_file(dir.path() / "Replays" / "a.StormSave", std::string(600, 's'));
    write_file(dir.path() / "file.StormSave", std::string(600, 's'));
    // Both files would qualify by name and size, so each empty result is due to the root: absent,
    // not a folder, the file system's root, or itself named "Replays".
    for (const fs::path& root : {dir.path() / "absent", dir.path() / "file.StormSave", fs::path("/"),
                                 dir.path() / "Replays"}) {
        SCOPED_TRACE(root.string());
        EXPECT_THAT(watcher::find_recent_storm_save(root, std::nullopt, clock), IsEmpty());
    }
}

TEST(FileKinds, ExtensionsInAnyCase) {
    struct Case {
        std::string name;
        bool save;
    };
    // Only the last extension counts, and a name that merely starts with a dot has none by the
    // rules of `std::filesystem`.
    const Case cases[] = {{"a.StormSave", true},  {"a.STORMSAVE", true},       {"a.stormsave", true},
                          {".StormSave", false},  {"a.StormSave.tmp", false},  {"StormSave", false},
                          {"a.StormSaves", false}, {"a.StormReplay", false}};
    for (const auto& c : cases) EXPECT_EQ(watcher::is_storm_save(fs::path("/x") / c.name), c.save) << c.name;
    TempDir dir;
    // A missing file gives the system clock's epoch instead of an error. It is converted because
    // the file clock may count from another zero point.
    EXPECT_EQ(watcher::modified_or_epoch(dir.path() / "absent"),
              std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{}));
}

}  // namespace
}  // namespace watcher_test
