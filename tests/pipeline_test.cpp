// One replay's road through the real pipeline: real replay files, a real ledger file, the real
// service client against a fake service on 127.0.0.1, the worker on a ManualClock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ledger/path_key.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline/retry.hpp"
#include "pipeline_fixture.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"

namespace {

using namespace tarvix_uploader_lib;
using namespace pipeline_fixture;
using fake_service::Answer;
using model::SkipReason;
using model::UploadStatus;
using model::UploadStatusKind;
using std::chrono::milliseconds;

// GoogleTest builds a new fixture object for each test, so no ledger row, scripted answer, pause
// gate or clock time carries over from one test to the next. Tests that need this separation
// between the cases of one table build a Harness of their own inside the loop.
class PipelineTest : public ::testing::Test {
protected:
    Harness h;
};

// Follows one accepted upload through the four places it must show up in alike: the job's answer,
// the request the service received, the ledger row and the events.
TEST_F(PipelineTest, NewReplayIsUploadedRecordedAndAnnounced) {
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    const fs::path file = h.copy_sample("HanamuraSL1_89566.StormReplay", in_toon("new.StormReplay"));
    const auto result = h.run(file);
    ASSERT_TRUE(result);
    // The scripted body holds only a status, so the message in the answer is filled in on the
    // program's side.
    EXPECT_EQ(result->tarvix_status, UploadStatus::queued("Processed replay"));
    EXPECT_EQ(result->file_name, "new.StormReplay");
    EXPECT_EQ(result->file_hash, hash_of(file));
    EXPECT_EQ(result->map_name, "Hanamura Temple");
    // Game type and major patch joined into one text. Without a major patch the field stays
    // absent, as FactsAndNamesFromTheSummary checks.
    EXPECT_EQ(result->game_result, "Storm League (2.55.3)");
    EXPECT_FALSE(result->batch_mode);

    const auto sent = h.service.requests("/api/upload-replay");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].files.find("file")->second.content, test_support::read_file(file));
    EXPECT_EQ(sent[0].files.find("file")->second.filename, "new.StormReplay");
    // The toon sent with the file is the one in the folder path that in_toon built, not a value
    // set on the job.
    EXPECT_EQ(sent[0].files.find("ownerToon")->second.content, kToon);

    const auto rows = rows_by_hash(*h.ledger, result->file_hash);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].status, "queued");
    EXPECT_TRUE(rows[0].listed);
    EXPECT_EQ(rows[0].file_path, file.string());  // the real path, never its key
    // A queued replay is settled, so it has no time for another attempt and a retry pass has
    // nothing to pick up.
    EXPECT_FALSE(rows[0].next_attempt_at);

    // The order is part of the contract: progress is finished before the outcome is announced, and
    // upload-success comes before replay-processed.
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-progress",
                                                             "upload-success", "replay-processed"}));
    const auto progress = h.events->payloads("upload-progress");
    EXPECT_EQ(progress[0].find("stage")->string(), "hashing");
    EXPECT_EQ(progress[1].find("stage")->string(), "uploading_tarvix");
    EXPECT_EQ(progress[2].find("stage")->string(), "complete");
    EXPECT_EQ(*progress[2].find("progress")->as_u64(), 100U);
    // Progress events and the final answer share one id, which is what ties them to the same job.
    EXPECT_EQ(progress[0].find("id")->string(), result->id);
    // Exact equality works only because the clock is manual: time moves when something sleeps or
    // the test moves it, not while these checks run.
    EXPECT_EQ(h.ctx->activity_clock->last_activity_ms(), h.clock->now_ms());
    EXPECT_TRUE(pipeline::uploads_idle(*h.ctx));
    EXPECT_TRUE(h.wait_no_pending());
}

// Two separate checks keep a game from being uploaded twice. The hash catches identical bytes
// before any parsing; the fingerprint catches the same game in different bytes, which takes a
// parsed replay. The first upload must have its row before either check can find it.
TEST_F(PipelineTest, DuplicatesByHashAndByFingerprintAreNotUploadedAgain) {
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    const fs::path first = h.copy_sample("VolskayaFoundry1_77548.StormReplay", "a.StormReplay");
    ASSERT_EQ(h.run(first)->tarvix_status.kind(), UploadStatusKind::Queued);
    // Drops the events of the first upload, so the list compared below belongs to the copy alone.
    h.events->clear();

    // The same bytes under another name: settled by content, never parsed (no map in the answer).
    const fs::path same = h.copy_sample("VolskayaFoundry1_77548.StormReplay", "copy.StormReplay");
    const auto by_hash = h.run(same);
    EXPECT_EQ(by_hash->tarvix_status, UploadStatus::duplicate());
    EXPECT_FALSE(by_hash->map_name);
    // One progress event fewer than for an upload, and no upload-success, since nothing was sent.
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"upload-progress", "upload-progress", "replay-processed"}));

    // The same game saved with other bytes (another account's copy): settled by fingerprint.
    const fs::path other = h.copy_sample("VolskayaFoundry1_77548.StormReplay", "other.StormReplay", "trailing bytes");
    const auto by_fingerprint = h.run(other);
    EXPECT_EQ(by_fingerprint->tarvix_status, UploadStatus::duplicate());
    // A map name is present here, unlike for the identical copy: the bytes appended after the
    // archive change the hash but leave the replay readable.
    EXPECT_EQ(by_fingerprint->map_name, "Volskaya Foundry");
    EXPECT_EQ(h.service.count("/api/upload-replay"), 1U);
    // The second set of bytes gets a row under its own hash, so the next copy of it can be settled
    // by hash.
    EXPECT_EQ(rows_by_hash(*h.ledger, hash_of(other)).size(), 1U);
}

