// The policy cache: freshness, the fetch back-off, adoption from answers, one fetch for many
// callers, the rate limiter and the re-evaluation of skips, and persistence through the one
// shared settings store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pipeline_fixture.hpp"

namespace {

using namespace tarvix_uploader_lib;
using namespace pipeline_fixture;
using fake_service::Answer;
using std::chrono::seconds;

// The policy goes under the cutoffPolicy key, where an answer without a policy carries null. Its
// own fetch time travels along too, but a refresh replaces that with the local clock's time.
std::string patch_answer(const policy::CutoffPolicy& p) {
    return R"({"cutoffPolicy":)" + json::write(policy::to_json(p)) + "}";
}

// Cache, clock, fake service and ledger all hang off the one Harness. The cache is built on
// h.clock, so moving that clock ages policies and ends back-offs without real waiting.
class PolicyCacheTest : public ::testing::Test {
protected:
    /// Starts every test with nothing cached and nothing persisted.
    void SetUp() override { h.ctx->policy_cache = pipeline::load_cached_policy(std::nullopt, h.clock); }
    // Follows the pointer afresh on each call, so it still names the right cache after a test
    // replaces h.ctx->policy_cache halfway through.
    pipeline::PolicyCache& cache() { return *h.ctx->policy_cache; }
    policy::CutoffPolicy refresh() { return pipeline::refresh_cutoff_policy(*h.ctx); }
    // Counts requests that reached the fake service. A refresh answered from the cache or held by
    // the back-off leaves it unchanged, so tests compare it before and after a call.
    std::size_t fetches() { return h.service.count("/api/patch"); }
    void advance(seconds s) { h.clock->advance(s); }

