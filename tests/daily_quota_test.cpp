// The daily quota: its reset at the next UTC midnight, which changes are announced, expiry and
// clearing, and the idle test of the updater.

#include <gtest/gtest.h>

#include "pipeline_fixture.hpp"

namespace {

using namespace tarvix_uploader_lib;
using namespace pipeline_fixture;
using pipeline::DailyQuota;

constexpr std::uint64_t kDay = 86'400'000;

TEST(DailyQuotaTest, ResetIsTheNextUtcMidnight) {
    const std::uint64_t midnight = 20'000 * kDay;
    EXPECT_EQ(pipeline::next_utc_midnight_ms(midnight - 1), midnight);          // 23:59:59.999
    EXPECT_EQ(pipeline::next_utc_midnight_ms(midnight), midnight + kDay);        // 00:00:00.000
    EXPECT_EQ(pipeline::next_utc_midnight_ms(midnight + 12 * 3'600'000), midnight + kDay);
    EXPECT_EQ(pipeline::next_utc_midnight_ms(0), kDay);
}

TEST(DailyQuotaTest, VisibleChangesAreAnnouncedOnce) {
    Harness h;
    auto changes = [&] { return h.events->count("daily-quota-changed"); };
    const std::uint64_t t = 1'000'000;
    EXPECT_EQ(pipeline::daily_quota_set(*h.ctx, "Quota used", false, t), (DailyQuota{"Quota used", t, false}));
    EXPECT_EQ(changes(), 1U);
    (void)pipeline::daily_quota_set(*h.ctx, "Quota used", false, t);  // the same again: silent
    EXPECT_EQ(changes(), 1U);
    EXPECT_EQ(pipeline::daily_quota_set(*h.ctx, "Quota used", true, t).rescan_on_reset, true);
    EXPECT_EQ(changes(), 2U);
    // With the same reset time the rescan flag is only ever raised.
    EXPECT_EQ(pipeline::daily_quota_set(*h.ctx, "Other text", false, t), (DailyQuota{"Other text", t, true}));
    EXPECT_EQ(changes(), 3U);
    // A later reset replaces the record, flag included.
    EXPECT_EQ(pipeline::daily_quota_set(*h.ctx, "Other text", false, t + 5), (DailyQuota{"Other text", t + 5, false}));
    EXPECT_EQ(changes(), 4U);

    EXPECT_TRUE(pipeline::daily_quota_active(*h.ctx, t + 4));
    EXPECT_FALSE(pipeline::daily_quota_active(*h.ctx, t + 5));  // gone at exactly the reset time
    EXPECT_FALSE(pipeline::daily_quota_expire(*h.ctx, t + 4));   // too early: kept, nothing said
    EXPECT_EQ(changes(), 4U);
    EXPECT_EQ(pipeline::daily_quota_expire(*h.ctx, t + 5), (DailyQuota{"Other text", t + 5, false}));
    EXPECT_EQ(changes(), 5U);
    EXPECT_FALSE(pipeline::daily_quota_clear(*h.ctx));
    EXPECT_EQ(changes(), 5U);

    const DailyQuota until = pipeline::daily_quota_set_until_reset(*h.ctx, "Quota used", true);
    EXPECT_EQ(until.reset_at_ms, pipeline::next_utc_midnight_ms(h.clock->now_ms()));
    EXPECT_TRUE(pipeline::daily_quota_now(*h.ctx));
    EXPECT_TRUE(pipeline::daily_quota_clear(*h.ctx));
    EXPECT_EQ(changes(), 7U);
}

TEST(DailyQuotaTest, IdleUntilAReplayIsClaimedAndActivityStamps) {
    Harness h;
    EXPECT_TRUE(pipeline::uploads_idle(*h.ctx));
    {
        pipeline::InFlightClaim claim(*h.ctx);
        EXPECT_TRUE(claim.claim("hash-1"));
        EXPECT_FALSE(pipeline::uploads_idle(*h.ctx));
        pipeline::InFlightClaim other(*h.ctx);
        EXPECT_FALSE(other.claim("hash-1"));  // held by the first job
        EXPECT_TRUE(other.claim("fingerprint-1"));
    }
    EXPECT_TRUE(pipeline::uploads_idle(*h.ctx));
    pipeline::InFlightClaim again(*h.ctx);
    EXPECT_TRUE(again.claim("hash-1"));  // released with the first job

    h.clock->advance(std::chrono::seconds{5});
    pipeline::stamp_activity(*h.ctx);
    EXPECT_EQ(h.ctx->activity_clock->last_activity_ms(), h.clock->now_ms());
}

}  // namespace