// An outcome is stored with the version of whatever decided it. The patch rule comes from the
// policy, so that row carries the policy version; brawl, unknown mode and unreadable come from
// reading the file, so those rows carry the parser version. No case here has both.
TEST_F(PipelineTest, PolicyAndReadabilityOutcomesAreRecordedWithTheirVersions) {
    struct Case {
        const char* name;
        std::string content;  // the file's bytes
        UploadStatus expected;
        bool policy_version;
        bool parser_version;
    };
    const std::string sample = test_support::read_file(test_support::replay_dir() / "HanamuraSL1_89566.StormReplay");
    const std::string old = test_support::read_file(test_support::replay_dir() / "HanamuraTemple2_67679.StormReplay");
    const std::string brawl =
        test_support::read_file(test_support::replay_dir() / "EscapeFromBraxis(Heroic)1_70200.StormReplay");
    const std::string unknown = test_support::read_file(test_support::replay_dir() / "TowersofDoom1_39445.StormReplay");
    const Case cases[] = {
        {"old patch", old, UploadStatus::skipped(SkipReason::OldPatch), true, false},
        {"brawl", brawl, UploadStatus::skipped(SkipReason::Brawl), false, true},
        {"unknown mode", unknown, UploadStatus::skipped(SkipReason::UnknownMode), false, true},
        {"not an archive", "this is not a replay", UploadStatus::unreadable(""), false, true},
        {"truncated", sample.substr(0, 4096), UploadStatus::unreadable(""), false, true},
        {"empty", "", UploadStatus::unreadable(""), false, true},
    };
    // The cases can share one ledger only because their contents differ. Two cases with the same
    // bytes would have the same hash, and the second would end as a duplicate instead of the
    // expected status.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = h.replays / (std::string(c.name) + ".StormReplay");
        test_support::write_file(file, c.content);
        const auto result = h.run(file);
        ASSERT_TRUE(result);
        // The reason text depends on where reading fails, so the table holds an empty placeholder
        // and only the kind is compared, plus the fact that some message is given.
        if (c.expected.kind() == UploadStatusKind::Unreadable) {
            EXPECT_EQ(result->tarvix_status.kind(), UploadStatusKind::Unreadable);
            EXPECT_FALSE(result->tarvix_status.message().empty());
        } else {
            EXPECT_EQ(result->tarvix_status, c.expected);
        }
        // The row is found by the hash of the content, which exists for the empty file too:
        // SHA-256 of zero bytes is a normal digest, so even that file is recorded.
        const auto rows = rows_by_hash(*h.ledger, util::sha256_hex(c.content));
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].policy_version.has_value(), c.policy_version);
        if (c.policy_version) {
            EXPECT_EQ(rows[0].policy_version, "test-policy");
        }
        // Compares an optional with 2, so an absent version and any other version both count as
        // false.
        EXPECT_EQ(rows[0].parser_version == std::optional<std::int64_t>(2), c.parser_version);
    }
    EXPECT_EQ(rows_by_hash(*h.ledger, util::sha256_hex(std::string("this is not a replay")))[0].message,
              "Not a readable replay archive: MPQ: invalid MPQ archive: bad magic");
    // None of the six files may reach the service; they are settled locally.
    EXPECT_EQ(h.service.count("/api/upload-replay"), 0U);
}

