// The update manager: wait reasons and their order, the stored reason, the due test, one run's
// events for each situation, single flight, install, postponement, and the background loops on a
// held ManualClock; then the same rules over the real shared state through AppUpdateHost.

#include "desktop/tray.hpp"
#include "desktop/update_cleanup.hpp"
#include "desktop/update_host.hpp"
#include "desktop/update_manager.hpp"
#include "desktop/update_tasks.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

#include "state_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace model = tarvix_uploader_lib::model;
namespace runtime = tarvix_uploader_lib::runtime;
namespace state = tarvix_uploader_lib::state;
namespace logging = tarvix_uploader_lib::logging;
using tarvix_uploader_lib::Done;
using tarvix_uploader_lib::Failure;
using tarvix_uploader_lib::Result;
using S = model::UpdateStatus;
using R = model::UpdateWaitReason;
using Blocker = state::InstallBlocker;
using namespace std::chrono_literals;

/// A short text for one status or postponement event: "checking", "ready 0.7.0 quiet-period 5".
std::string brief(const std::string& name, const json::Value& payload) {
    // A postponement event carries a bare number, not an object, so it has to be handled before
    // the lookups below, which dereference the "status" member without a test.
    if (name == desktop::kUpdatePostponedEvent) return "postponed-until " + payload.number();
    std::string out = payload.find("status")->string();
    // The keys are tried in a fixed order and an absent one adds nothing, so one loop serves each
    // status: {"status":"error","message":"offline"} becomes "error offline".
    for (const char* key : {"current", "version", "message"}) {
        if (const json::Value* v = payload.find(key)) out += " " + v->string();
    }
    // A ready status may have no reason yet, so the member is optional. A reason adds its name and
    // then its number when it has one: an end time for a postponement, the seconds left for a
    // quiet period.
    if (const json::Value* w = payload.find("waiting_on")) {
        out += " " + w->find("reason")->string();
        for (const char* key : {"until_ms", "remaining_secs"}) {
            if (const json::Value* v = w->find(key)) out += " " + v->number();
        }
    }
    return out;
}

/// The program around the updater, every answer settable, every call recorded.
struct FakeHost final : desktop::UpdateHost {
    // The background loops emit from their own thread while the test reads, hence the lock. Events
    // are kept as short texts so that a whole sequence can be compared in one expectation.
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex);
        events.push_back(brief(std::string(event), payload));
    }
    bool dry_run() const override { return dry; }
    std::optional<Blocker> install_blocker(std::chrono::nanoseconds quiet, std::uint64_t) const override {
        // Checked on each call: whoever asks for the blocker must ask for a quiet period of five
        // minutes. The blocker itself is whatever the test set.
        EXPECT_EQ(quiet, 300s);
        std::lock_guard lock(mutex);
        return blocker;
    }
    bool game_running() override {
        // Counted so that a test can show that a status other than ready is answered without
        // looking for the game.
        ++game_tests;
        return game;
    }
    bool notifications_enabled() const override { return notifications; }
    // Records every call without looking at `notifications`. An empty `notices` with notifications
    // off therefore shows that the caller asked notifications_enabled() first, not that the fake
    // swallowed the notice.
    bool notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex);
        notices.emplace_back(title, body);
        return true;
    }
    Result<Done> restart() override {
        // Counted before the result is returned, so a restart that fails counts as well.
        ++restarts;
        return restart_result;
    }
    std::optional<std::string> refused_release() const override {
        std::lock_guard lock(mutex);
        return refused;
    }
    void remember_refused_release(std::string_view version) override {
        std::lock_guard lock(mutex);
        refused = std::string(version);
    }
    unsigned timed_out_tries(std::string_view version) const override {
        std::lock_guard lock(mutex);
        // A count belongs to one version: with {"0.7.0", 2} stored, a question about 0.8.0 gets 0.
        return timeouts && timeouts->first == version ? timeouts->second : 0;
    }
    unsigned count_timed_out_try(std::string_view version) override {
        // Reads the old count before taking the lock, because timed_out_tries() locks the same
        // mutex, which is not recursive; locking first would deadlock.
        const unsigned tries = timed_out_tries(version) + 1;
        std::lock_guard lock(mutex);
        // Replaces the whole pair, so one version is counted at a time. After {"0.7.0", 2} a
        // timed-out try of 0.8.0 stores {"0.8.0", 1} and the count of 0.7.0 is gone.
        timeouts = {std::string(version), tries};
        return tries;
    }
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        // Hands the list over and leaves an empty one, so each call returns just the events since
        // the call before it. Tests use this to discard the events of their setup.
        return std::exchange(events, {});
    }
    void set_blocker(std::optional<Blocker> b) {
        std::lock_guard lock(mutex);
        blocker = b;
    }

    // Mutable because the const overrides above lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> notices;
    std::optional<Blocker> blocker;
    std::atomic<bool> dry{false};
    std::atomic<bool> game{false};
    std::atomic<bool> notifications{true};
    std::atomic<int> game_tests{0};
    std::atomic<int> restarts{0};
    Result<Done> restart_result = Done{};
    std::optional<std::string> refused;
    /// The version whose tries timed out, and how many.
    std::optional<std::pair<std::string, unsigned>> timeouts;
};

