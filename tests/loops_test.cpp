// The background loops on a held ManualClock: when their passes run, what each pass starts, and the
// gates that hold it back (blocked installation, daily quota, waiting update, busy program).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "auth.hpp"
#include "commands/scan_start.hpp"
#include "ledger/ledger.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "settings/settings.hpp"
#include "startup/loops.hpp"
#include "state/account_folders.hpp"
#include "startup_fixture.hpp"
#include "support/wine_prefixes.hpp"
#include "tarvix_api_fake_service.hpp"

namespace startup_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using std::chrono::milliseconds;

/// What the loops started, with waits for the calls that happen on their threads.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> scans;
    std::vector<std::optional<fs::path>> watches;
    bool install_due = false;
    bool game_running = false;
    /// Where the watcher is, for a rig that follows it: its starts and its moves to the default.
    bool follows_watch = false;
    std::optional<fs::path> default_watched;
    std::vector<fs::path> moves;
    std::size_t looks = 0;

    startup::LoopServices services() {
        startup::LoopServices s;
        s.start_folder_scan = [this](std::optional<std::string> folder) {
            std::lock_guard lock(mutex);
            scans.push_back(std::move(folder));
            changed.notify_all();
        };
        s.start_watching = [this](const std::optional<fs::path>& root) {
            std::lock_guard lock(mutex);
            watches.push_back(root);
            if (follows_watch) default_watched = root;
            changed.notify_all();
        };
        s.install_due = [this] {
            std::lock_guard lock(mutex);
            return install_due;
        };
        s.game_running = [this] {
            std::lock_guard lock(mutex);
            return game_running;
        };
        s.rescan_delay = [] { return milliseconds{7000}; };
        if (follows_watch) {
            s.watched_root = [this] {
                std::lock_guard lock(mutex);
                return default_watched;
            };
        }
        // The watcher as the default-folder loop sees it: it moves to every existing folder
        // looked for that it is not on.
        s.move_to_default = [this](const lib::settings::DefaultReplayFolder& looked) {
            std::lock_guard lock(mutex);
            ++looks;
            changed.notify_all();
            if (!looked.found || !looked.folder || looked.folder == default_watched) return false;
            default_watched = looked.folder;
            moves.push_back(*looked.folder);
            changed.notify_all();
            return true;
        };
        return s;
    }
    /// Waits (real time, bounded) until `n` looks were handed to the watcher.
    bool wait_looks(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return looks >= n; });
    }
    std::vector<fs::path> moved() {
        std::lock_guard lock(mutex);
        return moves;
    }
    std::size_t look_count() {
        std::lock_guard lock(mutex);
        return looks;
    }
    /// Waits (real time, bounded) until `n` scans were started.
    bool wait_scans(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return scans.size() >= n; });
    }
    std::size_t scan_count() {
        std::lock_guard lock(mutex);
        return scans.size();
    }
    std::vector<std::optional<fs::path>> watched() {
        std::lock_guard lock(mutex);
        return watches;
    }
};

/// Counts the openings of one folder for listing: each walk of the account folders from that folder
/// opens it once, and nothing else the settings watcher does opens it.
class FolderOpens {
public:
    explicit FolderOpens(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
            ADD_FAILURE() << "cannot watch " << dir;
        }
    }
    ~FolderOpens() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;

    /// The openings since the last call; the events are queued by the time the opening returned.
    std::size_t take() {
        std::size_t count = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                if (event->len == 0 && (event->mask & IN_OPEN) != 0) ++count;  // the folder itself
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd_;
};

struct LoopRig : ProgramRig {
    LoopRig() {
        (void)build(options(true));
        // The program's first look for the default folder, made by the setup before any loop runs.
        (void)app->default_replay_folder().current();
    }
    lib::state::AppState& st() { return app->app_state(); }
    lib::ledger::Ledger& ledger() { return *st().pipeline()->ledger; }
    std::chrono::sys_seconds now() const { return std::chrono::floor<std::chrono::seconds>(clock->now()); }