// A file over the size limit is still hashed, because the ledger row and the duplicate check both
// rest on the hash. Skipping without one would leave nothing to recognise the file by.
TEST_F(PipelineTest, AFileTooLargeIsHashedAsAStreamAndRecordedOnce) {
    struct Case {
        const char* what;
        std::uint64_t policy_limit;
        std::uint64_t size;  // of a sparse file of zeros
    } cases[] = {
        {"beyond the policy's limit", 1000, 2000},
        // "No limit" from the policy still meets the local ceiling: hashed, never held.
        {"beyond what is ever read, with no policy limit", 0, pipeline::kMaxReplayBytes + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Harness per case, so the policy stored for one limit and the rows written under it
        // do not affect the other.
        Harness t;
        policy::CutoffPolicy p = test_policy(t.now_secs());
        p.maxFileSizeBytes = c.policy_limit;
        // Must be stored before the job runs, since it replaces the policy the Harness put in the
        // cache.
        t.cache->store_policy(p);
        const fs::path big = t.replays / "big.StormReplay";
        // Sparse, so a file one byte beyond the local ceiling has the full length without its
        // zeros being written to the disk.
        ASSERT_TRUE(test_support::sparse_file(big, c.size));
        const auto result = t.run(big);
        EXPECT_EQ(result->tarvix_status, UploadStatus::skipped(SkipReason::TooLarge));
        EXPECT_EQ(result->file_hash.size(), 64U);  // hashed as a stream, never held
        // Before: no hash, so no row: the file showed in no history and counted as new forever.
        const auto rows = rows_by_hash(*t.ledger, result->file_hash);
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].skip_reason, "too_large");
        // The limit came from the policy, so the row names the policy version, as for an old
        // patch. This holds for the second case as well, where the local ceiling decided.
        EXPECT_EQ(rows[0].policy_version, policy::policy_version(p));
        EXPECT_TRUE(rows[0].listed);
        const auto meta = pipeline::file_meta(big);
        // The lookup uses only the path key, the size and the modification time, so a later pass
        // can recognise the file without hashing it again.
        EXPECT_EQ(t.ledger->known_file_state(ledger::path_key(big), meta->size, meta->modified_ms),
                  ledger::KnownFileState::Skipped);

        // A copy elsewhere is the same content: a duplicate, like any other replay.
        const fs::path copy = t.replays / "copy.StormReplay";
        fs::copy_file(big, copy);
        // The copy breaks the same size limit, yet the answer is duplicate and not too_large:
        // content already in the ledger is settled before the limit gives its verdict.
        EXPECT_EQ(t.run(copy)->tarvix_status, UploadStatus::duplicate());
        EXPECT_EQ(rows_by_hash(*t.ledger, result->file_hash).size(), 1U);
        EXPECT_EQ(t.service.count("/api/upload-replay"), 0U);
    }
}

// Each entry is something a plain open and read would handle badly or not at all. Opening a FIFO
// for reading can block until a writer appears, /dev/zero never ends, and a link loop leads to no
// file. The worker must answer each job and stay able to take the next.
TEST_F(PipelineTest, HostileFilesEndWithAClearMessageAndTheWorkerGoesOn) {
    const fs::path fifo = h.replays / "fifo.StormReplay";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", h.replays / "device.StormReplay");
    // These two links point at each other, so neither ever resolves to a file.
    fs::create_symlink(h.replays / "b.StormReplay", h.replays / "a.StormReplay");
    fs::create_symlink(h.replays / "a.StormReplay", h.replays / "b.StormReplay");
    fs::create_directories(h.replays / "folder.StormReplay");
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {fifo, "Not a regular file"},
        {h.replays / "device.StormReplay", "Not a regular file"},
        {h.replays / "a.StormReplay", "Not a regular file"},
        {h.replays / "folder.StormReplay", "Is a directory (os error 21)"},
        {h.replays / "gone.StormReplay", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        h.events->clear();
        const auto result = h.run(c.path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->tarvix_status, UploadStatus::error(c.message));
        // Such a job still reports progress, but ends in upload-error, with neither upload-success
        // nor replay-processed.
        EXPECT_EQ(h.events->names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-error"}));
    }
    EXPECT_EQ(row_count(*h.ledger), 0U);  // nothing written: offered again, tried again

    // A name that is not UTF-8 is still a replay: uploaded, its name shown with a replacement.
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    // The byte 0xFF never occurs in UTF-8. The file is opened by its real name, while the name
    // shown has that byte replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    const fs::path odd = h.copy_sample("LostCavernTeamAllLeft1.StormReplay", "odd\xff.StormReplay");
    const auto uploaded = h.run(odd);
    EXPECT_EQ(uploaded->tarvix_status.kind(), UploadStatusKind::Queued);
    EXPECT_EQ(uploaded->file_name, "odd\xef\xbf\xbd.StormReplay");
}

// The same upload meets three refusals. Only the rate limit is temporary: it raises the pause gate
// and schedules a retry. The two forbidden outcomes leave the gate at zero and set no next
// attempt, but add events of their own.
TEST_F(PipelineTest, ServiceAnswersDecideStatusPauseAndEvents) {
    // The service sends only the message; the type is added when the event is built.
    const std::string forbidden_json = R"({"type":"Forbidden","message":"banned"})";
    struct Case {
        const char* name;
        Answer answer;
        UploadStatus expected;
        std::vector<std::string> extra_events;  // besides progress, success and processed
        std::uint64_t gate_secs;
        bool retry_scheduled;
    };
    const Case cases[] = {
        {"rate limited", Answer{429, "", {{"Retry-After", "30"}}}, UploadStatus::rate_limited("Rate limited (HTTP 429)"),
         {}, 30, true},
        {"forbidden", Answer{403, R"({"message":"banned"})"}, UploadStatus::forbidden("banned"), {"auth-forbidden"}, 0,
         false},
        {"upgrade required", Answer{426, R"({"error":"Update the uploader"})"},
         UploadStatus::forbidden("Update the uploader"), {"upgrade-required", "auth-forbidden"}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Harness per case, because the gate raised for the rate limit would otherwise still
        // stand when the later cases check for zero.
        Harness t;
        t.service.script("POST", "/api/upload-replay", {c.answer});
        const fs::path file = t.copy_sample("SilverCity1_85267.StormReplay", "a.StormReplay");
        const auto result = t.run(file);
        EXPECT_EQ(result->tarvix_status, c.expected);
        for (const auto& name : c.extra_events) EXPECT_EQ(t.events->count(name), 1U) << name;
        if (std::string_view(c.name) == "forbidden") {
            EXPECT_EQ(json::write(t.events->payloads("auth-forbidden")[0]), forbidden_json);
        }
        // This event follows even an answer that refused the file, so it must not be read as
        // acceptance. The status in the result tells what the service decided.
        EXPECT_EQ(t.events->count("upload-success"), 1U);
        // The gate holds a point in time in milliseconds, not a duration, and zero means it was
        // never raised. Retry-After 30 gives the current time plus 30 * 1000; the clock has not
        // moved since the answer, so the sum matches exactly.
        EXPECT_EQ(t.ctx->pause_gate.load(), c.gate_secs == 0 ? 0 : t.clock->now_ms() + c.gate_secs * 1000);
        const auto rows = rows_by_hash(*t.ledger, result->file_hash);
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].next_attempt_at.has_value(), c.retry_scheduled);
    }
}