    Harness h;
};

TEST_F(PolicyCacheTest, FailedFetchesBackOffUpToAnHour) {
    h.service.script("GET", "/api/patch", {Answer{500, ""}});
    EXPECT_EQ(refresh(), policy::default_cutoff_policy());
    EXPECT_EQ(fetches(), 1U);
    // The delay doubles from 300 s with each failure and is capped: the fifth would be 4800 and
    // becomes 3600. The first entry belongs to the failed fetch above the loop; each pass checks
    // the delay left by the previous failure, then causes the next one.
    const std::int64_t delays[] = {300, 600, 1200, 2400, 3600, 3600};
    for (const std::int64_t delay : delays) {
        SCOPED_TRACE(delay);
        const std::int64_t start = h.now_secs();
        EXPECT_EQ(cache().fetch_state().next_fetch_at, start + delay);
        const auto before = fetches();
        // Stops one second short of the due time. With a delay of 300, a refresh at start + 299
        // sends nothing and one at start + 300 fetches, so next_fetch_at itself is already due.
        advance(seconds{delay - 1});
        EXPECT_EQ(refresh(), policy::default_cutoff_policy());
        EXPECT_EQ(fetches(), before);  // still backing off
        advance(seconds{1});
        (void)refresh();
        EXPECT_EQ(fetches(), before + 1);
    }
    // One failure before the loop and six inside it.
    EXPECT_EQ(cache().fetch_state().failures, 7U);

    // An answer without a policy backs off the same way.
    h.ctx->policy_cache = pipeline::load_cached_policy(std::nullopt, h.clock);
    h.service.script("GET", "/api/patch", {Answer{200, R"({"cutoffPolicy":null})"}});
    (void)refresh();
    // The replaced cache starts counting anew, so this is failure 1 with the first delay of 300 s,
    // although the HTTP status was 200.
    EXPECT_EQ(cache().fetch_state(), (pipeline::PolicyFetchState{1, h.now_secs() + 300}));
}

TEST_F(PolicyCacheTest, FreshForSixHoursAndNeverFromTheFuture) {
    // Carries fetch time 0, so the check for the current time below can pass only if the refresh
    // stamps the policy itself.
    const policy::CutoffPolicy served = test_policy(0);
    h.service.script("GET", "/api/patch", {Answer{200, patch_answer(served)}});
    struct Case {
        const char* name;
        // Age in seconds, subtracted from the current time: 21600 is exactly six hours and already
        // stale, while -300 stores a time five minutes ahead and still counts as fresh. The
        // smallest int64 marks a policy that was never fetched.
        std::int64_t fetched_ago;  // negative: a fetch time ahead of the clock
        bool fetch;
    } cases[] = {
        {"21599 s old", 21599, false},
        {"21600 s old", 21600, true},
        {"never fetched", std::numeric_limits<std::int64_t>::min(), true},
        {"a little ahead (clock skew)", -300, false},
        {"far in the future", -86400 * 365, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy::CutoffPolicy cached = policy::default_cutoff_policy();
        // The marker is tested first because subtracting the smallest int64 would overflow. It is
        // stored as 0, the value for no fetch.
        cached.lastFetchedTimestamp =
            c.fetched_ago == std::numeric_limits<std::int64_t>::min() ? 0 : h.now_secs() - c.fetched_ago;
        // store_policy keeps the given fetch time, unlike adopt_server_policy, which stamps the
        // current one. That lets each case choose its age and overwrites what the previous case
        // fetched.
        cache().store_policy(cached);
        const auto before = fetches();
        const policy::CutoffPolicy got = refresh();
        EXPECT_EQ(fetches(), before + (c.fetch ? 1 : 0));
        if (c.fetch) {
            EXPECT_EQ(got.version, served.version);
            EXPECT_EQ(got.lastFetchedTimestamp, h.now_secs());  // stamped by this program
        } else {
            EXPECT_EQ(got, cached);
        }
    }
}

TEST_F(PolicyCacheTest, AdoptedPolicyEndsTheBackOffAndIsFresh) {
    h.service.script("GET", "/api/patch", {Answer{500, ""}});
    for (int i = 0; i < 5; ++i) {
        (void)refresh();
        // 3600 s covers even the longest delay, so each of the five refreshes really fetches and
        // fails.
        advance(seconds{3600});
    }
    ASSERT_EQ(cache().fetch_state().failures, 5U);
    // The adopted policy arrives with fetch time 0. Without the new stamp it would count as never
    // fetched, and the refresh below would go to the service.
    cache().adopt_server_policy(test_policy(0));
    EXPECT_EQ(cache().fetch_state(), pipeline::PolicyFetchState{});
    EXPECT_EQ(cache().cached_policy()->lastFetchedTimestamp, h.now_secs());
    const auto before = fetches();
    advance(seconds{21599});
    EXPECT_EQ(refresh().version, "test-policy");
    EXPECT_EQ(fetches(), before);
}

TEST_F(PolicyCacheTest, CallersOfAStaleCacheShareOneFetch) {
    Gate gate;
    // The handler blocks inside the request, which keeps the first fetch in flight while the other
    // callers start.
    h.service.on("GET", "/api/patch", [&](const httplib::Request&) {
        gate.wait_open();
        return Answer{200, patch_answer(test_policy(0))};
    });
    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_EQ(refresh().version, "test-policy"); });
    ASSERT_TRUE(gate.wait_for_waiting(1));  // the first caller fetches, holding the refresh lock
    // Nothing waits for these three to reach the lock, and the result does not depend on it: a
    // caller that queued and one that comes after the fetch both find a fresh policy.
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_EQ(refresh().version, "test-policy"); });
    gate.open();
    for (auto& t : callers) t.join();
    EXPECT_EQ(fetches(), 1U);
}

TEST_F(PolicyCacheTest, UploadRateRebuildsTheLimiterOnlyWhenItChanges) {
    // Rates are clamped to 1 to 600 a minute: 0 becomes 1 and 1000 becomes 600, which gives 60000
    // ms / 600 = 100 ms between uploads.
    pipeline::set_upload_rate(*h.ctx, 0);
    EXPECT_EQ(h.ctx->current_limiter()->rate(), 1U);
    pipeline::set_upload_rate(*h.ctx, 1000);
    EXPECT_EQ(h.ctx->current_limiter()->rate(), 600U);
    EXPECT_EQ(h.ctx->current_limiter()->period(), std::chrono::milliseconds{100});
    pipeline::set_upload_rate(*h.ctx, 50);
    const auto limiter = h.ctx->current_limiter();
    pipeline::set_upload_rate(*h.ctx, 50);
    // Compares the limiters themselves, not their rates, since a rebuilt limiter with the same
    // rate would have lost its state.
    EXPECT_EQ(h.ctx->current_limiter(), limiter);  // its accumulated state stays

    // A refreshed policy applies its rate.
    policy::CutoffPolicy p = test_policy(h.now_secs());
    p.uploadRatePerMinute = 120;
    // The fetch time is now, so the refresh is served from the cache and must still apply the rate
    // of 120.
    cache().store_policy(p);
    (void)refresh();
    EXPECT_EQ(h.ctx->current_limiter()->rate(), 120U);
}