    /// A failed upload whose retry comes due within the first retry period; its file is gone, so a
    /// pass that reaches the requeue cancels its retry.
    void add_due_retry_of_missing_file() {
        lib::ledger::LedgerRecord r;
        r.uid = "retry-1";
        r.file_name = "gone.StormReplay";
        r.file_hash = std::string(64, 'f');
        r.status = lib::model::UploadStatus::error("HTTP 500");
        r.file_path = (home.path() / "gone.StormReplay").string();
        r.updated_at = clock->now();
        ASSERT_TRUE(ledger().record(r, std::nullopt).ok());
    }
    std::size_t due_rows() { return ledger().due_retries(now() + std::chrono::hours{24}).value().size(); }

    /// Moves the clock by `d` once `sleepers` tasks sleep, and waits until they sleep again.
    void step(milliseconds d, std::size_t sleepers = 1) {
        ASSERT_TRUE(clock->wait_for_sleepers(sleepers));
        clock->advance(d);
        ASSERT_TRUE(clock->wait_for_sleepers(sleepers));
    }
};

TEST(RetryLoop, FirstPassAfterOnePeriodAndItsGates) {
    struct Case {
        const char* name;
        std::function<void(LoopRig&, Recorder&)> arrange;
        bool requeued;
    };
    const std::vector<Case> cases = {
        {"nothing in the way", [](LoopRig&, Recorder&) {}, true},
        {"installation blocked", [](LoopRig& r, Recorder&) { r.st().auth()->mark_blocked("blocked"); }, false},
        {"upgrade required", [](LoopRig& r, Recorder&) { r.st().auth()->set_upgrade_required(); }, false},
        {"daily quota active",
         [](LoopRig& r, Recorder&) {
             (void)lib::pipeline::daily_quota_set(*r.st().pipeline(), "quota", false, r.clock->now_ms() + 86'400'000);
         },
         false},
        {"update waits, game not running", [](LoopRig&, Recorder& rec) { rec.install_due = true; }, false},
        {"update waits, game running",
         [](LoopRig&, Recorder& rec) {
             rec.install_due = true;
             rec.game_running = true;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        Recorder rec;
        rig.add_due_retry_of_missing_file();
        c.arrange(rig, rec);
        startup::spawn_retry_loop(*rig.rt, rig.app, rec.services());
        rig.step(startup::kRetryPeriod - 1s);
        EXPECT_EQ(rig.due_rows(), 1u) << "no pass before 300 s";
        rig.step(1s);
        EXPECT_EQ(rig.due_rows(), c.requeued ? 0u : 1u);
    }
}

// A first start while the service refuses its policy: the built-in policy skips replays the service
// wants. Those decisions stay open: the retry pass asks again once the service answers, and what
// its policy wants is uploaded at once, with no new replay and no further scan.
TEST(RetryLoop, AFirstStartWithoutTheServiceUploadsWhatItsPolicyWantsOnceItAnswers) {
    using fake_service::Answer;
    fake_service::FakeService service;
    test_support::ScopedEnv base{"TARVIX_API_BASE_URL", service.base_url()};
    const std::string policy = R"({"cutoffPolicy":{"windowSize":10,"activeMajorPatch":"2.57.0",)"
                               R"("minMajorPatch":"2.0.0","allowedMajorPatches":[],"allowedGameTypes":[],)"
                               R"("uploadRatePerMinute":50,"version":"service-1"}})";
    service.script("GET", "/api/patch", {Answer{503, ""}, Answer{200, policy}});
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok"})"}});
    service.script("POST", "/api/upload-replay", {Answer{200, R"({"status":"queued"})"}});
    // Older patches than the built-in policy takes.
    const std::vector<std::string> wanted = {"SilverCity1_85267.StormReplay", "VolskayaFoundry1_77548.StormReplay"};

    Recorder rec;
    ProgramRig rig;
    rig.build(rig.options(false, "127_0_0_1_loops"));
    const fs::path dir = rig.toon_replays("1-Hero-1-111");
    for (const std::string& name : wanted) fs::copy_file(test_support::replay_dir() / name, dir / name);
    startup::spawn_retry_loop(*rig.rt, rig.app, rec.services());

    // The start-up scan, 2 s after start: the service refuses, the built-in policy decides.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(startup::kStartupScanDelay);
    ASSERT_TRUE(lib::commands::start_folder_scan(rig.app, rig.accounts().string()).ok());
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto events = rig.emitted();
        return std::find(events.begin(), events.end(), "scan-complete") != events.end();
    }, 30s));
    lib::ledger::Ledger& ledger = *rig.app->app_state().pipeline()->ledger;
    EXPECT_EQ(ledger.stats().value().skipped, wanted.size());
    EXPECT_EQ(service.count("/api/patch"), 1u);

    // The first retry pass, inside the fetch back-off the refusal began, reaches the service.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(startup::kRetryPeriod - startup::kStartupScanDelay);
    EXPECT_TRUE(test_support::wait_until([&] { return service.count("/api/upload-replay") == wanted.size(); }, 30s))
        << service.count("/api/upload-replay") << " uploads";
    EXPECT_EQ(service.count("/api/patch"), 2u);
    EXPECT_EQ(rec.scan_count(), 0u) << "no scan needed";
    EXPECT_TRUE(test_support::wait_until([&] { return ledger.stats().value().successful == wanted.size(); }, 30s));
}