// The quota is a state of the whole pipeline, not of one replay: one answer sets it, later jobs
// are deferred without asking the service, and the first accepted upload removes it.
TEST_F(PipelineTest, DailyQuotaDefersUploadsUntilMidnightAndAnAcceptedUploadClearsIt) {
    h.service.script("POST", "/api/upload-replay",
                     {Answer{429, R"({"code":"DAILY_QUOTA","error":"Quota used"})"}, Answer{200, kQueued}});
    // The clock starts at 12:00 UTC, so the reset is twelve hours ahead: 1740830400 s + 43200 s =
    // 1740873600 s, here in milliseconds.
    const auto midnight = pipeline::next_utc_midnight_ms(h.clock->now_ms());
    const auto first = h.run(h.copy_sample("SilverCity1_85267.StormReplay", "a.StormReplay"));
    EXPECT_EQ(first->tarvix_status, UploadStatus::rate_limited("Quota used"));
    // The ledger keeps attempt times in seconds while the pipeline computes in milliseconds, hence
    // the division by 1000.
    EXPECT_EQ(rows_by_hash(*h.ledger, first->file_hash)[0].next_attempt_at, static_cast<std::int64_t>(midnight / 1000));
    const auto quota = pipeline::daily_quota_now(*h.ctx);
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->reset_at_ms, midnight);
    EXPECT_TRUE(quota->rescan_on_reset);
    EXPECT_EQ(h.events->count("daily-quota-changed"), 1U);

    // While it lasts, a new replay is deferred without an upload, to the same reset time.
    const auto second = h.run(h.copy_sample("LostCavernTeamAllLeft1.StormReplay", "b.StormReplay"));
    EXPECT_EQ(second->tarvix_status, UploadStatus::rate_limited("Quota used"));
    EXPECT_EQ(rows_by_hash(*h.ledger, second->file_hash)[0].next_attempt_at, static_cast<std::int64_t>(midnight / 1000));
    // Still one request: the second replay was deferred before anything was sent.
    EXPECT_EQ(h.service.count("/api/upload-replay"), 1U);
    EXPECT_EQ(h.events->count("daily-quota-changed"), 1U);  // the same quota again announces nothing

    // After midnight the deferred replay goes through, and the accepted upload clears the state.
    h.clock->set(h.clock->now() + std::chrono::hours{24});
    // Twelve hours past the reset the quota no longer applies, before any upload has cleared it.
    EXPECT_FALSE(pipeline::daily_quota_now(*h.ctx));
    // A rate-limited row does not count as settled, or this second run of the same file would come
    // back as a duplicate.
    EXPECT_EQ(h.run(h.replays / "b.StormReplay")->tarvix_status.kind(), UploadStatusKind::Queued);
    // One event for the quota being set and one for its being cleared.
    EXPECT_EQ(h.events->count("daily-quota-changed"), 2U);
    EXPECT_FALSE(pipeline::daily_quota_active(*h.ctx, 0));
}