/// The platform's updater, scripted; a check can be held until released.
struct FakeUpdater final : desktop::Updater {
    // The check is counted and announced before the wait, so wait_for_checks() returns while a
    // held check is still inside this method. The stop token is ignored: a check held by
    // `hold_check` ends only through release_check(), and a thread running it cannot be joined
    // before that.
    Result<std::optional<desktop::UpdateRelease>> check(std::stop_token) override {
        std::unique_lock lock(mutex);
        ++checks;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold_check; });
        if (throw_on_check) throw std::runtime_error("feed exploded");
        return check_result;
    }
    Result<std::string> download(const desktop::UpdateRelease& release, std::stop_token) override {
        std::lock_guard lock(mutex);
        // Recorded before the result is returned, so a download that fails is in the list too; the
        // event table below counts on it.
        downloads.push_back(release.version);
        return download_result;
    }
    std::optional<std::string> install_blocked() const override { return blocked; }
    desktop::InstallResult install(const desktop::PendingUpdate& update) override {
        std::lock_guard lock(mutex);
        // The version and the bytes go into one text, "0.7.0:bytes", so a test can see that the
        // installed bytes belong to the installed version.
        installs.push_back(update.release.version + ":" + update.bytes);
        return install_result;
    }
    // Writes `check_result` without the lock, so call it only while no other thread is inside
    // check(). The offer stays until it is replaced: each later check finds the same release
    // again.
    void offer(const std::string& version) { check_result = std::optional<desktop::UpdateRelease>{{version, "u", "s"}}; }
    void release_check() {
        {
            // The inner scope drops the lock before the notification, so the woken check can take
            // it at once.
            std::lock_guard lock(mutex);
            hold_check = false;
        }
        changed.notify_all();
    }
    void wait_for_checks(int n) {
        std::unique_lock lock(mutex);
        // Returns once the n-th check has begun, which says nothing about whether it has ended.
        changed.wait(lock, [&] { return checks >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool hold_check = false;
    bool throw_on_check = false;
    int checks = 0;
    Result<std::optional<desktop::UpdateRelease>> check_result = std::optional<desktop::UpdateRelease>{};
    Result<std::string> download_result = std::string("bytes");
    std::optional<std::string> blocked;
    desktop::InstallResult install_result = Done{};
    std::vector<std::string> downloads;
    std::vector<std::string> installs;
};

// A fake clock, updater and host around a real manager at version 0.6.1. Members are initialised
// in the order written, and `build_result` and `manager` use the ones above them, so keep that
// order. The manager's lambda holds `this`, so a Rig must stay where it was built; it reads
// `build_result` when called, which lets a test put a failure there afterwards.
struct Rig {
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
    Result<std::shared_ptr<desktop::Updater>> build_result = std::shared_ptr<desktop::Updater>(updater);
    std::shared_ptr<desktop::UpdateManager> manager = std::make_shared<desktop::UpdateManager>(
        clock, [this]() { return build_result; }, "0.6.1");
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

    /// A verified 0.7.0 pending and the status `ready`.
    void make_ready(const std::string& version = "0.7.0") {
        // Goes through a real check and download, so the held update and the status are what the
        // manager itself produces. Failures must be scripted after this call or the setup fails.
        // An ASSERT here leaves only this helper, not the test that called it. The events are
        // dropped at the end, but `downloads`, `checks` and `notices` keep what the setup added.
        updater->offer(version);
        ASSERT_TRUE(manager->check_and_download(*host).ok());
        ASSERT_TRUE(manager->has_pending());
        updater->offer(version);
        (void)host->take_events();
    }
    // Reads the game flag directly instead of through game_running(), so asking for the reason
    // does not raise `game_tests`.
    [[nodiscard]] std::string reason() const { return desktop::wait_reason_name(manager->wait_reason(*host, host->game)); }
};

// ---------------------------------------------------------------------------------------------
// Wait reasons

TEST(UpdateWaitReason, EachReasonHoldsOnlyWhenEveryEarlierOneIsGone) {
    Rig rig;
    // Taken before the postponement; the clock does not move between the two, so the end can be
    // computed as this time plus one hour.
    const std::uint64_t now = rig.clock->now_ms();
    (void)rig.manager->postpone(*rig.host, 1);
    rig.host->dry = true;
    rig.host->game = true;
    rig.host->set_blocker(Blocker{Blocker::Kind::ScanActive, 0});

    // Every condition holds; removing them from the top reveals each reason in its order.
    EXPECT_EQ(rig.reason(), "dry-run");
    rig.host->dry = false;
    // One hour is 3'600'000 ms. The whole reason is compared, not just its name, so the end time
    // in it is checked as well.
    EXPECT_EQ(rig.manager->wait_reason(*rig.host, true), (R{R::Postponed{now + 3'600'000}}));
    rig.clock->advance(3'600'000ms);  // the end itself no longer holds
    EXPECT_EQ(rig.reason(), "qirn-running");
    rig.host->game = false;
    EXPECT_EQ(rig.reason(), "scan-active");
    // The host reports one blocker at a time, so from here on the test shows how each blocker
    // becomes a reason. The order among scan, uploads, live match and quiet period is the host's
    // matter; the AppUpdateHost test at the end covers the real one.
    rig.host->set_blocker(Blocker{Blocker::Kind::UploadsActive, 0});
    EXPECT_EQ(rig.reason(), "uploads-active");
    rig.host->set_blocker(Blocker{Blocker::Kind::LiveMatchActive, 0});
    EXPECT_EQ(rig.reason(), "live-match-active");
    // The seconds left come from the host and must reach the reason unchanged.
    rig.host->set_blocker(Blocker{Blocker::Kind::QuietPeriod, 42});
    EXPECT_EQ(rig.manager->wait_reason(*rig.host, false), (R{R::QuietPeriod{42}}));
    rig.host->set_blocker(std::nullopt);
    EXPECT_EQ(rig.reason(), "ready-to-install");
}

TEST(UpdateWaitReason, StoredReasonChangesOnlyInAReadyStatusAndOnlyWhenDifferent) {
    Rig rig;
    // Not ready: nothing stored, nothing emitted.
    for (S s : {S{S::Downloading{"0.7.0"}}, S{S::Installing{"0.7.0"}}, S{S::Error{"x"}}}) {
        rig.manager->set_status(*rig.host, s);
        (void)rig.host->take_events();
        rig.manager->set_wait_reason(*rig.host, R{R::ScanActive{}});
        // The status is compared as a whole: a reason offered to a status that cannot carry one
        // must leave no trace in it.
        EXPECT_EQ(rig.manager->status(), s);
        EXPECT_TRUE(rig.host->take_events().empty());
    }
    rig.manager->set_status(*rig.host, S{S::Ready{"0.7.0", std::nullopt}});
    (void)rig.host->take_events();
    // Eight reasons, six events. The second ScanActive and the second Postponed{5} are equal to
    // the stored reason and stay silent, while Postponed 5 to 6 and QuietPeriod 10 to 9 keep their
    // kind but change their number, which counts as different.
    const R sequence[] = {R{R::ScanActive{}}, R{R::ScanActive{}},     R{R::Postponed{5}},   R{R::Postponed{5}},
                          R{R::Postponed{6}}, R{R::QuietPeriod{10}}, R{R::QuietPeriod{9}}, R{R::ReadyToInstall{}}};
    for (const R& r : sequence) rig.manager->set_wait_reason(*rig.host, r);
    EXPECT_EQ(rig.host->take_events(),
              (std::vector<std::string>{"ready 0.7.0 scan-active", "ready 0.7.0 postponed 5", "ready 0.7.0 postponed 6",
                                        "ready 0.7.0 quiet-period 10", "ready 0.7.0 quiet-period 9",
                                        "ready 0.7.0 ready-to-install"}));
}

TEST(UpdateWaitReason, InstallDueLooksOnlyAtStatusPostponementAndBackoff) {
    Rig rig;
    rig.make_ready();
    rig.host->game = true;  // ignored here
    EXPECT_TRUE(rig.manager->install_due());
    // A back-off that ends 1 ms from now holds; once the clock reaches that very millisecond it no
    // longer does. The end is exclusive, as it is for a postponement.
    rig.manager->set_install_retry_after_ms(rig.clock->now_ms() + 1);
    EXPECT_FALSE(rig.manager->install_due());
    rig.clock->advance(1ms);
    EXPECT_TRUE(rig.manager->install_due());
    (void)rig.manager->postpone(*rig.host, 0);
    EXPECT_FALSE(rig.manager->install_due());
    // The postponement above asked for 0 hours, which is raised to one hour, so this step lands
    // exactly on its end.
    rig.clock->advance(3'600'000ms);
    EXPECT_TRUE(rig.manager->install_due());
    // A failed install leaves the update held but the status `error`: not due.
    rig.updater->install_result = Failure{"disk full"};
    ASSERT_FALSE(rig.manager->install_pending(*rig.host).ok());
    EXPECT_TRUE(rig.manager->has_pending());
    EXPECT_FALSE(rig.manager->install_due());
}

TEST(UpdateWaitReason, StatusCommandComputesAFreshReasonWithoutStoringIt) {
    Rig rig;
    rig.make_ready();
    // Stores a reason that is about to become stale, so the computed and the stored one can be
    // told apart below.
    rig.manager->set_wait_reason(*rig.host, R{R::ReadyToInstall{}});
    (void)rig.host->take_events();
    rig.host->set_blocker(Blocker{Blocker::Kind::UploadsActive, 0});
    // The command answers with the reason of this moment (uploads), while status() still holds the
    // stored one and no event goes out. Storing it here would make a plain question change what
    // the windows were told.
    EXPECT_EQ(rig.manager->get_update_status(*rig.host), (S{S::Ready{"0.7.0", R{R::UploadsActive{}}}}));
    EXPECT_EQ(rig.manager->status(), (S{S::Ready{"0.7.0", R{R::ReadyToInstall{}}}}));
    EXPECT_TRUE(rig.host->take_events().empty());
    // Not ready: no game test.
    rig.manager->set_status(*rig.host, S{S::UpToDate{"0.6.1"}});
    // The count so far; it must not move when the status is asked for again, since a status
    // without a reason needs no look at the game.
    const int tests = rig.host->game_tests;
    EXPECT_EQ(rig.manager->get_update_status(*rig.host), (S{S::UpToDate{"0.6.1"}}));
    EXPECT_EQ(rig.host->game_tests, tests);
}

// ---------------------------------------------------------------------------------------------
// One run

TEST(UpdateRun, EventsForEachSituation) {
    struct Case {
        const char* name;
        std::optional<std::string> ready;  // a held update at the start
        std::optional<std::string> offer;  // nullopt: no update
        std::optional<std::string> check_error;
        std::optional<std::string> download_error;
        std::vector<std::string> events;
        std::string result;  // the status reached, or "fails: {text}"
    };
    // Two rules separate the rows. With nothing held, a run shows "checking" and each failure ends
    // as an error status. With an update held, "checking" is not shown, and a failed check or
    // download returns to the ready status of the held update, so the run itself succeeds. A ready
    // row ends in a ready event even when nothing changed.
    const Case cases[] = {
        {"no update", {}, {}, {}, {}, {"checking", "up-to-date 0.6.1"}, "up-to-date 0.6.1"},
        {"update downloaded", {}, "0.7.0", {}, {}, {"checking", "downloading 0.7.0", "ready 0.7.0 quiet-period 3"},
         "ready 0.7.0 quiet-period 3"},
        {"check fails", {}, {}, "offline", {}, {"checking", "error offline"}, "fails: offline"},
        {"download fails", {}, "0.7.0", {}, "bad sig", {"checking", "downloading 0.7.0", "error bad sig"},
         "fails: bad sig"},
        {"ready, no update", "0.7.0", {}, {}, {}, {"ready 0.7.0 quiet-period 3"}, "ready 0.7.0 quiet-period 3"},
        {"ready, same again", "0.7.0", "0.7.0", {}, {}, {"ready 0.7.0 quiet-period 3"}, "ready 0.7.0 quiet-period 3"},
        {"ready, newer", "0.7.0", "0.8.0", {}, {}, {"downloading 0.8.0", "ready 0.8.0 quiet-period 3"},
         "ready 0.8.0 quiet-period 3"},
        {"ready, check fails", "0.7.0", {}, "offline", {}, {"ready 0.7.0 quiet-period 3"}, "ready 0.7.0 quiet-period 3"},
        {"ready, newer fails", "0.7.0", "0.8.0", {}, "bad sig", {"downloading 0.8.0", "ready 0.7.0 quiet-period 3"},
         "ready 0.7.0 quiet-period 3"},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Gives each ready status a fixed reason, which is where "quiet-period 3" in the table
        // comes from.
        rig.host->set_blocker(Blocker{Blocker::Kind::QuietPeriod, 3});
        // The held update is set up before any failure is scripted, because it needs a check and a
        // download that succeed.
        if (c.ready) rig.make_ready(*c.ready);
        if (c.offer) {
            rig.updater->offer(*c.offer);
        } else {
            // make_ready() leaves its version on offer, so a row without an offer has to clear it.
            rig.updater->check_result = std::optional<desktop::UpdateRelease>{};
        }
        // Replaces whatever was offered: a check that fails has no release to report.
        if (c.check_error) rig.updater->check_result = Failure{*c.check_error};
        if (c.download_error) rig.updater->download_result = Failure{*c.download_error};
        // Forgets the download made by make_ready(), so the count below is of this run alone.
        rig.updater->downloads.clear();
        auto run = rig.manager->check_and_download(*rig.host);
        EXPECT_EQ(rig.host->take_events(), c.events) << c.name;
        // Any name but the postponement's takes brief() to its status branch, so the returned
        // status is compared in the same form as the events.
        const std::string result = run.ok() ? brief("update-status", model::to_json(run.value())) : "fails: " + run.error();
        EXPECT_EQ(result, c.result) << c.name;
        // The returned and the stored result must agree: a failed run leaves an error status with
        // the same text as its failure.
        EXPECT_EQ(rig.manager->status(), run.ok() ? run.value() : S{S::Error{run.error()}}) << c.name;
        // A download is expected when a version is offered that is not the held one. An empty
        // `ready` differs from any offer, so "0.7.0" with nothing held gives one download and
        // "0.7.0" with 0.7.0 held gives none. A failed download counts as one.
        const bool downloads = c.offer && c.offer != c.ready;
        EXPECT_EQ(rig.updater->downloads.size(), downloads ? 1u : 0u) << c.name;
        EXPECT_FALSE(rig.manager->check_in_progress()) << c.name;
    }
}

TEST(UpdateRun, KeepsTheHeldUpdateUntilANewOneVerifiesAndEndsTheBackoff) {
    Rig rig;
    rig.make_ready("0.7.0");
    // Thirty minutes of back-off, as after a failed install of 0.7.0. It concerns the old release,
    // so a newly verified one must end it.
    rig.manager->set_install_retry_after_ms(rig.clock->now_ms() + 1'800'000);
    (void)rig.manager->postpone(*rig.host, 2);
    // Kept for comparison: the postponement is the user's wish about updates in general and must
    // outlive the change of version.
    const std::uint64_t postponed = rig.manager->postponed_until_ms();
    rig.updater->offer("0.8.0");
    rig.updater->download_result = std::string("new bytes");
    ASSERT_TRUE(rig.manager->check_and_download(*rig.host).ok());
    EXPECT_EQ(rig.manager->install_retry_after_ms(), 0u);
    EXPECT_EQ(rig.manager->postponed_until_ms(), postponed);
    rig.host->set_blocker(std::nullopt);
    // Succeeds although the postponement still runs: install_pending() is the direct command and
    // does not wait for the times that install_due() looks at.
    ASSERT_TRUE(rig.manager->install_pending(*rig.host).ok());
    // Version and bytes both come from the second download; nothing of the held 0.7.0 may be mixed
    // in.
    EXPECT_EQ(rig.updater->installs, (std::vector<std::string>{"0.8.0:new bytes"}));
}

TEST(UpdateRun, ReadyWithoutAHeldUpdateFallsBackToUpToDate) {
    Rig rig;
    rig.make_ready("0.7.0");
    ASSERT_TRUE(rig.manager->install_pending(*rig.host).ok());  // the install took it
    // Makes a state in which the status claims a ready update but none is held. The next run must
    // go by the held update, not by the status, or it would report ready for something that cannot
    // be installed.
    rig.manager->set_status(*rig.host, S{S::Ready{"0.7.0", std::nullopt}});
    rig.updater->check_result = std::optional<desktop::UpdateRelease>{};
    EXPECT_EQ(rig.manager->check_and_download(*rig.host).value(), (S{S::UpToDate{"0.6.1"}}));
}

TEST(UpdateRun, BuildFailureAndAnUninstallableReleaseAreErrorsWithoutDownload) {
    Rig rig;
    // Replaces the result before the first check, so the manager gets this failure instead of an
    // updater. Its text becomes the status unchanged.
    rig.build_result = Failure{"Updater does not have any endpoints set."};
    auto run = rig.manager->check_and_download(*rig.host);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(rig.manager->status(), (S{S::Error{"Updater does not have any endpoints set."}}));

    Rig system_wide;
    system_wide.updater->offer("0.7.0");
    // The release is found, but this updater says it cannot be installed here. That must be
    // noticed before the download: the events go from "checking" straight to the error, with no
    // "downloading" between them.
    system_wide.updater->blocked = "Updates cannot be installed here";
    auto blocked = system_wide.manager->check_and_download(*system_wide.host);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(system_wide.host->take_events(),
              (std::vector<std::string>{"checking", "error Updates cannot be installed here"}));
    EXPECT_TRUE(system_wide.updater->downloads.empty());
}

TEST(UpdateRun, ASecondRunDuringTheFirstGetsItsStatusAtOnceAndAsksNothing) {
    Rig rig;
    // Holds the first run inside its check, so the second one surely arrives while it is under
    // way.
    rig.updater->hold_check = true;
    std::thread first([&] { (void)rig.manager->check_and_download(*rig.host); });
    // Without this wait the main thread could start its run first and be the one that is held.
    rig.updater->wait_for_checks(1);
    // Must return without waiting for the first run: the check is released only further down, so a
    // second run that waited would hang the test.
    EXPECT_EQ(rig.manager->check_and_download(*rig.host).value(), (S{S::Checking{}}));
    auto command = rig.manager->check_for_updates(*rig.host);
    ASSERT_TRUE(command.ok());
    // The command wraps the status in "phase" beside the running version, and during another run
    // it answers in the same way as the plain call.
    EXPECT_EQ(model::to_json(command.value()), json::parse(R"({"current_version":"0.6.1","phase":{"status":"checking"}})"));
    // The release has to come before the join, because the first thread is still waiting inside
    // the fake's check.
    rig.updater->release_check();
    first.join();
    // One check and one pair of events for three calls. The counter can be read without the lock
    // since the other thread has ended.
    EXPECT_EQ(rig.updater->checks, 1);
    EXPECT_EQ(rig.host->take_events(), (std::vector<std::string>{"checking", "up-to-date 0.6.1"}));
}

TEST(UpdateRun, TheInProgressFlagIsClearedEvenWhenTheUpdaterThrows) {
    Rig rig;
    rig.updater->throw_on_check = true;
    auto run = rig.manager->check_for_updates(*rig.host);
    ASSERT_FALSE(run.ok());
    // The exception does not leave the manager; its text becomes the failure of the run.
    EXPECT_EQ(run.error(), "feed exploded");
    EXPECT_FALSE(rig.manager->check_in_progress());
    rig.updater->throw_on_check = false;
    // The second run is the real proof: had the flag stayed set, this call would have returned at
    // once as if another run were going, and `checks` would have stayed at 1.
    EXPECT_TRUE(rig.manager->check_and_download(*rig.host).ok());
    EXPECT_EQ(rig.updater->checks, 2);
}

// ---------------------------------------------------------------------------------------------
// Install and postponement

TEST(UpdateInstall, NothingPendingClearsPostponementAndBackoffOnly) {
    Rig rig;
    (void)rig.manager->postpone(*rig.host, std::nullopt);
    // Any value but 0 will do; the test only looks for its return to 0.
    rig.manager->set_install_retry_after_ms(99);
    (void)rig.host->take_events();
    auto r = rig.manager->install_pending(*rig.host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No downloaded update is waiting to be installed");
    EXPECT_EQ(rig.manager->postponed_until_ms(), 0u);
    EXPECT_EQ(rig.manager->install_retry_after_ms(), 0u);
    // Nothing was checked in this Rig, so the status is still the initial one, and the refused
    // command must neither change it nor send an event.
    EXPECT_EQ(rig.manager->status(), (S{S::Idle{}}));
    EXPECT_TRUE(rig.host->take_events().empty());
}

TEST(UpdateInstall, SuccessNotifiesInstallsAndRestarts) {
    for (bool notifications : {true, false}) {
        Rig rig;
        rig.make_ready();
        rig.host->notifications = notifications;
        ASSERT_TRUE(rig.manager->install_pending(*rig.host).ok());
        // The last event is "installing": after a successful install the program restarts, so no
        // further status follows.
        EXPECT_EQ(rig.host->take_events(), (std::vector<std::string>{"installing 0.7.0"}));
        EXPECT_EQ(rig.updater->installs, (std::vector<std::string>{"0.7.0:bytes"}));
        EXPECT_EQ(rig.host->restarts, 1);
        EXPECT_EQ(rig.host->notices.size(), notifications ? 1u : 0u);
        if (notifications) {
            EXPECT_EQ(rig.host->notices[0], (std::pair<std::string, std::string>{
                                                 "Tarvix Replay Uploader",
                                                 "Updating to v0.7.0. The uploader will restart automatically."}));
        }
        // The update was handed over to the install, so the idle installer cannot find it a second
        // time.
        EXPECT_FALSE(rig.manager->has_pending());
    }
}

TEST(UpdateInstall, ADryRunDownloadsButNeverReplacesTheExecutable) {
    // The tray's check and the command still download in a dry run; "Install & restart now" must
    // leave the installed program, the status and the postponement as they were.
    Rig rig;
    rig.host->dry = true;
    // The download must work in a dry run as it does otherwise; only the install is held back.
    rig.make_ready();
    const std::uint64_t until = rig.manager->postpone(*rig.host, std::nullopt);
    (void)rig.host->take_events();
    auto r = rig.manager->install_pending(*rig.host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Updates are not installed in a dry run");
    EXPECT_TRUE(rig.updater->installs.empty());
    EXPECT_EQ(rig.host->restarts, 0);
    EXPECT_TRUE(rig.manager->has_pending());
    // Elsewhere install_pending() ends the postponement. Here the dry run has to be noticed before
    // that happens, or a refused command would still have changed the user's choice.
    EXPECT_EQ(rig.manager->postponed_until_ms(), until);
    EXPECT_TRUE(rig.host->take_events().empty());
    // The postponement is still running, but the dry run is the earlier reason and hides it.
    EXPECT_EQ(rig.reason(), "dry-run");
}

// What the tray's check and the log say of a download: only outside a dry run may they promise an
// install; a dry run says the download is not installed.
TEST(UpdateInstall, ADryRunNeverPromisesAnInstallOfItsDownload) {
    struct Case {
        bool dry;
        std::string notice;
        std::string log;
    };
    // The 5 bytes in the log lines are the length of the fake's download, the text "bytes".
    const Case cases[] = {
        {false, "Update v0.7.0 is downloaded and will install automatically when the uploader is idle.",
         "Downloaded update v0.7.0 (5 bytes); will install when idle"},
        {true, "Update v0.7.0 is downloaded. It is not installed in a dry run.",
         "Downloaded update v0.7.0 (5 bytes); not installed in a dry run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dry ? "dry run" : "installed copy");
        // Created before the Rig so that it is already capturing when the manager writes its first
        // line.
        test_support::LogCapture log;
        Rig rig;
        rig.host->dry = c.dry;
        rig.updater->offer("0.7.0");
        desktop::tray_check_for_updates(*rig.manager, *rig.host);
        ASSERT_EQ(rig.host->notices.size(), 1u);
        EXPECT_EQ(rig.host->notices[0].second, c.notice);
        const auto lines = log.messages("tarvix_uploader_lib::updater");
        // Looks for the line among the others of that target, since the run may log more than this
        // one.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << log.text();
    }
}

TEST(UpdateInstall, FailurePutsTheUpdateBackAndAFailedRestartSaysSo) {
    Rig rig;
    rig.make_ready();
    rig.updater->install_result = Failure{"disk full"};
    auto r = rig.manager->install_pending(*rig.host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "disk full");
    EXPECT_EQ(rig.host->take_events(), (std::vector<std::string>{"installing 0.7.0", "error disk full"}));
    EXPECT_TRUE(rig.manager->has_pending());
    EXPECT_EQ(rig.host->restarts, 0);

    // The second try needs no new download: the failed install put the update back, and that same
    // one is installed now.
    rig.updater->install_result = Done{};
    rig.host->restart_result = Failure{"No such file or directory"};
    auto restarted = rig.manager->install_pending(*rig.host);
    // The release is in place, yet the call fails, because the user still has to act. The text
    // therefore says both that it was installed and what remains to be done.
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(),
              "Update v0.7.0 was installed but the uploader could not restart: No such file or directory. Restart it "
              "to finish.");
    EXPECT_FALSE(rig.manager->has_pending());  // it is in place; nothing to install again
}

TEST(UpdateInstall, ARefusedReleaseIsDroppedRememberedAndNotFetchedAgain) {
    Rig rig;
    rig.make_ready("0.7.0");
    // The verdict, not the text, is what makes this failure final. The same text without a verdict
    // would keep the update for another try.
    rig.updater->install_result = desktop::InstallResult(Failure{"Update v0.7.0 does not run on this system"},
                                                         desktop::ReleaseVerdict::Refused);
    auto r = rig.manager->install_pending(*rig.host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Update v0.7.0 does not run on this system");
    EXPECT_EQ(rig.host->take_events(),
              (std::vector<std::string>{"installing 0.7.0", "error Update v0.7.0 does not run on this system"}));
    EXPECT_FALSE(rig.manager->has_pending());  // the idle installer has nothing to try again
    EXPECT_EQ(rig.host->refused, "0.7.0");

    // The feed goes on offering it: checked, never downloaded again.
    rig.updater->downloads.clear();
    // Runs twice because the first run already leaves an error status; the second shows that the
    // remembered version, not the status, is what stops the download.
    for (int run = 0; run < 2; ++run) {
        auto again = rig.manager->check_and_download(*rig.host);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(),
                  "Update v0.7.0 does not run on this system, so it is not downloaded again; waiting for a newer "
                  "release.");
    }
    // One check from make_ready() and two from the loop: the feed is still asked each time, or a
    // newer release would go unnoticed.
    EXPECT_EQ(rig.updater->checks, 3);
    EXPECT_TRUE(rig.updater->downloads.empty());

    // Only that version: a newer one is fetched and installed as usual.
    rig.updater->offer("0.7.1");
    rig.updater->install_result = Done{};
    ASSERT_TRUE(rig.manager->check_and_download(*rig.host).ok());
    // The refused version is compared for equality, so 0.7.1 passes although 0.7.0 is still
    // remembered.
    EXPECT_EQ(rig.updater->downloads, (std::vector<std::string>{"0.7.1"}));
    ASSERT_TRUE(rig.manager->install_pending(*rig.host).ok());
    EXPECT_EQ(rig.host->restarts, 1);

    // Any other failure keeps the update for a later try and remembers nothing.
    Rig other;
    other.make_ready("0.7.0");
    other.updater->install_result = Failure{"disk full"};
    ASSERT_FALSE(other.manager->install_pending(*other.host).ok());
    EXPECT_TRUE(other.manager->has_pending());
    EXPECT_EQ(other.host->refused, std::nullopt);
}

/// An install whose staged release did not answer "--version" in time.
desktop::InstallResult timed_out(const std::string& version) {
    return desktop::InstallResult(Failure{"Update v" + version + " did not answer within 10 s"},
                                  desktop::ReleaseVerdict::TimedOut);
}

TEST(UpdateInstall, AReleaseThatNeverAnswersIsKeptAfterTwoTimeOutsAndRefusedAtTheThird) {
    Rig rig;
    rig.make_ready("0.7.0");
    // Each round makes one timed-out try and one that fails for another reason. The count after
    // the second of them must still be `tries`: 1, 1, then 2, 2.
    for (unsigned tries = 1; tries <= 2; ++tries) {
        rig.updater->install_result = timed_out("0.7.0");
        auto r = rig.manager->install_pending(*rig.host);
        ASSERT_FALSE(r.ok());
        // Up to the second time-out the user sees the install's own text; only the third replaces
        // it with the refusal.
        EXPECT_EQ(r.error(), "Update v0.7.0 did not answer within 10 s");
        EXPECT_TRUE(rig.manager->has_pending()) << tries;  // for a later try
        EXPECT_EQ(rig.host->refused, std::nullopt) << tries;
        EXPECT_EQ(rig.host->timeouts, (std::pair<std::string, unsigned>{"0.7.0", tries}));
        // A failure that says nothing of the release counts nothing.
        rig.updater->install_result = Failure{"disk full"};
        ASSERT_FALSE(rig.manager->install_pending(*rig.host).ok());
        EXPECT_EQ(rig.host->timeouts, (std::pair<std::string, unsigned>{"0.7.0", tries}));
    }
    (void)rig.host->take_events();

    // The count stands at 2, so this time-out makes it 3 and turns a failure that can be tried
    // again into a refusal.
    rig.updater->install_result = timed_out("0.7.0");
    auto third = rig.manager->install_pending(*rig.host);
    ASSERT_FALSE(third.ok());
    const std::string refusal =
        "Update v0.7.0 did not answer when tried before installing it, 3 times. It was not installed and will not be "
        "downloaded again.";
    EXPECT_EQ(third.error(), refusal);
    EXPECT_EQ(rig.host->take_events(), (std::vector<std::string>{"installing 0.7.0", "error " + refusal}));
    EXPECT_FALSE(rig.manager->has_pending());
    // Stored in the same place as a release refused for a wrong answer, so check_and_download()
    // needs no rule of its own for time-outs.
    EXPECT_EQ(rig.host->refused, "0.7.0");

    // Refused as a wrong answer is: the feed's next offer of it is not downloaded.
    rig.updater->downloads.clear();
    EXPECT_FALSE(rig.manager->check_and_download(*rig.host).ok());
    EXPECT_TRUE(rig.updater->downloads.empty());
}

TEST(UpdateInstall, UpdatingToIsAnnouncedOncePerVersion) {
    const std::string seven = "Updating to v0.7.0. The uploader will restart automatically.";
    const std::string eight = "Updating to v0.8.0. The uploader will restart automatically.";
    // The notices that announce a version (what follows a try is another test's).
    auto bodies = [](const FakeHost& host) {
        std::vector<std::string> out;
        for (const auto& notice : host.notices) {
            if (notice.second.starts_with("Updating to ")) out.push_back(notice.second);
        }
        return out;
    };
    Rig rig;
    rig.make_ready("0.7.0");
    // Retries of one version, as the idle installer makes them every 30 minutes: one notice.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Tries 0 and 2 fail for the disk and try 1 times out, so the single notice holds across
        // both kinds of failure. Only one of the three counts as a time-out.
        rig.updater->install_result = attempt == 1 ? timed_out("0.7.0") : desktop::InstallResult(Failure{"disk full"});
        ASSERT_FALSE(rig.manager->install_pending(*rig.host).ok());
        // The status still shows every try.
        EXPECT_EQ(rig.host->take_events().front(), "installing 0.7.0");
    }
    EXPECT_EQ(bodies(*rig.host), (std::vector<std::string>{seven}));

    // A newer version is news again, once.
    rig.updater->offer("0.8.0");
    // 0.8.0 takes the place of the held 0.7.0, whose failed tries left it waiting.
    ASSERT_TRUE(rig.manager->check_and_download(*rig.host).ok());
    rig.updater->install_result = timed_out("0.8.0");
    ASSERT_FALSE(rig.manager->install_pending(*rig.host).ok());
    // The second time-out of 0.8.0: the host now holds {"0.8.0", 2}, which the restarted Rig below
    // starts from.
    ASSERT_FALSE(rig.manager->install_pending(*rig.host).ok());
    EXPECT_EQ(bodies(*rig.host), (std::vector<std::string>{seven, eight}));

    // After a restart the new run downloads 0.8.0 again; its tries that timed out are kept, so the
    // user heard of it already.
    Rig restarted;
    // A new manager with the old host stands for a restart: what the manager kept in memory is
    // gone, what the host remembers stays. Without the kept count the new manager would announce
    // 0.8.0 again.
    restarted.host = rig.host;
    restarted.make_ready("0.8.0");
    restarted.updater->install_result = timed_out("0.8.0");
    auto last = restarted.manager->install_pending(*restarted.host);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(bodies(*rig.host), (std::vector<std::string>{seven, eight}));
    // The third time-out of 0.8.0, two before the restart and one after it, so the limit holds
    // across runs.
    EXPECT_EQ(rig.host->refused, "0.8.0");
}

// After "Updating to v…" the user hears how a try that did not restart the uploader ended, by a
// notice with the status's text, and never twice the same way for one version: its first time-out
// (tried again later), its first other failure (tried again later), a restart that failed after the
// release was put in place, and its refusal. Nothing follows without notifications.
TEST(UpdateInstall, ATryThatFailsAfterTheAnnouncementIsToldOnceEachWay) {
    const auto announced = [](const std::string& version) {
        return "Updating to v" + version + ". The uploader will restart automatically.";
    };
    const std::string first_time_out = "Update v0.7.0 did not answer within 10 s";
    const std::string refusal =
        "Update v0.7.0 did not answer when tried before installing it, 3 times. It was not installed and will not be "
        "downloaded again.";
    const std::string wrong_answer = "Update v0.7.0 calls itself version 0.6.0 when started. It was not installed.";
    const std::string not_restarted =
        "Update v0.7.0 was installed but the uploader could not restart: Permission denied. Restart it to finish.";
    // One try: the version to install, what the install gives, and what the restart gives. The
    // restart's result matters only when the install succeeded.
    struct Try {
        std::string version;
        desktop::InstallResult installed;
        Result<Done> restarted = Done{};
    };
    const auto full = [](const std::string& version) {
        return Try{version, desktop::InstallResult(Failure{"disk full"})};
    };
    const Try refused{"0.7.0", desktop::InstallResult(Failure{wrong_answer}, desktop::ReleaseVerdict::Refused)};
    const Try restart_fails{"0.7.0", Done{}, Failure{"Permission denied"}};
    struct Case {
        const char* name;
        std::vector<Try> tries;
        std::vector<std::string> notices;
        std::optional<std::string> refused = std::nullopt;
    };
    // In the first row the notices come from tries 1, 2 and 5: the second full disk and the second
    // time-out repeat what was told, and the third time-out is the refusal. In the third row the
    // release is downloaded again after the failed restart, yet its notice is not repeated. In the
    // last row the new version makes the same failure news again.
    const Case cases[] = {
        {"full disks and time-outs until refused",
         {full("0.7.0"), {"0.7.0", timed_out("0.7.0")}, full("0.7.0"), {"0.7.0", timed_out("0.7.0")},
          {"0.7.0", timed_out("0.7.0")}},
         {announced("0.7.0"), "disk full", first_time_out, refusal},
         "0.7.0"},
        {"refused at its first try", {refused}, {announced("0.7.0"), wrong_answer}, "0.7.0"},
        {"installed but not restarted, downloaded and installed again",
         {full("0.7.0"), restart_fails, restart_fails},
         {announced("0.7.0"), "disk full", not_restarted}},
        {"a full disk for each of two versions",
         {full("0.7.0"), full("0.7.0"), full("0.8.0"), full("0.8.0")},
         {announced("0.7.0"), "disk full", announced("0.8.0"), "disk full"}},
    };
    // Here all notices count, since the test is about what follows the announcement as well.
    auto bodies = [](const FakeHost& host) {
        std::vector<std::string> out;
        for (const auto& notice : host.notices) out.push_back(notice.second);
        return out;
    };
    for (const bool notifications : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (notifications ? ", notifications on" : ", notifications off"));
            Rig rig;
            rig.host->notifications = notifications;
            std::string pending;  // the version downloaded and waiting
            for (const Try& t : c.tries) {
                // A try that put its release in place or refused it leaves nothing waiting: the
                // next check downloads it again.
                if (!rig.manager->has_pending() || pending != t.version) {
                    rig.make_ready(t.version);
                    pending = t.version;
                }
                rig.updater->install_result = t.installed;
                rig.host->restart_result = t.restarted;
                auto r = rig.manager->install_pending(*rig.host);
                ASSERT_FALSE(r.ok());
                // The status reports each failure, also the ones for which no second notice is
                // shown.
                EXPECT_EQ(rig.host->take_events().back(), "error " + r.error());  // the status says it each time
            }
            // Checked with notifications off too: silence must not change what is remembered.
            EXPECT_EQ(rig.host->refused, c.refused);
            EXPECT_EQ(bodies(*rig.host), notifications ? c.notices : std::vector<std::string>{});
        }
    }
}

TEST(UpdatePostpone, LengthsAndEvents) {
    // No number means 24 hours, 86'400'000 ms. Otherwise the hours are kept between 1 and 168: 0
    // becomes one hour, 3'600'000 ms, and 200 becomes a week, 604'800'000 ms.
    const std::pair<std::optional<std::uint32_t>, std::uint64_t> lengths[] = {
        {std::nullopt, 86'400'000}, {0, 3'600'000}, {1, 3'600'000}, {168, 604'800'000}, {200, 604'800'000}};
    for (const auto& [hours, length] : lengths) {
        Rig rig;
        EXPECT_EQ(rig.manager->postpone(*rig.host, hours), rig.clock->now_ms() + length);
        // Not ready: only the postponement event.
        EXPECT_EQ(rig.host->take_events(), (std::vector<std::string>{"postponed-until " + std::to_string(
                                                                         rig.clock->now_ms() + length)}));
    }
    Rig rig;
    rig.make_ready();
    // In a ready status each postponement sends two events: the new end, then the status with the
    // end as its reason. The second call replaces the first end rather than adding to it, since
    // both lengths count from the same unmoved clock.
    const std::uint64_t end = rig.manager->postpone(*rig.host, 2);
    const std::uint64_t later = rig.manager->postpone(*rig.host, 3);
    EXPECT_EQ(rig.host->take_events(),
              (std::vector<std::string>{"postponed-until " + std::to_string(end),
                                        "ready 0.7.0 postponed " + std::to_string(end),
                                        "postponed-until " + std::to_string(later),
                                        "ready 0.7.0 postponed " + std::to_string(later)}));
    // The command installs at once and ends the postponement.
    ASSERT_TRUE(rig.manager->install_pending(*rig.host).ok());
    EXPECT_EQ(rig.manager->postponed_until_ms(), 0u);
}

TEST(TrayUpdateCheck, NotifiesOnlyWhenTheUserHasNotificationsOn) {
    for (bool on : {true, false}) {
        Rig rig;
        rig.host->notifications = on;
        // A failed check is used because it is the quickest way to a message for the user; the
        // status would show the error in either case.
        rig.updater->check_result = Failure{"offline"};
        desktop::tray_check_for_updates(*rig.manager, *rig.host);
        EXPECT_EQ(rig.host->notices.size(), on ? 1u : 0u);
        if (on) {
            EXPECT_EQ(rig.host->notices[0].second, "Could not check for updates: offline");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Background loops on a held clock

/// Moves the held clock by `d` and waits until the loop sleeps again.
void step(runtime::ManualClock& clock, std::chrono::milliseconds d) {
    // The wait is what makes the expectations after a step reliable: when the loop sleeps again,
    // the work of that pass is done. Use it only while the loop will sleep once more; where the
    // task ends instead, advance the clock and join.
    clock.advance(d);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
}

TEST(UpdateTasks, CheckLoopWaitsFiveSecondsThenEvery1800AfterARun) {
    Rig rig;
    // With the clock held, time moves only where the test moves it, so the loop cannot run ahead
    // of the expectations.
    rig.clock->set_auto_advance(false);
    // Declared after the Rig, so it is stopped and joined before the manager, host and clock it
    // refers to are destroyed.
    std::jthread loop([&](std::stop_token stop) { desktop::update_check_loop(*rig.manager, *rig.host, *rig.clock, stop); });
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    EXPECT_EQ(rig.updater->checks, 0);
    step(*rig.clock, 5s);
    EXPECT_EQ(rig.updater->checks, 1);
    step(*rig.clock, 1800s);
    EXPECT_EQ(rig.updater->checks, 2);
    // The third sleep is the one the loop is in now. Both pauses of 1800 s are counted from the
    // end of a run; the first wait is the 5 s after the start.
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::milliseconds>{5s, 1800s, 1800s}));
    // The clock is not moved again, so the join at the end of the test depends on the sleep ending
    // at a stop request.
    loop.request_stop();
}

TEST(UpdateTasks, IdleInstallerPublishesReasonsBacksOffAfterAFailureThenInstalls) {
    test_support::TempDir logs;
    // Set before the logger is installed, so that the info lines counted at the end are written
    // whatever level the surroundings ask for.
    test_support::ScopedEnv level("TARVIX_LOG_LEVEL", "info");
    logging::install_logger();
    logging::init_logging(logs.path());

    Rig rig;
    rig.host->set_blocker(Blocker{Blocker::Kind::QuietPeriod, 300});
    // Stores quiet-period 300 with the ready status; the first pass of the loop finds the same
    // reason and has nothing to publish.
    rig.make_ready();
    rig.clock->set_auto_advance(false);
    std::jthread loop([&](std::stop_token stop) { desktop::idle_install_loop(*rig.manager, *rig.host, *rig.clock, stop); });
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

    step(*rig.clock, 60s);  // same reason as stored: no event
    rig.host->set_blocker(Blocker{Blocker::Kind::QuietPeriod, 240});
    step(*rig.clock, 60s);
    rig.host->set_blocker(Blocker{Blocker::Kind::QuietPeriod, 180});
    step(*rig.clock, 60s);
    // One event for each change of the seconds, 300 to 240 to 180, and none for the first pass.
    EXPECT_EQ(rig.host->take_events(),
              (std::vector<std::string>{"ready 0.7.0 quiet-period 240", "ready 0.7.0 quiet-period 180"}));

    rig.host->set_blocker(std::nullopt);
    rig.updater->install_result = Failure{"disk full"};
    // No blocker is left, so this pass tries the install. The failure and the back-off both happen
    // before the loop sleeps again.
    step(*rig.clock, 60s);
    EXPECT_EQ(rig.updater->installs.size(), 1u);
    // Thirty minutes, 1'800'000 ms, counted from the pass that failed.
    EXPECT_EQ(rig.manager->install_retry_after_ms(), rig.clock->now_ms() + 1'800'000);
    EXPECT_EQ(rig.manager->status(), (S{S::Error{"disk full"}}));

    rig.updater->install_result = Done{};
    // The install would succeed from now on, so only the back-off keeps it away: 29 steps make
    // 1740 s of the 1800 s. The next step reaches the end exactly, and the end no longer holds.
    for (int i = 0; i < 29; ++i) step(*rig.clock, 60s);
    EXPECT_EQ(rig.updater->installs.size(), 1u);  // still backing off
    step(*rig.clock, 60s);
    EXPECT_EQ(rig.updater->installs.size(), 2u);  // the status still said error; the held update counts
    EXPECT_EQ(rig.host->restarts, 1);
    loop.request_stop();
    // Moves the clock without step(), as the loop is leaving and will not sleep again.
    rig.clock->advance(60s);
    // Joined before the log is read, so that no line can still be on its way.
    loop.join();

    const std::string log = test_support::read_file(logs.path() / "logs" / "tarvix-uploader.log");
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (std::size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
        return n;
    };
    // The reason was quiet-period with 300, 240 and 180 seconds, yet there is one line: the log
    // follows the kind of reason, unlike the events, which follow its number too.
    EXPECT_EQ(count("Pending update waiting for idle (quiet-period)"), 1u);
    EXPECT_EQ(count("Pending update waiting for idle (ready-to-install)"), 1u);
    EXPECT_EQ(count("Idle update install failed (backing off 30 min): disk full"), 1u);
}

/// Sets a file's modification time.
void touch(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits the nanoseconds into whole seconds and the rest: 1'500'000'000 becomes 1 s and
    // 500'000'000 ns. The two entries are the access and the modification time; both get the same
    // value.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // Does not follow a symbolic link, so for a link the time of the link itself is set, not that
    // of its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(UpdateTasks, CleanupRunsAfter15sAndOnceMore30sLaterForAYoungFolder) {
    Rig rig;
    test_support::TempDir folder;
    const auto leftover = folder.path() / "Tarvix Replay Uploader-0.7.0-updater-Ab12_x";
    test_support::write_file(leftover / "tarvix-uploader.bin", "12345");
    rig.clock->set_auto_advance(false);
    const auto start = rig.clock->now();
    // Times are set by hand because writing the file stamped it with the system's clock, while the
    // age is measured on the manual one. Set to 13 s after the start, the entries are 2 s old at
    // the first pass, at 15 s, and 32 s old at the second.
    touch(leftover / "tarvix-uploader.bin", start + 15s - 2s);  // 2 s old at the first pass
    // The folder needs its own time: creating the file inside it gave it the system's time as
    // well.
    touch(leftover, start + 15s - 2s);

    runtime::Runtime rt(rig.clock);
    std::jthread task([&](std::stop_token stop) {
        desktop::update_temp_cleanup_task(*rig.manager, rt, {{folder.path()}, "Tarvix Replay Uploader"}, stop);
    });
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    step(*rig.clock, 15s);  // first pass: too young, so a second pass is due
    EXPECT_TRUE(std::filesystem::exists(leftover));
    // Not step(): the task ends after its second pass, so there is no further sleep to wait for.
    // The join takes its place.
    rig.clock->advance(30s);
    task.join();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::milliseconds>{15s, 30s}));
}

