/*
 * Drives the shared application state through a fake pipeline link, a fake shell and a hand-moved
 * clock, checking what it answers after each change. Time moves only when a test advances the
 * clock or passes its own now value, so boundaries are checked to the millisecond. Guards, claims
 * and running scans are objects whose destruction gives back what they hold, so many tests end
 * them by scope, reset, move or exception and then ask the state again. The later tests follow
 * state outwards: into the watcher status and its JSON, through the event sink to the user
 * interface, and from a settings save to its announcement.
 */
#include "state/app_state.hpp"
#include "state/event_sink.hpp"
#include "state/settings_update.hpp"
#include "state/watcher_status.hpp"

#include "auth.hpp"
#include "state_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace fs = std::filesystem;
namespace state = tarvix_uploader_lib::state;
namespace model = tarvix_uploader_lib::model;
namespace auth = tarvix_uploader_lib::auth;
namespace platform = tarvix_uploader_lib::platform;

namespace {

using namespace std::chrono_literals;
using state_test::AppRig;
using state_test::FakeApp;
using state_test::StateRig;
using test_support::ScopedEnv;
using test_support::TempDir;
using Kind = state::InstallBlocker::Kind;

// The quiet period passed to most blocker checks: 300 s, which is 300,000 ms on the state's
// millisecond clock.
constexpr auto kQuiet = 300s;

// ---------------------------------------------------------------------------------------------
// Update-install test

TEST(InstallBlocker, QuietPeriodCountsWholeSecondsUp) {
    struct Case {
        std::uint64_t elapsed_ms;
        std::optional<state::InstallBlocker> expected;
    };
    // The seconds left are rounded up, so a wait that is not over never shows 0. At 298,999 ms
    // there are 1,001 ms left, shown as 2; at 299,001 ms there are 999 ms left, shown as 1. At
    // exactly 300,000 ms the blocker is gone.
    const Case cases[] = {
        {0, state::InstallBlocker{Kind::QuietPeriod, 300}},
        {298'999, state::InstallBlocker{Kind::QuietPeriod, 2}},
        {299'000, state::InstallBlocker{Kind::QuietPeriod, 1}},
        {299'001, state::InstallBlocker{Kind::QuietPeriod, 1}},
        {300'000, std::nullopt},
        {10'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed_ms);
        StateRig rig;  // a fresh state stamps its creation time
        // The manual clock stands still, so this is also the moment the state was created, and
        // elapsed_ms counts from the first activity stamp.
        const std::uint64_t created = rig.clock->now_ms();
        EXPECT_EQ(rig.activity->last_activity_ms(), created);
        EXPECT_EQ(rig.app->update_install_blocker(kQuiet, created + c.elapsed_ms), c.expected);
    }
    // A clock set back before the last activity counts as no time elapsed.
    StateRig rig;
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, rig.clock->now_ms() - 5000),
              (state::InstallBlocker{Kind::QuietPeriod, 300}));
    // Sub-millisecond parts of the quiet period are dropped.
    EXPECT_EQ(rig.app->update_install_blocker(1999999us, rig.clock->now_ms() + 1999), std::nullopt);
}

// Sets up causes that overlap, to fix which one is reported. A running activity outranks waiting
// uploads, and each of the three signs of upload work (queued jobs, a link that is not idle, a
// claimed path) is enough alone.
TEST(InstallBlocker, FirstMatchWins) {
    StateRig rig;
    const std::uint64_t later = rig.clock->now_ms() + 10'000'000;  // the quiet period is over
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, later), std::nullopt);

    // The link still says idle here, so the queue count by itself must block.
    rig.link->queued = 3;
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, later), (state::InstallBlocker{Kind::UploadsActive}));
    {
        // The three queued jobs are still there, so both causes hold and ScanActive must win. The
        // guard stamps activity at the unmoved clock, which leaves `later` well past the quiet
        // period once it ends.
        auto guard = rig.app->begin_activity();
        EXPECT_EQ(rig.app->update_install_blocker(kQuiet, later), (state::InstallBlocker{Kind::ScanActive}));
    }
    // The queue is emptied first so that the idle flag is the only remaining cause.
    rig.link->queued = 0;
    rig.link->idle = false;
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, later), (state::InstallBlocker{Kind::UploadsActive}));
    rig.link->idle = true;
    {
        // The claim must be kept in a variable: it blocks only while it lives, and a discarded one
        // would be released before the next check.
        auto claim = rig.app->claim_in_flight("/replays/a.StormReplay");
        EXPECT_EQ(rig.app->update_install_blocker(kQuiet, later), (state::InstallBlocker{Kind::UploadsActive}));
    }
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, later), std::nullopt);
}