// While the first upload is in flight there is no row yet, so the ledger alone cannot tell the
// second job that its replay is being handled. The claims on hash and fingerprint cover that gap,
// and the two cases exercise one kind each.
TEST_F(PipelineTest, TwoJobsRacingForOneReplayUploadItOnce) {
    struct Case {
        const char* name;
        std::string appended;  // empty: byte-identical copies (same hash); else same game, other bytes
    } cases[] = {{"same content", ""}, {"same game", "other bytes"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        Gate g;
        // The handler parks the request, which keeps the first job in flight for as long as the
        // test needs. It would answer a second upload just as readily, so the request count below
        // is what proves there was none.
        t.service.on("POST", "/api/upload-replay", [&](const httplib::Request&) {
            g.wait_open();
            return Answer{200, kQueued};
        });
        const fs::path a = t.copy_sample("IndustrialDistrictMacPlayers1_91418.StormReplay", "a.StormReplay");
        const fs::path b = t.copy_sample("IndustrialDistrictMacPlayers1_91418.StormReplay", "b.StormReplay", c.appended);
        auto first = pipeline::enqueue_upload(t.worker, pipeline::UploadJob{a, std::nullopt, std::nullopt}, true);
        ASSERT_TRUE(g.wait_for_waiting(1));  // the first job holds its claims while its upload is parked
        auto second = pipeline::enqueue_upload(t.worker, pipeline::UploadJob{b, std::nullopt, std::nullopt}, true);
        // The copy waits for its twin's outcome instead of ending without a row.
        ASSERT_TRUE(test_support::wait_until([&] { return t.worker.pending() == 2; }));
        // Must come before either wait: the first job cannot answer until its request is released,
        // and the second waits for the first.
        g.open();
        EXPECT_EQ(first.wait()->tarvix_status.kind(), UploadStatusKind::Queued);
        EXPECT_EQ(second.wait()->tarvix_status, UploadStatus::duplicate());
        EXPECT_EQ(t.service.count("/api/upload-replay"), 1U);
        // Before: no row for the copy until a later pass. Now its path is known as handled.
        const auto meta = pipeline::file_meta(b);
        EXPECT_EQ(t.ledger->known_file_state(ledger::path_key(b), meta->size, meta->modified_ms),
                  ledger::KnownFileState::Settled);
        EXPECT_EQ(t.run(b)->tarvix_status, UploadStatus::duplicate());
        ++n;
    }
    EXPECT_EQ(n, 2);
}

// Calls process_replay directly rather than through the worker, because the test needs to hold the
// stop token itself and trigger it at an exact moment, while the service is handling the request.
TEST_F(PipelineTest, AnUploadCutShortByShutdownIsNotRecordedAsAFailure) {
    std::stop_source task;
    h.service.on("POST", "/api/upload-replay", [&](const httplib::Request&) {
        task.request_stop();  // the program shuts down while the upload is being sent
        return Answer{500, ""};
    });
    const fs::path file = h.copy_sample("SilverCity1_85267.StormReplay", "a.StormReplay");
    const auto result = pipeline::process_replay(pipeline::UploadJob{file, std::nullopt, std::nullopt}, h.ctx,
                                                 task.get_token());
    // No result at all, rather than an error status: the 500 would normally be recorded as a
    // failure, but after the stop it says nothing about the replay.
    EXPECT_FALSE(result);
    // A 500 is otherwise tried again, as the retry test shows with three requests for one job. The
    // stop ends that after the first.
    EXPECT_EQ(h.service.count("/api/upload-replay"), 1U);
    EXPECT_EQ(row_count(*h.ledger), 0U);  // no retryable error row: the next start tries it afresh
    // The early exit must also release the in-flight upload, or the pipeline would look busy for
    // good.
    EXPECT_TRUE(pipeline::uploads_idle(*h.ctx));
    EXPECT_EQ(h.events->count("replay-processed"), 0U);
}

// Checks the gate through a whole job first, then its edge cases directly on a separate atomic.
TEST_F(PipelineTest, PauseGateHoldsUploadsAndJitterFollowsTheWait) {
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    const auto start = h.clock->now_ms();
    pipeline::raise_pause_gate(h.ctx->pause_gate, start, std::chrono::seconds{3});
    pipeline::raise_pause_gate(h.ctx->pause_gate, start, std::chrono::seconds{1});  // never lowered
    // The gate keeps the later of the two times: start + 1000 does not replace start + 3000.
    EXPECT_EQ(h.ctx->pause_gate.load(), start + 3000);
    // Sleeps are logged from the clock's creation on, so the count taken here marks where this
    // job's own sleeps begin.
    const auto sleeps_before = h.clock->sleeps().size();
    EXPECT_EQ(h.run(h.copy_sample("SilverCity1_85267.StormReplay", "a.StormReplay"))->tarvix_status.kind(),
              UploadStatusKind::Queued);
    auto sleeps = h.clock->sleeps();
    sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before));
    // Stops the test before the fixed indexes below could read past the end.
    ASSERT_GE(sleeps.size(), 3U);
    // The three-second wait is taken as three sleeps of one second, not as a single long one.
    EXPECT_EQ(sleeps[0], milliseconds{1000});
    EXPECT_EQ(sleeps[1], milliseconds{1000});
    EXPECT_EQ(sleeps[2], milliseconds{1000});
    for (std::size_t i = 3; i < sleeps.size(); ++i) EXPECT_LT(sleeps[i], milliseconds{751});  // the jitter

    std::atomic<std::uint64_t> gate{0};
    EXPECT_TRUE(pipeline::pause_gate_wait(gate, *h.clock));
    std::uint64_t max = 0;
    // The plain sum would wrap: max - 5 + 10000 comes to 9994, a time long past, and the gate
    // would stand open. Saturating keeps it closed.
    pipeline::raise_pause_gate(gate, std::numeric_limits<std::uint64_t>::max() - 5, std::chrono::seconds{10});
    max = gate.load();
    EXPECT_EQ(max, std::numeric_limits<std::uint64_t>::max());  // saturates
    std::stop_source stop;
    stop.request_stop();
    // A gate at the maximum would never open by itself, so only the stop can end this wait, and
    // false tells the caller not to go on.
    EXPECT_FALSE(pipeline::pause_gate_wait(gate, *h.clock, stop.get_token()));
}

