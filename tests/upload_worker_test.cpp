// The upload worker: priority before bulk work, the job limit, answers for a cancelled scan's
// queued jobs, the count of pending jobs, a worker that is gone, and one that runs out of threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "ledger_fixture.hpp"
#include "pipeline_fixture.hpp"

namespace {

using namespace tarvix_uploader_lib;
using namespace pipeline_fixture;
using model::UploadStatus;

/// A service that takes every upload, parking each one until the test lets it through.
class ParkingApi final : public IdleApi {
public:
    tarvix_api::UploadOutcome upload_replay(tarvix_api::UploadRequest request, std::stop_token stop) override {
        {
            std::unique_lock lock(mutex_);
            order_.push_back(request.file_name);
            ++parked_;
            changed_.notify_all();
            changed_.wait(lock, stop, [&] { return released_ > 0; });
            --parked_;
            if (released_ > 0) --released_;
        }
        tarvix_api::UploadOutcome o;
        o.status = UploadStatus::queued("Processed replay");
        return o;
    }
    /// Lets `n` parked (or future) uploads through.
    void release(int n = 1) {
        std::lock_guard lock(mutex_);
        released_ += n;
        changed_.notify_all();
    }
    /// Waits (real time, bounded) until `n` uploads are parked at once.
    bool wait_parked(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds{10}, [&] { return parked_ >= n; });
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    int parked() {
        std::lock_guard lock(mutex_);
        return parked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::string> order_;
    int parked_ = 0;
    int released_ = 0;
};

/// Distinct replays (distinct contents and games) the test policy takes.
const char* const kSamples[] = {
    "HanamuraSL1_89566.StormReplay",          "VolskayaFoundry1_77548.StormReplay",
    "IndustrialDistrictMacPlayers1_91418.StormReplay", "LostCavernTeamAllLeft1.StormReplay",
    "SilverCity1_85267.StormReplay",          "MissingWorkSetSlotId1.StormReplay",
};

class UploadWorkerTest : public ::testing::Test {
protected:
    /// Waits (bounded) until the dispatcher has taken all but `n` of the queued jobs.
    bool wait_queued(std::uint64_t n) {
        return test_support::wait_until([&] { return h.worker.queued() == n; });
    }

    explicit UploadWorkerTest(std::size_t limit = 1, runtime::RuntimeOptions options = runtime::RuntimeOptions{4})
        : h(false, limit, options) {
        h.ctx->api = api;
    }

    pipeline::UploadJob job(int sample, const std::string& name) {
        return pipeline::UploadJob{h.copy_sample(kSamples[sample], name), std::nullopt, std::nullopt};
    }