// The limit is 35 x 60,000 = 2,100,000 ms after the mark, with the last blocked millisecond at
// 2,099,999. The 300 s quiet period, which starts at the same mark, is long over by then, so only
// the mark can be blocking. The mark itself is not cleared; it just stops counting.
TEST(InstallBlocker, LiveMatchHoldsFor35Minutes) {
    StateRig rig;
    rig.app->mark_live_match();
    const std::uint64_t mark = rig.app->live_match_ms();
    EXPECT_EQ(mark, rig.clock->now_ms());
    EXPECT_EQ(rig.activity->last_activity_ms(), mark);
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, mark + 2'099'999), (state::InstallBlocker{Kind::LiveMatchActive}));
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, mark + 2'100'000), std::nullopt);
    // A mark in the future (the clock was set back) blocks.
    EXPECT_EQ(rig.app->update_install_blocker(kQuiet, mark - 1000), (state::InstallBlocker{Kind::LiveMatchActive}));
}

// ---------------------------------------------------------------------------------------------
// Scans

TEST(ScanSlot, CancelAnswersWhetherAScanWasStopped) {
    // cancel_scan answers true only when this very call stops a scan. The second call answers
    // false although the scan object is still alive, because its cancellation was already
    // requested. A user's cancel must also leave quota_stop false, so the two reasons for stopping
    // can be told apart.
    StateRig rig;
    EXPECT_FALSE(rig.app->cancel_scan());
    auto scan = rig.app->begin_scan();
    EXPECT_FALSE(scan.cancellation().cancelled());
    EXPECT_TRUE(rig.app->cancel_scan());
    EXPECT_TRUE(scan.cancellation().cancelled());
    EXPECT_TRUE(scan.cancellation().token().stop_requested());
    EXPECT_FALSE(scan.cancellation().quota_stop());
    EXPECT_FALSE(rig.app->cancel_scan());
}

TEST(ScanSlot, NewScanCancelsTheEarlierOne) {
    StateRig rig;
    auto first = rig.app->begin_scan();
    auto second = rig.app->begin_scan();
    EXPECT_TRUE(first.cancellation().cancelled());
    EXPECT_FALSE(second.cancellation().cancelled());
    // Comparing cancellations tells scans apart: the slot must hold the second scan's own one, not
    // merely one that is not cancelled.
    EXPECT_EQ(rig.app->current_scan(), second.cancellation());
}