// The rate is permits per minute: 2 gives one every 30 s, 50 one every 1200 ms. As many permits as
// the rate are available at the start, so a short burst does not wait.
TEST(RateLimiterTest, BurstThenOnePermitPerPeriodAndStopWins) {
    auto clock = std::make_shared<runtime::ManualClock>(kStart);
    pipeline::RateLimiter limiter(clock, 2);
    EXPECT_EQ(limiter.period(), std::chrono::seconds{30});
    EXPECT_TRUE(limiter.acquire());
    EXPECT_TRUE(limiter.acquire());
    EXPECT_TRUE(clock->sleeps().empty());  // a full allowance at the start
    EXPECT_FALSE(limiter.try_acquire());
    EXPECT_TRUE(limiter.acquire());
    // A single sleep of one period for the third permit. The refused try_acquire before it added
    // none, so it returned without waiting.
    EXPECT_EQ(clock->sleeps(), (std::vector<milliseconds>{milliseconds{30000}}));

    std::stop_source stop;
    stop.request_stop();
    // Five minutes are ten periods, so a permit is certainly ready and the refusal below can only
    // come from the stop. The try_acquire after it confirms that the permit was there.
    clock->advance(std::chrono::minutes{5});
    EXPECT_FALSE(limiter.acquire(stop.get_token()));  // a ready permit loses to the stop
    EXPECT_TRUE(limiter.try_acquire());

    pipeline::RateLimiter fifty(clock, 50);
    EXPECT_EQ(fifty.period(), milliseconds{1200});
    pipeline::RateLimiter zero(clock, 0);
    // A rate of 0 is raised to 1, since a minute cannot be divided into zero permits.
    EXPECT_EQ(zero.rate(), 1U);
}

// Calls record_outcome directly with made-up facts, so each combination of job kind, cancellation
// and status can be checked without a replay; the file the jobs name is never created.
TEST_F(PipelineTest, OutcomesOfScanJobsAndCancelledScans) {
    // Without a scan link the job counts as one from the watcher. With one, its outcome is
    // recorded in batch mode and it follows the scan's cancellation.
    auto job_for = [&](bool scan, bool cancelled) {
        pipeline::UploadJob job{h.replays / "x.StormReplay", std::nullopt, std::nullopt};
        if (scan) {
            state::ScanCancellation c;
            if (cancelled) c.cancel();
            job.scan = pipeline::ScanLink{c};
        }
        return job;
    };
    auto facts_for = [](std::string hash) {
        pipeline::ReplayFacts f;
        f.id = util::uuid_v4_string();
        f.file_name = "x.StormReplay";
        f.file_hash = std::move(hash);
        return f;
    };
    // A duplicate found by a scan job: handed to the ledger unlisted, nothing announced.
    const auto dup = pipeline::record_outcome(*h.ctx, job_for(true, false), facts_for("h-dup"), UploadStatus::duplicate(),
                                              std::nullopt, std::nullopt, false);
    EXPECT_TRUE(dup.batch_mode);
    EXPECT_FALSE(rows_by_hash(*h.ledger, "h-dup")[0].listed);
    EXPECT_TRUE(h.events->all().empty());

    // An InFlight answer of a watcher job: progress "complete" and nothing else.
    (void)pipeline::record_outcome(*h.ctx, job_for(false, false), facts_for("h-if"), UploadStatus::in_flight(),
                                   std::nullopt, std::nullopt, false);
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"upload-progress"}));
    // In flight is not an outcome, so it leaves no row that could later pass for one.
    EXPECT_TRUE(rows_by_hash(*h.ledger, "h-if").empty());

    // Once a scan is cancelled, only settled answers to an upload are kept.
    (void)pipeline::record_outcome(*h.ctx, job_for(true, true), facts_for("h-ok"), UploadStatus::success("ok"),
                                   std::nullopt, std::nullopt, true);
    (void)pipeline::record_outcome(*h.ctx, job_for(true, true), facts_for("h-rl"), UploadStatus::rate_limited("slow"),
                                   std::nullopt, std::nullopt, true);
    EXPECT_EQ(rows_by_hash(*h.ledger, "h-ok").size(), 1U);
    // A rate limit would only have scheduled another attempt, for a scan the user has ended, so it
    // is dropped. The success above is kept because it is final.
    EXPECT_TRUE(rows_by_hash(*h.ledger, "h-rl").empty());

    const auto cancelled = pipeline::cancelled_result(job_for(true, true), *h.clock);
    EXPECT_EQ(cancelled.tarvix_status, UploadStatus::error("Scan cancelled"));
    auto quota_job = job_for(true, false);
    quota_job.scan->cancellation.stop_for_quota();
    // A scan stopped by the quota is not reported as cancelled: its remaining jobs read as rate
    // limited, with an empty message.
    EXPECT_EQ(pipeline::cancelled_result(quota_job, *h.clock).tarvix_status, UploadStatus::rate_limited(""));
}