TEST(RetryLoop, ExpiredQuotaStartsADelayedRescanOnlyWhenAskedAndIdle) {
    struct Case {
        const char* name;
        bool rescan_flag;
        bool busy;
        bool rescanned;
    };
    const std::vector<Case> cases = {
        {"rescan asked, idle", true, false, true},
        {"no rescan asked", false, false, false},
        {"busy", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        Recorder rec;
        (void)lib::pipeline::daily_quota_set(*rig.st().pipeline(), "quota", c.rescan_flag,
                                             rig.clock->now_ms() + 60'000);
        std::optional<lib::state::ActivityGuard> guard;
        if (c.busy) guard.emplace(rig.st().begin_activity());
        startup::spawn_retry_loop(*rig.rt, rig.app, rec.services());
        rig.step(startup::kRetryPeriod);
        EXPECT_FALSE(lib::pipeline::daily_quota_active(*rig.st().pipeline(), rig.clock->now_ms()));
        if (!c.rescanned) {
            EXPECT_EQ(rig.clock->sleepers(), 1u) << "only the loop sleeps";
            continue;
        }
        ASSERT_TRUE(rig.clock->wait_for_sleepers(2));
        EXPECT_EQ(rig.clock->advance_to_next_sleeper(), milliseconds{7000});
        ASSERT_TRUE(rec.wait_scans(1));
        EXPECT_EQ(rec.scans.front(), std::nullopt) << "the configured root is scanned";
    }
}

TEST(RetryLoop, RescanDelayComesFromTheUuid) {
    auto uuid_of = [](unsigned __int128 value) {
        lib::util::Uuid u;
        for (int i = 15; i >= 0; --i) {
            u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
            value >>= 8;
        }
        return u;
    };
    EXPECT_EQ(startup::rescan_delay_for(uuid_of(0)), milliseconds{5000});
    EXPECT_EQ(startup::rescan_delay_for(uuid_of(40000)), milliseconds{45000});
    EXPECT_EQ(startup::rescan_delay_for(uuid_of(40001)), milliseconds{5000});
    const unsigned __int128 big = ~static_cast<unsigned __int128>(0);
    EXPECT_EQ(startup::rescan_delay_for(uuid_of(big)), milliseconds{5000 + static_cast<std::int64_t>(big % 40001)});
    for (int i = 0; i < 100; ++i) {
        const auto d = startup::random_rescan_delay();
        EXPECT_GE(d, milliseconds{5000});
        EXPECT_LE(d, milliseconds{45000});
    }
}

TEST(MaintenanceLoop, RescansOnlyAnUnaccountedReplayAfterOneHour) {
    struct Case {
        const char* name;
        bool replay_present;
        bool busy;
        bool scanned;
    };
    const std::vector<Case> cases = {
        {"unaccounted replay", true, false, true},
        {"no replay", false, false, false},
        {"busy", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        Recorder rec;
        const fs::path dir = rig.toon_replays("1-Hero-1-111");
        if (c.replay_present) test_support::write_file(dir / "match.StormReplay", "not really a replay");
        std::optional<lib::state::ActivityGuard> guard;
        if (c.busy) guard.emplace(rig.st().begin_activity());
        startup::spawn_maintenance_loop(*rig.rt, rig.app, rec.services());
        rig.step(startup::kMaintenancePeriod - 1s);
        EXPECT_EQ(rec.scan_count(), 0u);
        rig.step(1s);
        EXPECT_EQ(rec.scan_count(), c.scanned ? 1u : 0u);
        if (c.scanned) {
            EXPECT_EQ(rec.scans.front(), rig.accounts().string());
        }
    }
}

TEST(StartupScan, ScansTheRootTwoSecondsAfterStart) {
    LoopRig rig;
    Recorder rec;
    startup::spawn_startup_scan(*rig.rt, rig.app, rec.services(), rig.accounts());
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    EXPECT_EQ(rec.scan_count(), 0u);
    EXPECT_EQ(rig.clock->advance_to_next_sleeper(), startup::kStartupScanDelay);
    ASSERT_TRUE(rec.wait_scans(1));
    EXPECT_EQ(rec.scans.front(), rig.accounts().string());
}

TEST(AccountFoldersRefresh, PublishesTheToonLimitBreachOfTheRoot) {
    LoopRig rig;
    for (int i = 1; i <= static_cast<int>(lib::state::kDefaultAccountFolderLimit) + 1; ++i) {
        (void)rig.toon_replays("1-Hero-1-" + std::to_string(i));
    }
    const auto task = startup::spawn_account_folders_refresh(*rig.rt, rig.app, rig.accounts());
    ASSERT_TRUE(task.wait());
    const auto breach = rig.st().toon_limit_exceeded();
    ASSERT_TRUE(breach.has_value());
    EXPECT_EQ(breach->localCount, lib::state::kDefaultAccountFolderLimit + 1);
    const auto events = rig.emitted();
    EXPECT_NE(std::find(events.begin(), events.end(), "watcher-status-changed"), events.end());
}

TEST(SettingsWatch, ActsOnRootAndSelectionChangesOnly) {
    LoopRig rig;
    Recorder rec;
    (void)rig.toon_replays("1-Hero-1-111");
    startup::spawn_settings_watch(*rig.rt, rig.app, rec.services());
    auto change = [&](const std::function<void(lib::settings::Settings&)>& edit) {
        auto next = rig.settings->get();
        edit(next);
        ASSERT_TRUE(rig.settings->update(next, {}).ok());
    };

    // The default root named explicitly (also with a trailing separator or a "." in it), and an
    // unrelated setting: nothing to do. The selection change after them is the barrier: it scans
    // once and never restarts the watcher.
    change([&](auto& s) { s.replay_directory = rig.accounts().string(); });
    change([&](auto& s) { s.replay_directory = rig.accounts().string() + "/"; });
    change([&](auto& s) { s.replay_directory = (rig.accounts().parent_path() / "." / "Accounts").string(); });
    change([](auto& s) { s.desktop_notifications = false; });
    change([](auto& s) { s.selected_owner_toons = std::vector<std::string>{"1-Hero-1-111"}; });
    ASSERT_TRUE(rec.wait_scans(1));
    EXPECT_EQ(rec.scans.back(), rig.accounts().string());
    EXPECT_TRUE(rec.watched().empty());
    const auto events = rig.emitted();
    EXPECT_NE(std::find(events.begin(), events.end(), "watcher-status-changed"), events.end());

    // A root that does not exist: the watcher restarts on it, the breach is cleared, no scan. A
    // last change back to the real root is the barrier.
    (void)rig.st().set_toon_limit_exceeded(lib::model::ToonLimitExceeded{});
    const fs::path missing = rig.home.path() / "elsewhere";
    change([&](auto& s) { s.replay_directory = missing.string(); });
    // Two quick changes may reach the watcher as one (it sees only the latest value): the change
    // back waits until the restart on the missing root was seen.
    ASSERT_TRUE(test_support::wait_until([&] { return !rec.watched().empty(); }));
    change([&](auto& s) { s.replay_directory = rig.accounts().string(); });
    ASSERT_TRUE(rec.wait_scans(2));
    const auto watched = rec.watched();
    ASSERT_FALSE(watched.empty());
    EXPECT_EQ(watched.back(), rig.accounts());
    if (watched.size() == 2) {
        EXPECT_EQ(watched.front(), missing);
    }
    EXPECT_EQ(rec.scan_count(), 2u);
    EXPECT_FALSE(rig.st().toon_limit_exceeded().has_value());
}

TEST(SettingsWatch, WalksTheAccountFoldersOncePerUpdate) {
    struct Case {
        const char* name;
        bool new_root;
        bool new_selection;
    };
    const std::vector<Case> cases = {
        {"root only", true, false},
        {"selection only", false, true},
        {"root and selection together", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        Recorder rec;
        (void)rig.toon_replays("1-Hero-1-111");
        const fs::path root = c.new_root ? rig.accounts() / "1234" : rig.accounts();
        startup::spawn_settings_watch(*rig.rt, rig.app, rec.services());
        FolderOpens opens(root);
        auto next = rig.settings->get();
        if (c.new_root) next.replay_directory = root.string();
        if (c.new_selection) next.selected_owner_toons = std::vector<std::string>{"1-Hero-1-111"};
        ASSERT_TRUE(rig.settings->update(next, {}).ok());
        ASSERT_TRUE(rec.wait_scans(1));
        EXPECT_EQ(rec.scans.back(), root.string());
        EXPECT_EQ(opens.take(), 1u);
    }
}

// A home with the game under Wine and Proton, an old plain-Wine install's folder in the user's
// Documents watched since the start, and the default-folder loop running.
struct DefaultFolderLoopRig : LoopRig {
    test_support::FakePrefixes prefixes{home.path(), home.path()};
    Recorder rec;
    fs::path proton = test_support::FakePrefixes::accounts(prefixes.proton, "steamuser");
    fs::path second_proton = test_support::FakePrefixes::accounts(prefixes.second_proton, "steamuser");

    DefaultFolderLoopRig() {
        replay_in(accounts(), std::chrono::hours(200 * 24));
        rec.follows_watch = true;
        rec.default_watched = app->default_replay_folder().current().folder;
    }
    static void replay_in(const fs::path& folder, std::chrono::hours age) {
        static int n = 0;
        const fs::path file = folder / "1234/1-Hero-1-1/Replays/Multiplayer" / (std::to_string(++n) + ".StormReplay");
        test_support::write_file(file, "replay");
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    }
    /// Lets `n` game tests of 10 s pass; each that looks has handed its look over when this returns.
    void checks(int n) {
        for (int i = 0; i < n; ++i) step(startup::kGameStartCheckPeriod);
    }
};

TEST(DefaultFolderLoop, LooksEveryMinuteAndWhenTheGameStartsAndMovesTheWatchWithAScan) {
    DefaultFolderLoopRig rig;
    ASSERT_EQ(rig.rec.default_watched, rig.accounts());
    startup::spawn_default_folder_loop(*rig.rt, rig.app, rig.rec.services());

    // A prefix appears while another is watched: the first game in a new Proton prefix writes its
    // replay. No look in the first 50 s; the one at 60 s moves the watch there and scans it.
    DefaultFolderLoopRig::replay_in(rig.proton, std::chrono::hours(0));
    rig.checks(5);
    EXPECT_EQ(rig.rec.look_count(), 0u);
    rig.checks(1);
    ASSERT_TRUE(rig.rec.wait_scans(1));
    EXPECT_THAT(rig.rec.moved(), ElementsAre(rig.proton));
    EXPECT_EQ(rig.rec.scans.back(), rig.proton.string());

    // The game starts in another prefix, whose replays are older: the next test looks at once and
    // moves the watch to the running game's folder, before the minute is over.
    DefaultFolderLoopRig::replay_in(rig.second_proton, std::chrono::hours(72));
    rig.checks(1);
    EXPECT_EQ(rig.rec.look_count(), 1u);
    rig.prefixes.run_game(rig.prefixes.second_proton);
    rig.checks(1);
    ASSERT_TRUE(rig.rec.wait_scans(2));
    EXPECT_THAT(rig.rec.moved(), ElementsAre(rig.proton, rig.second_proton));
    EXPECT_EQ(rig.rec.scans.back(), rig.second_proton.string());
    // While it keeps running there, the looks come once a minute and move nothing.
    rig.checks(6);
    EXPECT_EQ(rig.rec.look_count(), 3u);
    EXPECT_EQ(rig.rec.moved().size(), 2u);

    // A folder the user chose is never changed: no look while it is set.
    auto chosen = rig.settings->get();
    chosen.replay_directory = (rig.home.path() / "Chosen").string();
    ASSERT_TRUE(rig.settings->update(chosen, {}).ok());
    rig.prefixes.run_game(std::nullopt);
    DefaultFolderLoopRig::replay_in(rig.accounts(), std::chrono::hours(0));
    rig.checks(12);
    EXPECT_EQ(rig.rec.look_count(), 3u);
    EXPECT_EQ(rig.rec.scan_count(), 2u);
}

// While the setting stays the default, a change of another setting restarts nothing, though the
// default has moved since the settings watcher last saw it.
TEST(SettingsWatch, ADefaultMovedByTheLoopIsNoChangeOfTheRoot) {
    DefaultFolderLoopRig rig;
    startup::spawn_settings_watch(*rig.rt, rig.app, rig.rec.services());
    DefaultFolderLoopRig::replay_in(rig.proton, std::chrono::hours(0));
    ASSERT_EQ(rig.app->default_replay_folder().look().folder, rig.proton);
    auto next = rig.settings->get();
    next.desktop_notifications = false;
    ASSERT_TRUE(rig.settings->update(next, {}).ok());
    next.selected_owner_toons = std::vector<std::string>{"1-Hero-1-1"};
    ASSERT_TRUE(rig.settings->update(next, {}).ok());
    ASSERT_TRUE(rig.rec.wait_scans(1));
    EXPECT_EQ(rig.rec.scans.back(), rig.proton.string());
    EXPECT_TRUE(rig.rec.watched().empty());
}

// The default was the Documents form when the settings were last read; the default-folder loop has
// moved the watch to a prefix since. The user then chooses the Documents form: it is watched again.
TEST(SettingsWatch, AFolderChosenAfterTheLoopMovedTheDefaultIsWatched) {
    DefaultFolderLoopRig rig;
    startup::LoopServices services = rig.rec.services();
    startup::spawn_settings_watch(*rig.rt, rig.app, services);
    DefaultFolderLoopRig::replay_in(rig.proton, std::chrono::hours(0));
    ASSERT_TRUE(services.move_to_default(rig.app->default_replay_folder().look()));
    auto next = rig.settings->get();
    next.replay_directory = rig.accounts().string();
    ASSERT_TRUE(rig.settings->update(next, {}).ok());
    ASSERT_TRUE(test_support::wait_until([&] { return !rig.rec.watched().empty(); }));
    EXPECT_THAT(rig.rec.watched(), ElementsAre(std::optional<fs::path>(rig.accounts())));
}

TEST(SettingsWatch, DebugFormsOfTheLogLines) {
    EXPECT_EQ(startup::debug_path(std::nullopt), "None");
    EXPECT_EQ(startup::debug_path(fs::path(R"(C:\games\"x")")), R"(Some("C:\\games\\\"x\""))");
    EXPECT_EQ(startup::debug_selection(std::nullopt), "None");
    EXPECT_EQ(startup::debug_selection(std::vector<std::string>{}), "Some([])");
    EXPECT_EQ(startup::debug_selection(std::vector<std::string>{"1-Hero-1-1", "2-Hero-1-2"}),
              R"(Some(["1-Hero-1-1", "2-Hero-1-2"]))");
}

}  // namespace
}  // namespace startup_test