// A finished scan empties its slot, so cancel_scan answers false while nothing runs; an older
// scan ending late never empties the slot of the scan that replaced it.
TEST(ScanSlot, FinishedScanClearsOnlyItsOwnSlot) {
    StateRig rig;
    { auto scan = rig.app->begin_scan(); }
    EXPECT_FALSE(rig.app->current_scan().has_value());
    EXPECT_FALSE(rig.app->cancel_scan());

    // Held in an optional so that the older scan can be ended while the newer one is still
    // running, the reverse of normal scope order.
    std::optional<state::RunningScan> older(rig.app->begin_scan());
    auto newer = rig.app->begin_scan();
    older.reset();
    EXPECT_EQ(rig.app->current_scan(), newer.cancellation());
    EXPECT_TRUE(rig.app->cancel_scan());

    // A scan that fails with an exception lets go of its slot as well.
    try {
        // Takes the slot over from `newer`, then unwinds. Had the slot kept this uncancelled scan,
        // the cancel_scan below would answer true.
        auto failing = rig.app->begin_scan();
        throw std::runtime_error("walk failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(rig.app->cancel_scan());
}

TEST(ScanSlot, QuotaStopIsSharedByEveryCopy) {
    StateRig rig;
    auto scan = rig.app->begin_scan();
    // Copies share one state, so a job holding its own copy can stop the whole scan. A quota stop
    // sets both flags: quota_stop gives the reason, cancelled makes the scan end.
    state::ScanCancellation job_copy = scan.cancellation();
    job_copy.stop_for_quota();
    EXPECT_TRUE(scan.cancellation().quota_stop());
    EXPECT_TRUE(scan.cancellation().cancelled());
    // Already cancelled: the user's cancel finds nothing left to stop.
    EXPECT_FALSE(rig.app->cancel_scan());
}

// ---------------------------------------------------------------------------------------------
// Guards

TEST(ActivityGuard, CountsWhileAliveAndStampsAtBothEnds) {
    // The clock is moved before each begin and each end. Without those steps a missing stamp would
    // go unnoticed, since the previous stamp would still equal the current time.
    StateRig rig;
    rig.clock->advance(5s);
    std::optional<state::ActivityGuard> outer(rig.app->begin_activity());
    EXPECT_EQ(rig.app->busy(), 1u);
    EXPECT_EQ(rig.activity->last_activity_ms(), rig.clock->now_ms());

    rig.clock->advance(7s);
    try {
        auto inner = rig.app->begin_activity();
        EXPECT_EQ(rig.app->busy(), 2u);
        // Separates the inner guard's start from its end by one second, so the stamp checked after
        // the catch can only come from the guard being destroyed during unwinding.
        rig.clock->advance(1s);
        throw std::runtime_error("upload command failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rig.app->busy(), 1u);
    EXPECT_EQ(rig.activity->last_activity_ms(), rig.clock->now_ms());

    // Moving hands over the one count the guard holds. If the emptied guard also counted down,
    // busy would reach 0 while the activity is still running.
    state::ActivityGuard moved = std::move(*outer);
    outer.reset();  // the moved-from guard releases nothing
    EXPECT_EQ(rig.app->busy(), 1u);
    rig.clock->advance(2s);
    { state::ActivityGuard done = std::move(moved); }
    EXPECT_EQ(rig.app->busy(), 0u);
    EXPECT_EQ(rig.activity->last_activity_ms(), rig.clock->now_ms());
}

// A claim is an optional: empty when the path is already held, otherwise an object that removes
// the path from its set when destroyed. Callers must check it before working on the replay.
TEST(PathClaims, OneHolderPerPathReleasedHoweverTheHolderEnds) {
    StateRig rig;
    const fs::path replay = "/home/u/Accounts/1/1-Hero-1-1/Replays/Multiplayer/a.StormReplay";
    auto claim = rig.app->claim_in_flight(replay);
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(rig.app->claim_in_flight(replay).has_value());
    EXPECT_TRUE(rig.app->in_flight().contains(replay));
    // The two sets are separate.
    auto save = rig.app->claim_storm_save(replay);
    EXPECT_TRUE(save.has_value());
    EXPECT_EQ(rig.app->storm_save_claims().size(), 1u);

    claim.reset();
    EXPECT_FALSE(rig.app->in_flight().contains(replay));
    EXPECT_TRUE(rig.app->storm_save_claims().contains(replay));

    // The path can be claimed again here only because the reset above released it; the exception
    // then has to release it a second time.
    try {
        auto held = rig.app->claim_in_flight(replay);
        ASSERT_TRUE(held.has_value());
        throw std::runtime_error("settling failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(rig.app->in_flight().empty());

    // A claim that outlives every other holder of the state still releases safely.
    auto late = rig.app->claim_in_flight(replay);
    // The weak pointer shows that a claim does not keep the state alive: it expires while `late`
    // and `save` are still held. Both are released after the state is gone, so releasing must not
    // rely on the state still existing.
    std::weak_ptr<state::AppState> weak = rig.app;
    rig.app.reset();
    EXPECT_TRUE(weak.expired());
    late.reset();
}

// ---------------------------------------------------------------------------------------------
// Live match, account-folder breach

model::ActiveLobby lobby_from(std::string source) {
    // Fills in only the hash and the source; the source is the field that ending a live match
    // looks at and rewrites.
    model::ActiveLobby lobby;
    lobby.lobbyHash = "abc";
    lobby.source = std::move(source);
    return lobby;
}

// The return value is the lobby only when its source was changed, and empty otherwise. Empty
// therefore does not mean that no match was marked: the last call clears a mark and stamps
// activity, yet returns nothing because the lobby already says "replay". A mark of 0 means no live
// match.
TEST(LiveMatch, EndTurnsALiveLobbyIntoAReplayLobby) {
    StateRig rig;
    const std::uint64_t start = rig.activity->last_activity_ms();
    rig.clock->advance(10s);
    // No mark: the clock is not stamped even when asked.
    EXPECT_EQ(rig.app->end_live_match(true), std::nullopt);
    EXPECT_EQ(rig.activity->last_activity_ms(), start);

    rig.app->active_lobby.set(lobby_from("live"));
    rig.app->mark_live_match();
    rig.clock->advance(10s);
    const auto ended = rig.app->end_live_match(false);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->source, "replay");
    EXPECT_EQ(rig.app->active_lobby.get()->source, "replay");
    EXPECT_EQ(rig.app->live_match_ms(), 0u);
    EXPECT_LT(rig.activity->last_activity_ms(), rig.clock->now_ms());  // not stamped: asked not to

    rig.app->mark_live_match();
    rig.clock->advance(10s);
    EXPECT_EQ(rig.app->end_live_match(true), std::nullopt);  // the lobby already says "replay"
    EXPECT_EQ(rig.activity->last_activity_ms(), rig.clock->now_ms());
}

TEST(ToonLimit, ChangedOnlyWhenTheBreachDiffers) {
    StateRig rig;
    // In order: 12 local folders, 0 claimed on the server, 12 projected, 10 allowed, 12 paused.
    const model::ToonLimitExceeded breach{12, 0, 12, 10, 12};
    // Nothing was set before, so setting nothing is no change. The answer tells the caller whether
    // the stored value differs from the one it replaced.
    EXPECT_FALSE(rig.app->set_toon_limit_exceeded(std::nullopt));
    EXPECT_TRUE(rig.app->set_toon_limit_exceeded(breach));
    EXPECT_FALSE(rig.app->set_toon_limit_exceeded(breach));
    auto other = breach;
    // A difference in one field, here 11 paused folders instead of 12, is enough to count as a new
    // breach.
    other.pausedFoldersCount = 11;
    EXPECT_TRUE(rig.app->set_toon_limit_exceeded(other));
    EXPECT_TRUE(rig.app->set_toon_limit_exceeded(std::nullopt));
    EXPECT_EQ(rig.app->toon_limit_exceeded(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Watcher status

TEST(WatcherStatus, BuiltFromWatcherAuthQuotaAndBreach) {
    // Takes the variable out of the environment for this test, so a value set on the developer's
    // machine cannot turn dry_run on in the expected JSON.
    ScopedEnv dry_run("TARVIX_DRY_RUN", std::nullopt);
    TempDir dir;
    StateRig rig;
    // Builds the status anew on each call, so every check sees the state as it stands at that
    // moment. The whole text is compared, which also fixes the key order and shows that unset
    // optional fields are left out while directory and error are written as null.
    const auto status_json = [&] { return json::write(state::to_json(state::build_watcher_status(*rig.app))); };

    // Just after start.
    EXPECT_EQ(status_json(), R"({"status":"error","directory":null,"error":"Watcher not started","dry_run":false})");

    rig.app->watcher.state.set(state::WatcherState::watching("/home/u/Documents/Heroes of the Storm/Accounts"));
    EXPECT_EQ(status_json(),
              R"({"status":"watching","directory":"/home/u/Documents/Heroes of the Storm/Accounts","error":null,"dry_run":false})");

    rig.app->watcher.state.set(state::WatcherState::error("Replay folder not found", fs::path("/gone")));
    EXPECT_EQ(status_json(), R"({"status":"error","directory":"/gone","error":"Replay folder not found","dry_run":false})");

    // A file name that is not UTF-8 is shown with the replacement character.
    rig.app->watcher.state.set(state::WatcherState::watching(fs::path("/r\xff")));
    EXPECT_EQ(state::build_watcher_status(*rig.app).directory, "/r\xEF\xBF\xBD");

    // Quota and breach while watching.
    rig.app->watcher.state.set(state::WatcherState::watching("/r"));
    // The fake link reports the quota only while now is below this time. Advancing by 60 s makes
    // now equal to it, which already counts as reset.
    const std::uint64_t reset = rig.clock->now_ms() + 60'000;
    {
        // The link reads its quota under this same mutex, so the block must end before a status is
        // built; building one with the lock held would deadlock.
        std::lock_guard lock(rig.link->mutex);
        rig.link->quota = state::DailyQuotaNotice{"Daily upload limit reached", reset};
    }
    rig.app->set_toon_limit_exceeded(model::ToonLimitExceeded{12, 0, 12, 10, 12});
    {
        // Surrounding spaces and letter case are ignored, so " Yes " switches dry run on. The
        // variable is restored at the end of the block, and later checks expect false again.
        ScopedEnv on("TARVIX_DRY_RUN", " Yes ");
        EXPECT_EQ(status_json(),
                  R"({"status":"watching","directory":"/r","error":null,"dry_run":true,"daily_quota_reset_at_ms":)" +
                      std::to_string(reset) +
                      R"(,"daily_quota_message":"Daily upload limit reached","toon_limit_exceeded":{"localCount":12,"serverClaimedCount":0,"projectedCount":12,"maxAllowed":10,"pausedFoldersCount":12}})");
    }
    // Once the quota resets its fields are gone.
    rig.clock->advance(60s);
    EXPECT_FALSE(state::build_watcher_status(*rig.app).daily_quota_reset_at_ms.has_value());
    // Back before the reset time, so the quota is active again and the blocked check at the end
    // has a quota to leave out.
    rig.clock->advance(-60s);

    // Outcomes the ledger cannot store are the error of a watching status; a watcher error stays.
    {
        std::lock_guard lock(rig.link->mutex);
        rig.link->ledger_error = "database or disk is full";
    }
    EXPECT_EQ(state::build_watcher_status(*rig.app).status, "watching");
    EXPECT_EQ(state::build_watcher_status(*rig.app).error, "Replay outcomes cannot be saved: database or disk is full");
    // The ledger error is still set, so this shows the order: the watcher's own error is reported
    // ahead of it.
    rig.app->watcher.state.set(state::WatcherState::error("Replay folder not found", fs::path("/gone")));
    EXPECT_EQ(state::build_watcher_status(*rig.app).error, "Replay folder not found");
    rig.app->watcher.state.set(state::WatcherState::watching("/r"));

    // A blocked installation shows the service's message and nothing about quota or folders.
    auto auth_state = auth::AuthState::open_isolated(dir.path() / "token", rig.clock);
    auth_state->mark_blocked("This uploader has been blocked");
    rig.app->set_auth(auth_state);
    // Quota, breach and ledger error are all still set, so their absence here comes from the
    // blocked state alone. The watched directory stays.
    EXPECT_EQ(status_json(), R"({"status":"blocked","directory":"/r","error":"This uploader has been blocked","dry_run":false})");
}

// Replays held back by a keyring that cannot tell the token are the error of a watching status,
// which the window and the tray both show; the first question at start is not worth a word. Every
// wait, the first question too, is told apart as keyring_wait (the window knows no account then),
// and goes once the keyring has answered.
TEST(WatcherStatus, AKeyringThatCannotTellTheTokenIsSaidWhileWatching) {
    /// A keyring that is locked until the test unlocks it.
    struct LockedStore final : platform::CredentialStore {
        // Answers Locked rather than "not found": a keyring that cannot answer is not the same as
        // one without a token, and only the former makes replays wait.
        platform::SecretLookup lookup(std::string_view, std::string_view, std::stop_token) override {
            if (unlocked) return platform::SecretLookup::found("tok-1");
            return platform::SecretLookup::with(platform::SecretLookup::Answer::Locked);
        }
        std::atomic<bool> unlocked{false};
        // Refuses to store or remove anything; the test needs only lookups.
        bool write(std::string_view, std::string_view, std::string_view) override { return false; }
        bool remove(std::string_view, std::string_view) override { return false; }
    };
    ScopedEnv dry_run("TARVIX_DRY_RUN", std::nullopt);
    StateRig rig;
    TempDir dir;
    rig.app->watcher.state.set(state::WatcherState::watching("/r"));
    auto store = std::make_shared<LockedStore>();
    // With Later the keyring is not asked while opening, which leaves a moment where the answer is
    // still pending. That is the state the first check looks at: keyring_wait is filled but error
    // is null.
    auto auth_state = auth::AuthState::open(dir.path(), store, rig.clock, auth::AuthState::FirstLookup::Later);
    rig.app->set_auth(auth_state);
    const auto status_json = [&] { return json::write(state::to_json(state::build_watcher_status(*rig.app))); };
    EXPECT_EQ(status_json(), R"({"status":"watching","directory":"/r","error":null,"dry_run":false,)"
                             R"("keyring_wait":"Asking the keyring for the install token"})");
    // True here does not mean a token was found, since the keyring answered that it is locked. The
    // status below is what shows the outcome, now in both error and keyring_wait.
    ASSERT_TRUE(auth_state->ask_keyring());
    EXPECT_EQ(status_json(),
              R"({"status":"watching","directory":"/r","error":"Keyring locked: replays wait until it is unlocked","dry_run":false,)"
              R"("keyring_wait":"Keyring locked: replays wait until it is unlocked"})");
    store->unlocked = true;
    // Unlocking alone changes nothing in the status; the keyring has to be asked again before the
    // wait is dropped.
    ASSERT_TRUE(auth_state->ask_keyring());
    EXPECT_EQ(status_json(), R"({"status":"watching","directory":"/r","error":null,"dry_run":false})");
}

// ---------------------------------------------------------------------------------------------
// Event sink

TEST(EventSink, ForwardsOrdinaryEventsAndKeepsStateSignals) {
    struct Case {
        std::string event;
        std::vector<std::string> reaching_ui;
        int tray_refreshes;
        int update_checks;
    };
    // Three kinds of event: passed on with a tray refresh, passed on without one (the frequent
    // progress events and unknown names), and state signals, which reach the interface as
    // watcher-status-changed instead of under their own name. Only upgrade-required also starts an
    // update check.
    const Case cases[] = {
        {"replay-processed", {"replay-processed"}, 1, 0},
        {"scan-complete", {"scan-complete"}, 1, 0},
        {"history-cleared", {"history-cleared"}, 1, 0},
        {"upload-progress", {"upload-progress"}, 0, 0},
        {"scan-progress", {"scan-progress"}, 0, 0},
        {"daily-quota-changed", {"watcher-status-changed"}, 1, 0},
        {"ledger-write-changed", {"watcher-status-changed"}, 1, 0},
        {"auth-forbidden", {"watcher-status-changed"}, 1, 0},
        {"upgrade-required", {"watcher-status-changed"}, 1, 1},
        {"Replay-Processed", {"Replay-Processed"}, 0, 0},  // names match exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // A new state and shell for each case, so the counters start at zero and one case cannot
        // add to the next.
        StateRig rig;
        auto app = std::make_shared<FakeApp>(rig.app);
        const auto sink = state::make_event_sink(app);
        const json::Value payload = json::Object{{"file_name", "a.StormReplay"}};
        (*sink)(c.event, payload);
        EXPECT_EQ(app->emitted_names(), c.reaching_ui);
        EXPECT_EQ(app->tray_refreshes.load(), c.tray_refreshes);
        EXPECT_EQ(app->update_checks.load(), c.update_checks);
        const auto emitted = app->emitted();
        // One event in gives exactly one out: a state signal is replaced, not sent alongside the
        // status. This must be an ASSERT because the lines below index the first element.
        ASSERT_EQ(emitted.size(), 1u);
        if (c.reaching_ui[0] == "watcher-status-changed" && c.event != "watcher-status-changed") {
            // The signal's own payload is dropped in favour of a freshly built status. Building it
            // again here gives the same value because nothing has changed the state or moved the
            // clock in between.
            EXPECT_EQ(emitted[0].payload, state::to_json(state::build_watcher_status(*rig.app)));
        } else {
            EXPECT_EQ(emitted[0].payload, payload);  // unchanged
        }
    }
}

TEST(EventSink, DropsEventsOnceTheApplicationIsGone) {
    StateRig rig;
    auto app = std::make_shared<FakeApp>(rig.app);
    const auto sink = state::make_event_sink(app);
    // Drops the test's only reference to the shell while the sink lives on, as happens when late
    // pipeline events arrive during shutdown.
    app.reset();
    sink->emit("replay-processed", json::Value());  // nothing to reach, nothing breaks
}

// ---------------------------------------------------------------------------------------------
// set_config

TEST(UpdateSettings, AnnouncesTheNewValueAndSyncsTheLobbyPoller) {
    AppRig rig;
    tarvix_uploader_lib::settings::Settings next;
    next.lobby_scout_enabled = true;
    // "junk" is not a valid toon handle, so saving must filter it out of the list.
    next.selected_owner_toons = std::vector<std::string>{"1-Hero-1-1", "junk"};
    ASSERT_TRUE(state::update_settings(*rig.shell, next).ok());
    EXPECT_EQ(rig.shell->lobby_syncs.load(), 1);
    const auto emitted = rig.shell->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "config-changed");
    // The expected payload is the cleaned value: listeners are told what was actually stored, not
    // what the caller passed in.
    next.selected_owner_toons = std::vector<std::string>{"1-Hero-1-1"};
    EXPECT_EQ(emitted[0].payload, tarvix_uploader_lib::settings::to_json(next));

    // A refused save is the caller's error and nothing else happens.
    fs::remove(rig.settings_path);
    // A directory in place of the settings file makes the save fail. The reload is needed as well,
    // because the registry would otherwise go on using the store it had cached for this path.
    fs::create_directory(rig.settings_path);
    rig.reload_settings();
    auto refused = state::update_settings(*rig.shell, next);
    EXPECT_FALSE(refused.ok());
    // Both counts are still 1 from the successful save, so a refused one neither syncs the poller
    // nor announces a value that was not stored.
    EXPECT_EQ(rig.shell->lobby_syncs.load(), 1);
    EXPECT_EQ(rig.shell->emitted().size(), 1u);
}

}  // namespace