// A ledger that cannot store outcomes (a full disk): an upload is never reported as one. It is an
// error for the requester and the failed list, the watcher status learns of it once, and once rows
// are stored again it hears that too.
TEST_F(PipelineTest, OutcomesThatCannotBeStoredAreErrorsNeverUploads) {
    // This one scripted answer also serves the later uploads of the test.
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    // Has to come before the first job, while the ledger is empty. From here the service still
    // accepts uploads, but their rows cannot be stored.
    fill_disk(*h.ledger);
    const std::string sample = "HanamuraSL1_89566.StormReplay";
    const auto first = h.run(h.copy_sample(sample, in_toon("a.StormReplay")));
    ASSERT_TRUE(first);
    // The message keeps both halves: the status the service gave, in brackets, and SQLite's reason
    // for the failed write.
    EXPECT_EQ(first->tarvix_status, UploadStatus::error("Outcome not saved (queued): database or disk is full"));
    EXPECT_TRUE(rows_by_hash(*h.ledger, first->file_hash).empty());
    // Three progress events show that the upload itself ran. The ledger's trouble is announced
    // before the job's own error, and upload-success is missing although the service accepted the
    // file.
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-progress",
                                                             "ledger-write-changed", "upload-error"}));
    EXPECT_EQ(h.events->payloads("upload-error")[0].find("id")->string(), first->id);
    EXPECT_EQ(pipeline::ledger_write_error(*h.ctx), "database or disk is full");

    // A second failure tells nothing new about the ledger.
    h.events->clear();
    // The same game again with one byte appended. It is not taken for a duplicate, because the
    // first upload left no row to match by hash or fingerprint.
    const auto second = h.run(h.copy_sample(sample, in_toon("b.StormReplay"), "1"));
    EXPECT_EQ(second->tarvix_status.kind(), UploadStatusKind::Error);
    EXPECT_EQ(h.events->count("ledger-write-changed"), 0U);
    EXPECT_EQ(h.events->count("upload-success"), 0U);

    free_disk(*h.ledger);
    h.events->clear();
    const auto third = h.run(h.copy_sample(sample, in_toon("c.StormReplay"), "2"));
    // Once rows can be stored, the same game is uploaded and recorded as new, since neither failed
    // attempt left a trace in the ledger.
    EXPECT_EQ(third->tarvix_status, UploadStatus::queued("Processed replay"));
    EXPECT_EQ(rows_by_hash(*h.ledger, third->file_hash).size(), 1U);
    // The change back to working is announced once as well, and the stored error is cleared with
    // it.
    EXPECT_EQ(h.events->count("ledger-write-changed"), 1U);
    EXPECT_EQ(pipeline::ledger_write_error(*h.ctx), std::nullopt);
    EXPECT_EQ(h.service.count("/api/upload-replay"), 3U);
}

TEST_F(PipelineTest, FactsAndNamesFromTheSummary) {
    EXPECT_EQ(pipeline::file_name_of("a/b/c.StormReplay"), "c.StormReplay");
    // A path ending in a parent step or at the root has no file name; the answer is an empty
    // string, not the dots or the slash.
    EXPECT_EQ(pipeline::file_name_of("a/.."), "");
    EXPECT_EQ(pipeline::file_name_of("/"), "");
    EXPECT_EQ(pipeline::file_name_of(""), "");

    replay_parser::ReplaySummary s;
    s.map_name = "Cursed Hollow";
    s.game_type = "Quick Match";
    s.major_patch = "2.55.4";
    // Toon, name, hero and whether the player won. Li-Ming belongs to the owner toon and Muradin
    // to the folder's toon, so the hero chosen shows which of the two was followed.
    s.players = {{"1-Hero-1-1", "A", "Li-Ming", true}, {"1-Hero-1-2", "B", "Muradin", false}};
    s.has_winner = false;
    pipeline::ReplayFacts f;
    pipeline::fill_facts_from_summary(f, s, std::string("1-Hero-1-2"), {"1-Hero-1-1"});
    EXPECT_EQ(f.player_hero, "Muradin");  // the folder's toon comes before the owner toons
    // Absent means unknown, which differs from false: the player entry says false here, but
    // without a recorded winner that is not evidence of a loss.
    EXPECT_FALSE(f.player_winner);        // no winner recorded in the replay
    EXPECT_FALSE(f.fingerprint);          // an empty fingerprint stays absent
    EXPECT_FALSE(f.game_length_secs);
    s.has_winner = true;
    // With no folder toon the owner toons are tried, and the blank entry is passed over. The facts
    // object is reused, so this also shows that a second fill replaces the earlier player.
    pipeline::fill_facts_from_summary(f, s, std::nullopt, {" ", "1-Hero-1-1"});
    EXPECT_EQ(f.player_hero, "Li-Ming");
    EXPECT_EQ(f.player_winner, true);
    f.major_patch.reset();
    // The game type alone is not enough: without a patch there is no game result, rather than one
    // with empty brackets.
    EXPECT_FALSE(pipeline::build_upload_result(*h.ctx, f, UploadStatus::duplicate(), false).game_result);
}