TEST_F(PolicyCacheTest, ANewVersionReleasesOlderSkipsOnce) {
    // Records a replay skipped as too old under the given policy version. The hash derived from
    // the uid is the key for the lookups below.
    auto skip_row = [&](const std::string& uid, const std::string& version) {
        ledger::LedgerRecord r;
        r.uid = uid;
        r.file_name = uid;
        r.file_hash = "hash-" + uid;
        r.status = model::UploadStatus::skipped(model::SkipReason::OldPatch);
        r.policy_version = version;
        r.listed = true;
        r.updated_at = h.clock->now();
        ASSERT_TRUE(h.ledger->record(r, std::nullopt).ok());
    };
    skip_row("a", "v1");
    skip_row("b", "v2");
    policy::CutoffPolicy v2 = test_policy(h.now_secs());
    v2.version = "v2";
    pipeline::on_policy_version(*h.ctx, v2);
    // The row judged under v1 is gone, so that replay can be evaluated again, while the one
    // already judged under v2 stays settled.
    EXPECT_EQ(h.ledger->lookup(std::string("hash-a"), std::nullopt), ledger::LedgerLookup::NotFound);
    EXPECT_EQ(h.ledger->lookup(std::string("hash-b"), std::nullopt), ledger::LedgerLookup::Settled);
    EXPECT_EQ(h.events->count("history-changed"), 1U);
    EXPECT_EQ(h.ledger->meta_get("last_policy_version").value(), "v2");

    // An older row added after v2 was remembered. It survives, which shows that a change of
    // version triggers the purge, not the mere presence of older rows.
    skip_row("c", "v1");
    pipeline::on_policy_version(*h.ctx, v2);  // the same version again: nothing purged
    EXPECT_EQ(h.ledger->lookup(std::string("hash-c"), std::nullopt), ledger::LedgerLookup::Settled);

    // Nothing to purge: no event, but the version is remembered.
    policy::CutoffPolicy v3 = v2;
    v3.version = "v3";
    h.ledger->with_connection([](ledger::sqlite::Connection& c) { c.exec("DELETE FROM replays"); });
    pipeline::on_policy_version(*h.ctx, v3);
    EXPECT_EQ(h.events->count("history-changed"), 1U);
    EXPECT_EQ(h.ledger->meta_get("last_policy_version").value(), "v3");
}

TEST_F(PolicyCacheTest, PolicyIsPersistedThroughTheOneSharedSettingsStore) {
    const fs::path app_dir = h.dir.path() / "app";
    const auto opener = settings::settings_store_opener(app_dir);
    auto shared = pipeline::load_cached_policy(opener, h.clock);
    EXPECT_FALSE(shared->cached_policy());

    // The settings service and the policy cache write the same file, each its own keys.
    shared->store_policy(test_policy(h.now_secs()));
    auto store = opener().value();
    // This write falls between two saves by the cache. If the cache saved from a copy of the file
    // it had read earlier, its second save would drop replay_directory.
    ASSERT_TRUE(store->update([](json::Object& o) { o.set("replay_directory", json::Value("/replays")); }).ok());
    shared->store_policy(test_policy(h.now_secs() + 1));

    // Reads the file from disk rather than through the store, so values held only in memory cannot
    // satisfy the checks. The fetch time of now + 1 tells the second save from the first.
    const json::Value file = json::parse(test_support::read_file(app_dir / "settings.json"));
    ASSERT_NE(file.find("replay_directory"), nullptr);  // not lost to a stale copy of the file
    EXPECT_EQ(file.find("replay_directory")->string(), "/replays");
    policy::CutoffPolicy stored;
    policy::read_json(*file.find("cutoff_policy"), stored);
    EXPECT_EQ(stored.lastFetchedTimestamp, h.now_secs() + 1);

    // A restart reads it back; an unreadable stored value counts as none.
    EXPECT_EQ(pipeline::load_cached_policy(opener, h.clock)->cached_policy(), stored);
    // Valid JSON of the wrong type: the file still parses, but the value is no policy.
    // cached_policy() is then empty, while current_policy() falls back to the default.
    ASSERT_TRUE(store->update([](json::Object& o) { o.set("cutoff_policy", json::Value("garbage")); }).ok());
    EXPECT_FALSE(pipeline::load_cached_policy(opener, h.clock)->cached_policy());
    EXPECT_EQ(pipeline::load_cached_policy(opener, h.clock)->current_policy(), policy::default_cutoff_policy());
}

}  // namespace