TEST(UpdateTasks, CleanupKeepsAwayWhileAnInstallIsUnderWay) {
    Rig rig;
    test_support::TempDir folder;
    const auto leftover = folder.path() / "Tarvix Replay Uploader-0.7.0-updater-abc";
    test_support::write_file(leftover / "x.sig", "s");
    // An hour old, which is well past the age at which the test above sees a leftover removed.
    // Only the installing status can be what keeps it.
    touch(leftover / "x.sig", rig.clock->now() - 1h);
    touch(leftover, rig.clock->now() - 1h);
    rig.manager->set_status(*rig.host, S{S::Installing{"0.7.0"}});
    runtime::Runtime rt(rig.clock);
    // Called directly on this thread: the clock is not held here, so its sleeps pass without
    // another thread moving it. The empty stop token never asks for a stop.
    desktop::update_temp_cleanup_task(*rig.manager, rt, {{folder.path()}, "Tarvix Replay Uploader"}, {});
    EXPECT_TRUE(std::filesystem::exists(leftover / "x.sig"));
    // A single sleep: during an install the task gives up after its first wait and does not plan
    // the second pass.
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::milliseconds>{15s}));
}

// ---------------------------------------------------------------------------------------------
// Over the real shared state

TEST(AppUpdateHost, IdleTestOfTheSharedStateGivesTheReasons) {
    state_test::StateRig state;
    auto app = std::make_shared<state_test::FakeApp>(state.app);
    runtime::Runtime rt(state.clock);
    std::atomic<int> game_mode{0};  // 0 not running, 1 running, 2 the test throws
    desktop::AppUpdateHost host(
        app, rt,
        [&] {
            // The exception has to be caught by host.game_running(), since nothing in `reason`
            // below catches it.
            if (game_mode == 2) throw std::runtime_error("no /proc");
            return game_mode == 1;
        },
        [] { return Result<Done>(Done{}); });
    // The builder is a dummy: this test asks for reasons and sets a status, neither of which needs
    // an updater.
    desktop::UpdateManager manager(state.clock, [] { return Result<std::shared_ptr<desktop::Updater>>(Failure{"x"}); });
    auto reason = [&] { return manager.wait_reason(host, host.game_running()); };

    game_mode = 1;
    EXPECT_EQ(reason(), (R{R::GameRunning{}}));
    game_mode = 2;  // a failed test counts as not running
    {
        // The activity lasts as long as `busy`, so the scope ends it before the next reason is
        // tested.
        auto busy = state.app->begin_activity();
        EXPECT_EQ(reason(), (R{R::ScanActive{}}));
    }
    game_mode = 0;
    // Uploads are reported ahead of the quiet period that the activity just ended would otherwise
    // leave behind.
    state.link->queued = 1;
    EXPECT_EQ(reason(), (R{R::UploadsActive{}}));
    state.link->queued = 0;
    state.app->mark_live_match();
    EXPECT_EQ(reason(), (R{R::LiveMatchActive{}}));
    state.clock->advance(2'100'000ms);
    EXPECT_EQ(reason(), (R{R::ReadyToInstall{}}));  // 35 minutes on, the quiet period has passed too
    state.app->activity().stamp();
    // Half a second of the 300 s remains and is shown as 1: the rest is rounded up, so the reason
    // never says 0 seconds while it still holds.
    state.clock->advance(299'500ms);
    EXPECT_EQ(reason(), (R{R::QuietPeriod{1}}));
    // Exactly 300 s after the stamp the quiet period is over.
    state.clock->advance(500ms);
    EXPECT_EQ(reason(), (R{R::ReadyToInstall{}}));

    manager.set_status(host, S{S::Idle{}});
    // A status set through the manager leaves the real host as one application event with this
    // name.
    EXPECT_EQ(app->emitted_names(), (std::vector<std::string>{"update-status"}));
}

TEST(AppUpdateHost, TheRefusedReleaseIsKeptInTheSettingsFileBesideTheOtherKeys) {
    test_support::TempDir data;
    // Starts with keys the updater has nothing to do with, so that a write which replaced the file
    // instead of changing one key would be noticed.
    test_support::write_file(data.path() / "settings.json", R"({"replay_root":"/x","window_bounds":{"x":1}})");
    state_test::StateRig state;
    runtime::Runtime rt(state.clock);
    // Each call builds a new host over the given app, so the same construction serves the first
    // run and the one after it.
    auto host_over = [&](const std::shared_ptr<state_test::FakeApp>& app) {
        return std::make_shared<desktop::AppUpdateHost>(app, rt, std::function<bool()>{},
                                                        [] { return Result<Done>(Done{}); });
    };
    auto app = std::make_shared<state_test::FakeApp>(state.app);
    app->store_opener = tarvix_uploader_lib::settings::settings_store_opener(data.path());
    auto host = host_over(app);
    EXPECT_EQ(host->refused_release(), std::nullopt);
    host->remember_refused_release("0.7.0");
    EXPECT_EQ(host->refused_release(), "0.7.0");

    // In the file, under its own key, the others untouched; a later run reads it back.
    const json::Value file = json::parse(test_support::read_file(data.path() / "settings.json"));
    EXPECT_EQ(file.find(desktop::kRefusedUpdateVersionKey)->string(), "0.7.0");
    EXPECT_EQ(file.find("replay_root")->string(), "/x");
    EXPECT_NE(file.find("window_bounds"), nullptr);
    // Closes the open store, so that the second app reads the file again instead of sharing the
    // values the first one holds in memory.
    tarvix_uploader_lib::settings::StoreRegistry::global().close(data.path() / "settings.json");
    auto later = std::make_shared<state_test::FakeApp>(state.app);
    later->store_opener = tarvix_uploader_lib::settings::settings_store_opener(data.path());
    EXPECT_EQ(host_over(later)->refused_release(), "0.7.0");
    // Fixes the text of the key itself: with another name, a refusal already stored in a user's
    // file would not be found and the release would be fetched again.
    EXPECT_EQ(desktop::kRefusedUpdateVersionKey, "refused_update_version");
}


TEST(AppUpdateHost, TimedOutTriesAreCountedPerVersionInTheSettingsFile) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // the key's value before the try; nullopt: absent
        unsigned tries;                     // counted after one more timed-out try of 0.7.0
    };
    // A stored value counts only if it has the right form, names this version and holds a usable
    // number; anything else is taken as no tries, so the try made here gives 1. The last row
    // starts at 2 and reaches the limit with 3.
    const Case cases[] = {
        {"a file of a version before the count", std::nullopt, 1},
        {"an earlier run's count", R"({"version":"0.7.0","tries":1})", 2},
        {"another version's count starts afresh", R"({"version":"0.6.9","tries":2})", 1},
        {"a value of another form", R"("two")", 1},
        {"a count that is no count", R"({"version":"0.7.0","tries":-2})", 1},
        {"the third try", R"({"version":"0.7.0","tries":2})", 3},
    };
    for (const Case& c : cases) {
        state_test::AppRig app;
        // The earlier refusal of 0.6.5 is there to show that a counted time-out leaves it alone
        // and that only a new refusal replaces it.
        json::Object file{{"replay_directory", json::Value()},
                          {"desktop_notifications", true},
                          {"refused_update_version", "0.6.5"}};
        if (c.stored) file.set(desktop::kTimedOutUpdateKey, json::parse(*c.stored));
        test_support::write_file(app.settings_path, json::write(json::Value(file)));
        // The file was written behind the app's back, so the settings have to be read again before
        // the host can see the stored count.
        app.reload_settings();
        runtime::Runtime rt(app.clock);
        desktop::AppUpdateHost host(app.shell, rt, std::function<bool()>{}, [] { return Result<Done>(Done{}); });
        auto updater = std::make_shared<FakeUpdater>();
        updater->offer("0.7.0");
        updater->install_result = timed_out("0.7.0");
        desktop::UpdateManager manager(app.clock, [&] { return Result<std::shared_ptr<desktop::Updater>>(updater); });
        ASSERT_TRUE(manager.check_and_download(host).ok()) << c.name;
        ASSERT_FALSE(manager.install_pending(host).ok()) << c.name;

        // With a limit of 3 only the last row is refused; in the others the update stays held for
        // another try.
        const bool refused = c.tries == desktop::kTimedOutTriesBeforeRefusal;
        EXPECT_EQ(manager.has_pending(), !refused) << c.name;
        // Drops what is in memory, so the counts below are the ones that reached the file.
        app.reload_settings();  // as the next run reads the file
        EXPECT_EQ(host.timed_out_tries("0.7.0"), c.tries) << c.name;
        EXPECT_EQ(host.timed_out_tries("0.7.1"), 0u) << c.name;
        const json::Value stored = app.settings_file();
        const json::Value* counted = stored.find("timed_out_update");
        ASSERT_NE(counted, nullptr) << c.name;
        // Compared as a whole: the entry holds just this version and its count, whatever was
        // stored before. It also stays after the refusal, with 3 tries.
        EXPECT_EQ(*counted, json::Value(json::Object{{"version", "0.7.0"}, {"tries", c.tries}})) << c.name;
        EXPECT_EQ(stored.find("refused_update_version")->string(), refused ? "0.7.0" : "0.6.5") << c.name;
        EXPECT_TRUE(stored.find("desktop_notifications")->as_bool()) << c.name;
    }
}

}  // namespace