// A better parser may read what an older one could not, so its old verdicts must not block a file
// for good. The stored version makes the purge run once and not at each call.
TEST(ParserVersionTest, OlderDecisionsArePurgedOncePerVersion) {
    test_support::TempDir dir;
    auto ledger = ledger::Ledger::open(dir.path() / "l.sqlite3").value();
    ledger::LedgerRecord r;
    r.uid = "u1";
    r.file_name = "x";
    r.file_hash = "h1";
    r.status = UploadStatus::unreadable("bad");
    r.listed = true;
    r.updated_at = std::chrono::system_clock::now();
    ASSERT_TRUE(ledger->record(r, std::nullopt).ok());  // an unreadable row of no parser version
    pipeline::check_parser_version(*ledger);
    EXPECT_EQ(ledger->meta_get("last_parser_version").value(), "2");
    EXPECT_EQ(ledger->lookup(std::string("h1"), std::nullopt), ledger::LedgerLookup::NotFound);

    // A new uid with the same hash. The earlier row was purged, so this lookup can only find the
    // new one.
    r.uid = "u2";
    ASSERT_TRUE(ledger->record(r, std::nullopt).ok());
    pipeline::check_parser_version(*ledger);  // already at version 2: nothing purged
    EXPECT_EQ(ledger->lookup(std::string("h1"), std::nullopt), ledger::LedgerLookup::Settled);
}

// Covers the whole way back of a failed upload: an error row with a next attempt, a pass that
// finds it due, and a second job that settles the same row.
TEST_F(PipelineTest, RetryPassQueuesDueRowsAndFindsFilesBehindOldPathKeys) {
    // The first job uses up the three 500 answers within its own attempts, which leaves the 200
    // for the retried job; hence four requests in total below.
    h.service.script("POST", "/api/upload-replay", {Answer{500, ""}, Answer{500, ""}, Answer{500, ""}, Answer{200, kQueued}});
    const fs::path file = h.copy_sample("SilverCity1_85267.StormReplay", "Mixed Case/A.StormReplay");
    const auto failed = h.run(file);
    ASSERT_EQ(failed->tarvix_status.kind(), UploadStatusKind::Error);

    // Rows written by older versions may hold the path's key instead of the path.
    const std::string key = ledger::path_key(file);
    // The folder and file names are in mixed case so that key and path differ. If they were equal,
    // the rewrite below would change nothing and the test would prove nothing.
    ASSERT_NE(key, file.string());
    EXPECT_EQ(pipeline::resolve_retry_path(key), file);
    EXPECT_EQ(pipeline::resolve_retry_path(file.string()), file);
    // For a key with no file behind it the answer is empty, not a guessed path.
    EXPECT_FALSE(pipeline::resolve_retry_path(ledger::path_key(h.replays / "gone.StormReplay")));
    // The update needs no condition, because the failed upload is the only row in this ledger.
    h.ledger->with_connection([&](ledger::sqlite::Connection& c) {
        auto stmt = c.prepare("UPDATE replays SET file_path = ?1");
        stmt.bind(1, key);
        stmt.run();
    });

    // Far enough ahead for the row's next attempt to be due.
    h.clock->set(h.clock->now() + std::chrono::hours{7});
    // Whole seconds, the unit in which the ledger keeps attempt times.
    const auto now = std::chrono::floor<std::chrono::seconds>(h.clock->now());
    auto claims = pipeline::requeue_due_retries(h.ctx, h.worker, now);
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_TRUE(claims[0].wait());  // the retried job has answered and its row was claimed
    EXPECT_EQ(h.service.count("/api/upload-replay"), 4U);
    const auto rows = rows_by_hash(*h.ledger, failed->file_hash);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].status, "queued");
    // Recording the retried job also puts the real path back in place of the key.
    EXPECT_EQ(rows[0].file_path, file.string());
}

}  // namespace