    std::shared_ptr<ParkingApi> api = std::make_shared<ParkingApi>();
    Harness h;
};

TEST_F(UploadWorkerTest, APriorityJobStartsRightAfterTheHeldBulkJob) {
    auto first = pipeline::enqueue_upload(h.worker, job(0, "first.StormReplay"), false);
    ASSERT_TRUE(api->wait_parked(1));
    std::vector<pipeline::UploadReply> bulk;
    for (int i = 1; i <= 3; ++i) bulk.push_back(pipeline::enqueue_upload(h.worker, job(i, "bulk" + std::to_string(i) + ".StormReplay"), false));
    ASSERT_TRUE(wait_queued(2));  // the dispatcher holds bulk1 while it waits for the permit
    auto fresh = pipeline::enqueue_upload(h.worker, job(4, "fresh.StormReplay"), true);
    EXPECT_EQ(h.worker.pending(), 5U);
    api->release(5);
    EXPECT_EQ(first.wait()->tarvix_status.kind(), model::UploadStatusKind::Queued);
    EXPECT_EQ(fresh.wait()->tarvix_status.kind(), model::UploadStatusKind::Queued);
    for (auto& r : bulk) EXPECT_TRUE(r.wait());
    // bulk1 was already held by the dispatcher when the fresh replay came.
    EXPECT_EQ(api->order(), (std::vector<std::string>{"first.StormReplay", "bulk1.StormReplay", "fresh.StormReplay",
                                                      "bulk2.StormReplay", "bulk3.StormReplay"}));
    EXPECT_TRUE(h.wait_no_pending());
}

TEST_F(UploadWorkerTest, ACancelledScansQueuedJobsAreAnsweredWithoutUploading) {
    struct Case {
        const char* name;
        bool quota;
        UploadStatus expected;
    } cases[] = {{"cancelled", false, UploadStatus::error("Scan cancelled")},
                 {"quota", true, UploadStatus::rate_limited("")}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto blocker = pipeline::enqueue_upload(h.worker, job(n == 0 ? 0 : 5, "blocker.StormReplay"), true);
        ASSERT_TRUE(api->wait_parked(1));
        state::ScanCancellation scan;
        std::vector<pipeline::UploadReply> replies;
        for (int i = 1; i <= 3; ++i) {
            auto j = job(i, c.name + std::to_string(i) + ".StormReplay");
            j.scan = pipeline::ScanLink{scan};
            replies.push_back(pipeline::enqueue_upload(h.worker, std::move(j), false));
        }
        EXPECT_EQ(h.worker.pending(), 4U);
        ASSERT_TRUE(wait_queued(2));  // the first scan job is held by the dispatcher
        if (c.quota) {
            scan.stop_for_quota();
        } else {
            scan.cancel();
        }
        api->release(1);
        EXPECT_TRUE(blocker.wait());
        // The job the dispatcher held ends at its first step as cancelled (a scan counts it as deferred
        // when its quota flag is set); the queued ones are answered without taking a permit.
        EXPECT_EQ(replies[0].wait()->tarvix_status, UploadStatus::error("Scan cancelled"));
        EXPECT_EQ(replies[1].wait()->tarvix_status, c.expected);
        EXPECT_EQ(replies[2].wait()->tarvix_status, c.expected);
        EXPECT_EQ(api->order().size(), static_cast<std::size_t>(n + 1));  // none of them uploaded
        EXPECT_TRUE(h.wait_no_pending());
        ++n;
    }
}

class ZeroLimitWorkerTest : public UploadWorkerTest {
protected:
    ZeroLimitWorkerTest() : UploadWorkerTest(0) {}
};

TEST_F(ZeroLimitWorkerTest, ALimitOfZeroRunsOneJobAtATime) {
    auto a = pipeline::enqueue_upload(h.worker, job(0, "a.StormReplay"), true);
    auto b = pipeline::enqueue_upload(h.worker, job(1, "b.StormReplay"), true);
    ASSERT_TRUE(api->wait_parked(1));
    EXPECT_EQ(api->parked(), 1);
    EXPECT_FALSE(b.ready());
    api->release(2);
    EXPECT_TRUE(a.wait());
    EXPECT_TRUE(b.wait());
}

TEST_F(UploadWorkerTest, AfterTheWorkerIsGoneAReplyEndsAtOnce) {
    h.runtime.shutdown();
    auto reply = pipeline::enqueue_upload(h.worker, job(0, "late.StormReplay"), true);
    EXPECT_TRUE(reply.ready());
    EXPECT_FALSE(reply.wait());
    EXPECT_EQ(h.worker.pending(), 0U);
    EXPECT_EQ(pipeline::enqueue_upload(pipeline::UploadWorkerHandle{}, job(1, "x.StormReplay"), true).wait(),
              std::nullopt);
}

/// A worker on a runtime that may hold six threads: the dispatcher, a job and up to two blocking
/// threads, with room to spare once the test lets them go.
class ThreadLimitWorkerTest : public UploadWorkerTest {
protected:
    ThreadLimitWorkerTest() : UploadWorkerTest(1, runtime::RuntimeOptions{.blocking_threads = 2, .max_threads = 6}) {}

    /// Tasks that take every thread left, until they are cancelled.
    std::vector<runtime::TaskHandle> take_every_thread() {
        std::vector<runtime::TaskHandle> fillers;
        for (;;) {
            try {
                fillers.push_back(h.runtime.spawn("filler", [](std::stop_token stop) {
                    std::mutex m;
                    std::condition_variable_any cv;
                    std::unique_lock lock(m);
                    cv.wait(lock, stop, [] { return false; });
                }));
            } catch (const std::system_error&) {
                return fillers;
            }
        }
    }
};

TEST_F(ThreadLimitWorkerTest, AJobWithoutAThreadIsLoggedAndTriedAgainAndLaterJobsStillUpload) {
    ledger_test::LogCapture log;
    h.clock->set_auto_advance(false);
    auto fillers = take_every_thread();
    ASSERT_FALSE(fillers.empty());
    const auto stuck = job(0, "stuck.StormReplay");
    auto first = pipeline::enqueue_upload(h.worker, stuck, true);
    // The dispatcher waits a second before it tries again, rather than ending.
    ASSERT_TRUE(h.clock->wait_for_sleepers(1));
    EXPECT_FALSE(first.ready());
    const auto lines = log.messages("tarvix_uploader_lib::pipeline");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Could not start the upload of " + stuck.path.string() +
                                 "; trying again in 1 s: Resource temporarily unavailable");

    for (auto& f : fillers) f.cancel();
    for (auto& f : fillers) ASSERT_TRUE(f.wait());
    h.clock->set_auto_advance(true);
    h.clock->advance(std::chrono::seconds{1});
    api->release(2);
    ASSERT_TRUE(test_support::wait_until([&] { return first.ready(); }));
    EXPECT_EQ(first.wait()->tarvix_status.kind(), model::UploadStatusKind::Queued);
    auto later = pipeline::enqueue_upload(h.worker, job(1, "later.StormReplay"), false);
    ASSERT_TRUE(test_support::wait_until([&] { return later.ready(); }));
    EXPECT_EQ(later.wait()->tarvix_status.kind(), model::UploadStatusKind::Queued);
    EXPECT_EQ(api->order(), (std::vector<std::string>{"stuck.StormReplay", "later.StormReplay"}));
}

}  // namespace
