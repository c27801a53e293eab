// The hand-off of a detected replay: the stability wait over a table of readings, then whole
// hand-offs of real files in a temporary folder to a fake upload worker, on a manual clock, and
// many at once on the one loop they share.

#include "watcher/handoff.hpp"

#include <thread>

#include "json/json.hpp"
#include "pipeline/worker.hpp"
#include "watcher_fixture.hpp"

namespace watcher_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The step by which tests with auto-advance off move the clock: one reading of a waiting file per
// step.
constexpr std::chrono::milliseconds kSecond = 1s;

/// The clock's recorded sleeps in whole seconds.
std::vector<long> sleeps_in_seconds(const runtime::ManualClock& clock) {
    std::vector<long> out;
    // The cast cuts off fractions, so a sleep of 1.5 s would be listed as 1. The expected lists
    // below are therefore exact only to the second.
    for (auto d : clock.sleeps()) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
}

// Feeds StabilityWait plain numbers, with no file and no clock. take() answers nullopt while
// undecided. Three equal non-zero lengths in a row give Stable, a missing file gives Gone at once,
// and the thirtieth reading without a result gives StillChanging.
TEST(StabilityWait, ReadingsDecideStableGoneOrStillChanging) {
    using K = watcher::StabilityKind;
    struct Case {
        std::string name;
        // One entry per reading: nullopt stands for a file that is no longer there, 0 for one that
        // exists but is empty.
        std::vector<std::optional<std::uint64_t>> readings;
        watcher::StabilityOutcome outcome;
        // How many readings the decision must take, so that one made too early or too late fails
        // even when its outcome is right.
        std::size_t readings_taken;
    };
    std::vector<std::optional<std::uint64_t>> growing, empty;
    // Lengths 100, 200, up to 3000, no two alike, so a run of equal readings cannot form.
    for (std::uint64_t i = 1; i <= 30; ++i) growing.emplace_back(i * 100);
    for (int i = 0; i < 30; ++i) empty.emplace_back(0);
    std::vector<std::optional<std::uint64_t>> late = growing;
    // Keeps readings 1 to 27, the last being 2700. The two copies added next make readings 27, 28
    // and 29 equal, one short of the limit of 30.
    late.resize(27);
    late.insert(late.end(), {late.back(), late.back()});  // stable at the 29th reading
    // In {5, 5, 0, 5, 5, 5} the zero discards the two fives before it, so the decision needs the
    // three after it and comes at reading 6. The all-zero row shows that equal lengths of 0 do not
    // count as stable.
    const Case cases[] = {
        {"copied in one go", {7, 7, 7}, {K::Stable, 7}, 3},
        {"changed at the second reading: counting starts again", {5, 9, 9, 9}, {K::Stable, 9}, 4},
        {"a zero between equal lengths breaks the run", {5, 5, 0, 5, 5, 5}, {K::Stable, 5}, 6},
        {"stable just before the limit", late, {K::Stable, 2700}, 29},
        {"still of length 0 after 30 readings", empty, {K::StillChanging, 0}, 30},
        {"growing at every reading", growing, {K::StillChanging, 0}, 30},
        {"deleted while it grew", {100, 200, std::nullopt}, {K::Gone, 0}, 3},
        {"gone at once", {std::nullopt}, {K::Gone, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watcher::StabilityWait wait;
        // The loop below stops at the first outcome or at the end of the row, whichever comes
        // first, so it cannot read past the table.
        std::size_t taken = 0;
        std::optional<watcher::StabilityOutcome> outcome;
        while (!outcome && taken < c.readings.size()) outcome = wait.take(c.readings[taken++]);
        // Guards the dereference below: a wait still undecided at the end of its row stops the
        // test here.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(taken, c.readings_taken);
    }
}

/// A replay file in a temporary folder, handed off on its own (the watcher's claim taken by the
/// test), with the fake worker behind it.
struct HandoffRig : WatcherRig {
    // Must stay declared before `replay`, whose initializer reads dir.path().
    TempDir dir;
    // Only the path is set here. Each test decides what lies there, or that nothing does, before
    // it starts the hand-off.
    fs::path replay = dir.path() / "1-Hero-1-1" / "Replays" / "Multiplayer" / "match.StormReplay";

    /// Starts the hand-off of `path` with the watcher's claim on it.
    void start(const std::shared_ptr<watcher::ReplayHandoffs>& handoffs, const fs::path& path) {
        // The claim is empty when it cannot be taken. The ASSERT after it leaves only this helper,
        // so the calling test still runs on and reports its own failures too.
        auto claim = app->claim_in_flight(path);
        ASSERT_TRUE(claim.has_value());
        // The claim moves into the hand-off, which from here on decides when the path is released.
        // Tests observe that through in_flight().
        handoffs->hand_off(std::move(*claim), path);
    }
    /// Runs one whole hand-off (the clock moves through every wait at once) and waits for its end.
    void hand_off(const watcher::HandoffServices& services) {
        const auto handoffs = watcher::ReplayHandoffs::create(services);
        start(handoffs, replay);
        // The work runs on the runtime's threads, so its end has to be waited for. pending() is
        // then read without another wait: the count must already be down when the claim is seen
        // released.
        EXPECT_TRUE(test_support::wait_until([&] { return !app->in_flight().contains(replay); }))
            << "the claim ends with the hand-off";
        EXPECT_EQ(handoffs->pending(), 0u);
    }
    void hand_off() { hand_off(handoff()); }
    /// Marks a live match with the live lobby shown.
    void show_live_lobby() {
        // Sets up both things a finished hand-off has to undo: the live match time, later expected
        // to be 0, and a lobby whose source is "live", later expected to be announced as "replay".
        app->mark_live_match();
        model::ActiveLobby lobby;
        lobby.lobbyHash = "abc";
        lobby.source = "live";
        app->active_lobby.set(lobby);
    }
    // Puts an Unreadable row in the ledger under the given hash. The retry test has its worker
    // answer with the same hash, which is how the hand-off comes to find this row.
    void record_unreadable(const std::string& hash) {
        ledger::LedgerRecord row;
        row.uid = "u1";
        row.file_name = "match.StormReplay";
        row.file_hash = hash;
        row.status = model::UploadStatus::unreadable("Could not read replay");
        row.updated_at = clock->now();
        ASSERT_TRUE(ledger->record(row, std::nullopt).ok());
    }
};

// The normal path from start to end. Each reading follows a sleep of 1 s, so the third equal
// length is seen 3 s after the start, and only then are the event sent and the upload submitted.
TEST(Handoff, AStableReplayIsAnnouncedUploadedAndEndsTheLiveMatch) {
    HandoffRig rig;
    // The content must not be empty, as a length of 0 is not accepted as stable. The same 4096 is
    // expected as file_size below.
    write_file(rig.replay, std::string(4096, 'r'));
    rig.show_live_lobby();
    rig.hand_off();

    EXPECT_THAT(rig.worker.jobs(), ElementsAre(rig.replay));
    // ElementsAre also fixes the order: the replay is announced before the lobby changes, and
    // nothing else is emitted.
    EXPECT_THAT(rig.shell->emitted_names(), ElementsAre("replay-detected", "lobby-updated"));
    const json::Value detected = rig.events("replay-detected").at(0).payload;
    EXPECT_EQ(member(detected, "file_path").string(), rig.replay.string());
    EXPECT_EQ(member(detected, "file_name").string(), "match.StormReplay");
    EXPECT_EQ(member(detected, "file_size").as_u64(), std::optional<std::uint64_t>(4096));
    EXPECT_EQ(member(detected, "detected_at").string(), "2023-11-14T22:13:23Z");  // after three 1 s readings
    EXPECT_EQ(member(detected, "id").string().size(), 36u);
    EXPECT_EQ(member(rig.events("lobby-updated").at(0).payload, "source").string(), "replay");
    EXPECT_EQ(rig.app->live_match_ms(), 0u);
    // Three readings, then the claim is held 3 s past the outcome.
    EXPECT_THAT(sleeps_in_seconds(*rig.clock), ElementsAre(1, 1, 1, 3));
}

TEST(Handoff, AReplayStillGrowingAfterThirtySecondsIsLeftForTheNextScan) {
    HandoffRig rig;
    // With auto-advance off, time stands still until the test moves it, which leaves room to
    // change the file between two readings.
    rig.clock->set_auto_advance(false);
    write_file(rig.replay, "");
    const auto handoffs = watcher::ReplayHandoffs::create(rig.handoff());
    rig.start(handoffs, rig.replay);
    // The game appends before every reading, so no two readings agree.
    for (int second = 1; second <= 30; ++second) {
        // A sleeper means the loop has finished the previous reading and waits for the next.
        // Appending without this wait could fall before that reading, and two readings might then
        // agree.
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        // The temporary stream closes at the end of this statement, so the four bytes are in the
        // file before the clock moves. The readings are thus 4, 8, and so on up to 120.
        std::ofstream(rig.replay, std::ios::app) << "more";
        rig.clock->advance(kSecond);
    }
    // The clock is not moved past the thirtieth second. A 3 s hold of the claim, as after an
    // upload, would never end here, so reaching 0 shows that this outcome has none.
    ASSERT_TRUE(test_support::wait_until([&] { return handoffs->pending() == 0; }));

    EXPECT_THAT(rig.worker.jobs(), IsEmpty());
    EXPECT_FALSE(rig.app->in_flight().contains(rig.replay)) << "released with the decision";
    EXPECT_THAT(rig.shell->emitted_names(), ElementsAre("upload-error"));
    const json::Value error = rig.events("upload-error").at(0).payload;
    EXPECT_EQ(member(error, "file_name").string(), "match.StormReplay");
    EXPECT_EQ(member(error, "file_hash").string(), "");
    // Compares the status as written JSON, so the type, the wording and the order of the keys are
    // all fixed.
    EXPECT_EQ(json::write(member(error, "tarvix_status")),
              R"({"type":"Error","message":"File was still being written after 30s; it will be retried on the next scan."})");
    EXPECT_FALSE(member(error, "batch_mode").as_bool());
    EXPECT_THAT(rig.watcher_lines(),
                ElementsAre("Replay " + rig.replay.string() + " still changing after 30s; leaving it for the next scan"));
    // The failure is reported to the window and the log but leaves no ledger row, in line with the
    // file being left for the next scan.
    const auto counts = rig.ledger->counts();
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts.value().rows, 0) << "nothing is recorded";
}

// After an Unreadable answer the hand-off waits 60 s, then looks for the ledger's row. If it can
// delete one, it submits the file a second time; otherwise it ends.
TEST(Handoff, AnUnreadableReplayIsTriedOnceMoreWhenTheLedgerHeldItsRow) {
    struct Case {
        std::string name;
        bool ledger_row;
        // Uploads expected in all: the first one, plus the retry when there was a row to delete.
        std::size_t jobs;
    };
    const Case cases[] = {
        {"row found and deleted: one retry, whose Unreadable answer ends the matter", true, 2},
        {"no unreadable row: no retry", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffRig rig;
        write_file(rig.replay, std::string(900, 'x'));
        if (c.ledger_row) rig.record_unreadable("deadbeef");
        // Answers Unreadable to the retry as well. If that answer started another round, the
        // sleeps below would hold a second 60.
        rig.worker.answer = [](const fs::path&) {
            model::UploadResult r;
            r.file_hash = "deadbeef";
            r.tarvix_status = model::UploadStatus::unreadable("Could not read replay");
            return std::optional(r);
        };
        rig.hand_off();

        EXPECT_EQ(rig.worker.count(), c.jobs);
        const auto retried = "Retrying unreadable replay " + rig.replay.string();
        const auto lines = rig.watcher_lines();
        // The log line has to appear once per retry, so its count tells a retry from a first
        // upload.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), retried), c.ledger_row ? 1 : 0);
        // Readings, the 60 s wait before looking at the ledger, and the 3 s hold.
        EXPECT_THAT(sleeps_in_seconds(*rig.clock), ElementsAre(1, 1, 1, 60, 3));
    }
}

TEST(Handoff, AStoppedWorkerStillEndsTheLiveMatchAndReleasesTheClaim) {
    HandoffRig rig;
    write_file(rig.replay, std::string(10, 'r'));
    rig.show_live_lobby();
    // The program's own way to the worker, over a worker that is gone: the reply ends at once.
    auto services = rig.handoff();
    // Only the way to the worker is replaced. The handle is default-constructed with no worker
    // behind it, and the other services stay those of the rig.
    services.submit_upload = watcher::submit_to_upload_worker(std::make_shared<lib::pipeline::UploadWorkerHandle>());
    rig.hand_off(services);

    EXPECT_THAT(rig.shell->emitted_names(), ElementsAre("replay-detected", "lobby-updated"));
    EXPECT_EQ(rig.app->live_match_ms(), 0u);
    // Without an answer there is no 60 s wait for the ledger, but the 3 s hold of the claim still
    // applies.
    EXPECT_THAT(sleeps_in_seconds(*rig.clock), ElementsAre(1, 1, 1, 3));
}

TEST(Handoff, AReplayThatIsGoneOrNoFileEndsSilently) {
    struct Case {
        std::string name;
        // Puts at the replay's path whatever the first reading is to find there.
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"deleted before the first reading", [](const fs::path&) {}},
        {"turned into a folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a pipe, never opened", [](const fs::path& p) {
             // mkfifo creates just the last part of the path, so the folders above it must exist
             // first. Opening a pipe for reading blocks until a writer comes; a hand-off that did
             // so would stay pending and the wait in hand_off() would run out.
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffRig rig;
        c.make(rig.replay);
        rig.hand_off();
        EXPECT_THAT(rig.worker.jobs(), IsEmpty());
        EXPECT_THAT(rig.shell->emitted_names(), IsEmpty());
        // The first reading decides, and the claim is released without the 3 s hold.
        EXPECT_THAT(sleeps_in_seconds(*rig.clock), ElementsAre(1));
    }
}

TEST(Handoff, AShutdownEndsEveryHandOffAndReleasesItsClaim) {
    HandoffRig rig;
    rig.clock->set_auto_advance(false);
    write_file(rig.replay, std::string(10, 'r'));
    const auto handoffs = watcher::ReplayHandoffs::create(rig.handoff());
    rig.start(handoffs, rig.replay);
    // Makes sure the hand-off is in the middle of its first wait when the shutdown comes, not
    // still on its way there.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    // The checks that follow do not wait, so the hand-off must have ended and given up its claim
    // by the time shutdown() returns.
    rig.rt->shutdown();

    EXPECT_FALSE(rig.app->in_flight().contains(rig.replay));
    EXPECT_EQ(handoffs->pending(), 0u);
    EXPECT_THAT(rig.shell->emitted_names(), IsEmpty());
    // After shutdown a claim handed over is released at once.
    const fs::path late = rig.dir.path() / "late.StormReplay";
    // start() still obtains a claim after the shutdown. It is the hand-off object that drops it,
    // before hand_off() returns.
    rig.start(handoffs, late);
    EXPECT_FALSE(rig.app->in_flight().contains(late));
}

/// A runtime that may hold `max_threads` threads at once, one of them for the blocking pool.
std::shared_ptr<runtime::Runtime> small_runtime(const std::shared_ptr<runtime::ManualClock>& clock,
                                                std::size_t max_threads) {
    return std::make_shared<runtime::Runtime>(clock, runtime::RuntimeOptions{.blocking_threads = 1, .max_threads = max_threads});
}

TEST(Handoffs, FiveHundredAtOnceShareOneLoopAndReachTheWorkerOnceEach) {
    HandoffRig rig;
    rig.clock->set_auto_advance(false);
    // Replaced before rig.handoff() is called, so the services are put together with the small
    // runtime in place.
    rig.rt = small_runtime(rig.clock, 2);  // the loop and one blocking thread
    const auto handoffs = watcher::ReplayHandoffs::create(rig.handoff());
    std::vector<fs::path> paths;
    for (int i = 0; i < 500; ++i) {
        paths.push_back(rig.dir.path() / (std::to_string(i) + ".StormReplay"));
        write_file(paths.back(), "replay " + std::to_string(i));
        rig.start(handoffs, paths.back());
    }
    // The clock has not moved yet, so not one of the 500 can have finished its first wait.
    EXPECT_EQ(handoffs->pending(), 500u);
    // Three readings of every file, one second apart, by the one loop.
    for (int reading = 0; reading < 3; ++reading) {
        ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
        // All 500 files wait in a single sleep. With a sleep for each hand-off this would be 500,
        // and with a thread for each the limit of 2 would be exceeded.
        EXPECT_EQ(rig.clock->sleepers(), 1u);
        EXPECT_LE(rig.rt->threads(), 2u);
        rig.clock->advance(kSecond);
    }
    ASSERT_TRUE(test_support::wait_until([&] { return rig.worker.count() == 500; })) << rig.worker.count();
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    // Ends the hold of the claims after the uploads. One step is enough, as the hand-offs wait for
    // it together.
    rig.clock->advance(3s);
    ASSERT_TRUE(test_support::wait_until([&] { return handoffs->pending() == 0; }));

    for (const auto& p : paths) EXPECT_FALSE(rig.app->in_flight().contains(p));
    const auto per_path = rig.worker.per_path();
    EXPECT_EQ(per_path.size(), 500u);
    // The size check above shows that no path was left out, this one that none was sent twice.
    for (const auto& [path, jobs] : per_path) EXPECT_EQ(jobs, 1) << path;
    EXPECT_EQ(rig.events("replay-detected").size(), 500u);
    EXPECT_LE(rig.rt->threads(), 2u);
    EXPECT_THAT(rig.log.messages("tarvix_uploader_lib::runtime"), IsEmpty());
}

TEST(Handoffs, ALoopThatCannotGetAThreadIsLoggedAndStartedByTheNextHandOff) {
    HandoffRig rig;
    rig.rt = small_runtime(rig.clock, 3);
    // Tasks that hold every thread the runtime may have, until they are cancelled.
    std::vector<lib::runtime::TaskHandle> fillers = hold_every_thread(*rig.rt);
    // The fillers must use up all three threads, otherwise the loop would find one and the failure
    // under test would not happen.
    ASSERT_EQ(fillers.size(), 3u);
    write_file(rig.replay, std::string(10, 'r'));
    const auto handoffs = watcher::ReplayHandoffs::create(rig.handoff());
    // A loop that cannot start is not the caller's error: hand_off() keeps the replay queued and
    // returns normally.
    EXPECT_NO_THROW(rig.start(handoffs, rig.replay));
    EXPECT_TRUE(rig.app->in_flight().contains(rig.replay)) << "the claim waits with its hand-off";
    EXPECT_THAT(rig.watcher_lines(),
                ElementsAre("Could not start the hand-off of new replays (1 waiting): Resource temporarily unavailable"));

    for (auto& f : fillers) f.cancel();
    // Cancelling only asks a task to end. Waiting for each one makes sure its thread is free
    // before the next hand-off tries to start the loop.
    for (auto& f : fillers) ASSERT_TRUE(f.wait());
    const fs::path next = rig.dir.path() / "next.StormReplay";
    write_file(next, std::string(20, 'n'));
    rig.start(handoffs, next);
    ASSERT_TRUE(test_support::wait_until([&] { return handoffs->pending() == 0; }));
    // The second hand-off brings the loop up, and it serves the replay that was left waiting too,
    // each exactly once. The order between them is not fixed.
    EXPECT_THAT(rig.worker.per_path(), ::testing::UnorderedElementsAre(std::pair(next, 1), std::pair(rig.replay, 1)));
}

}  // namespace
}  // namespace watcher_test
