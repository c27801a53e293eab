// The folder scan over real replay files: the first scan and the rescan, the preflight, in-scan
// duplicates, the daily-quota stop and the rescan after the reset, cancellation, hostile files,
// and the pre-filter's tally rules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ledger/path_key.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline_fixture.hpp"
#include "scan/prefilter.hpp"
#include "scan/scan.hpp"
#include "settings/settings.hpp"

namespace {

using namespace tarvix_uploader_lib;
using namespace pipeline_fixture;
using fake_service::Answer;
using model::SkipReason;
using model::UploadStatus;

/// Every sample replay, in a toon folder of the replay folder.
std::vector<fs::path> copy_all_samples(Harness& h) {
    std::vector<fs::path> out;
    for (const fs::path& sample : test_support::replay_files()) {
        out.push_back(h.copy_sample(sample.filename().string(), in_toon(sample.filename().string())));
    }
    return out;
}

/// The samples the test policy skips, and those it takes.
constexpr std::uint64_t kSkippedSamples = 6;
constexpr std::uint64_t kWantedSamples = 6;

scan::ScanOutcome scan_folder(Harness& h, const scan::ScanControl& control = {}, const scan::ScanOptions& options = {}) {
    return scan::run_scan(scan::collect_replay_files(h.replays), h.ctx, h.worker, control, {}, options);
}

/// Waits until every job queued so far has been taken and answered (a sentinel job queued behind
/// them on the same queue answers last when one job runs at a time).
void drain_normal_queue(Harness& h) {
    auto sentinel =
        pipeline::enqueue_upload(h.worker, pipeline::UploadJob{h.replays / "sentinel", std::nullopt, std::nullopt}, false);
    (void)sentinel.wait();
}

TEST(ScanTest, FirstScanSettlesEveryFileAndTheRescanReadsNothing) {
    Harness h(true);  // the dry-run mock service answers
    const auto files = copy_all_samples(h);
    ASSERT_EQ(files.size(), kSkippedSamples + kWantedSamples);
    const auto first = scan_folder(h);
    ASSERT_FALSE(first.cancelled);
    const scan::ScanCompletePayload& p = first.payload;
    EXPECT_EQ(p.total, files.size());
    EXPECT_EQ(p.processed, files.size());
    EXPECT_EQ(p.skipped, kSkippedSamples);
    EXPECT_EQ(p.uploaded + p.errors + p.duplicates, kWantedSamples);
    EXPECT_GE(p.uploaded, 1U);
    EXPECT_FALSE(p.quota_reached);
    ASSERT_TRUE(first.last_result);
    EXPECT_TRUE(first.last_result->batch_mode);
    EXPECT_EQ(h.events->count("history-changed"), 1U);
    EXPECT_EQ(h.events->count("scan-complete"), 1U);
    EXPECT_EQ(h.events->count("upload-progress"), 0U);  // scan jobs send no per-replay progress
    const auto progress = h.events->payloads("scan-progress");
    ASSERT_GE(progress.size(), 4U);
    EXPECT_EQ(progress[0].find("stage")->string(), "scanning");
    EXPECT_EQ(*progress[2].find("scanned")->as_u64(), files.size());
    EXPECT_EQ(progress.back().find("stage")->string(), "uploading");
    for (const fs::path& f : files) EXPECT_EQ(rows_by_hash(*h.ledger, hash_of(f)).size(), 1U) << f;
    const auto rows = row_count(*h.ledger);

    // Nothing changed on disk: every file is settled by its path, size and time.
    h.events->clear();
    const auto again = scan_folder(h);
    EXPECT_EQ(again.payload.total, files.size());
    EXPECT_EQ(again.payload.processed, files.size());
    EXPECT_EQ(again.payload.duplicates + again.payload.skipped, files.size());
    EXPECT_EQ(again.payload.uploaded, 0U);
    EXPECT_FALSE(again.last_result);
    EXPECT_EQ(row_count(*h.ledger), rows);
    EXPECT_EQ(h.events->count("history-changed"), 0U);
}

/// Four files the scan settles four ways: `a` is uploaded, its copy is a duplicate within the
/// scan, the service already has `b` and skips `c`.
struct FourWays {
    fs::path a, a_copy, b, c;
};

FourWays copy_four_ways(Harness& h) {
    FourWays f;
    f.a = h.copy_sample("SilverCity1_85267.StormReplay", "a.StormReplay");
    f.a_copy = h.copy_sample("SilverCity1_85267.StormReplay", "a-copy.StormReplay");
    f.b = h.copy_sample("LostCavernTeamAllLeft1.StormReplay", "b.StormReplay");
    f.c = h.copy_sample("VolskayaFoundry1_77548.StormReplay", "c.StormReplay");
    h.service.script("POST", "/api/upload-replay/check-hashes",
                     {Answer{200, R"({"existingHashes":[")" + hash_of(f.b) + R"("],"skippedHashes":[{"hash":")" +
                                      hash_of(f.c) + R"(","code":"UNSUPPORTED_PATCH"}]})"}});
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    return f;
}

TEST(ScanTest, PreflightAndInScanDuplicatesSettleFilesWithoutUploads) {
    Harness h;
    const fs::path a = h.copy_sample("SilverCity1_85267.StormReplay", "a.StormReplay");
    const fs::path a_copy = h.copy_sample("SilverCity1_85267.StormReplay", "a-copy.StormReplay");
    const fs::path a_game = h.copy_sample("SilverCity1_85267.StormReplay", "a-game.StormReplay", "other bytes");
    const fs::path b = h.copy_sample("LostCavernTeamAllLeft1.StormReplay", "b.StormReplay");
    const fs::path c = h.copy_sample("VolskayaFoundry1_77548.StormReplay", "c.StormReplay");
    h.service.script("POST", "/api/upload-replay/check-hashes",
                     {Answer{200, R"({"existingHashes":[")" + hash_of(b) + R"("],"skippedHashes":[{"hash":")" +
                                      hash_of(c) + R"(","code":"UNSUPPORTED_PATCH"}]})"}});
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    const auto outcome = scan_folder(h);
    EXPECT_EQ(outcome.payload.uploaded, 1U);
    EXPECT_EQ(outcome.payload.duplicates, 3U);  // the two copies (within the scan) and b (by the service)
    EXPECT_EQ(outcome.payload.skipped, 1U);
    EXPECT_EQ(h.service.count("/api/upload-replay"), 1U);
    EXPECT_EQ(h.service.count("/api/upload-replay/check-hashes"), 1U);

    EXPECT_EQ(rows_by_hash(*h.ledger, hash_of(a)).size(), 1U);  // one content, one row
    // The copies are not uploaded but get their rows once the original is settled, so their
    // paths count as handled (before: no row until a later pass).
    for (const fs::path& f : {a, a_copy, a_game}) {
        const auto meta = pipeline::file_meta(f);
        EXPECT_EQ(h.ledger->known_file_state(ledger::path_key(f), meta->size, meta->modified_ms),
                  ledger::KnownFileState::Settled)
            << f;
    }
    const auto game_rows = rows_where(*h.ledger, "fingerprint = ?1", *rows_by_hash(*h.ledger, hash_of(a_game))[0].fingerprint);
    ASSERT_EQ(game_rows.size(), 2U);  // the two contents of the one game
    EXPECT_EQ(std::count_if(game_rows.begin(), game_rows.end(), [](const Row& r) { return r.listed; }), 1);
    const auto b_rows = rows_by_hash(*h.ledger, hash_of(b));
    ASSERT_EQ(b_rows.size(), 1U);
    EXPECT_EQ(b_rows[0].status, "duplicate");
    // No other row shows b's game: the history shows it as the duplicate the service found.
    EXPECT_TRUE(b_rows[0].listed);
    EXPECT_TRUE(b_rows[0].fingerprint.has_value());
    const auto c_rows = rows_by_hash(*h.ledger, hash_of(c));
    ASSERT_EQ(c_rows.size(), 1U);
    EXPECT_EQ(c_rows[0].skip_reason, "unsupported_patch");
    EXPECT_EQ(c_rows[0].policy_version, "test-policy");
    EXPECT_TRUE(c_rows[0].listed);
    EXPECT_TRUE(c_rows[0].batch_mode);
}

// On a full disk nothing the scan settles can be stored: every such file is counted as an
// error, never as uploaded, skipped or a duplicate that the ledger would remember.
TEST(ScanTest, OutcomesThatCannotBeStoredCountAsErrors) {
    Harness h;
    fill_disk(*h.ledger);
    const fs::path a = copy_four_ways(h).a;
    const auto outcome = scan_folder(h);
    ASSERT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.payload.uploaded, 0U);
    EXPECT_EQ(outcome.payload.errors, 3U);      // a's upload, b's duplicate and c's skip: no rows
    EXPECT_EQ(outcome.payload.duplicates, 1U);  // the copy of a, which needs no row of its own
    EXPECT_EQ(outcome.payload.skipped, 0U);
    EXPECT_EQ(outcome.payload.processed, 4U);
    EXPECT_EQ(h.service.count("/api/upload-replay"), 1U);
    EXPECT_EQ(h.events->count("ledger-write-changed"), 1U);
    const auto failed = h.events->payloads("upload-error");
    ASSERT_EQ(failed.size(), 1U);  // the failed list shows the upload it cannot store
    EXPECT_EQ(failed[0].find("file_hash")->string(), hash_of(a));
    EXPECT_EQ(*h.events->payloads("scan-complete").back().find("errors")->as_u64(), 3U);
}

TEST(ScanTest, ARescanCountsEveryFileAsTheScanThatSettledItDid) {
    Harness h(true);
    // Three copies of a match the policy skips: one skipped, two duplicates of it.
    for (const char* name : {"ai-1.StormReplay", "ai-2.StormReplay", "ai-3.StormReplay"}) {
        h.copy_sample("AIBraxisHoldout1_90670.StormReplay", in_toon(name));
    }
    const auto first = scan_folder(h);
    EXPECT_EQ(first.payload.skipped, 1U);
    EXPECT_EQ(first.payload.duplicates, 2U);
    // A fourth copy met later is known by its content: a duplicate.
    h.copy_sample("AIBraxisHoldout1_90670.StormReplay", in_toon("ai-4.StormReplay"));
    const auto second = scan_folder(h);
    EXPECT_EQ(second.payload.skipped, 1U);
    EXPECT_EQ(second.payload.duplicates, 3U);
    // Nothing changed on disk: the same story, told from the ledger without reading a file.
    const auto third = scan_folder(h);
    EXPECT_EQ(third.payload.skipped, 1U);
    EXPECT_EQ(third.payload.duplicates, 3U);
    EXPECT_EQ(third.payload.processed, 4U);
}

TEST(ScanTest, AFolderSavedWithATrailingSeparatorKeysFilesAsTheWatcherDid) {
    Harness h(true);
    const std::vector<std::string> names{"ai-1.StormReplay", "ai-2.StormReplay", "ai-3.StormReplay"};
    for (const std::string& name : names) h.copy_sample("AIBraxisHoldout1_90670.StormReplay", in_toon(name));
    // The watcher handed the first copy over by its path below the folder: the policy skipped it.
    ASSERT_TRUE(h.run(h.replays / in_toon(names[0])));

    // The folder as a settings file of an older version kept it, with a separator at its end.
    const settings::Settings loaded =
        settings::settings_from_store(json::Object{{"replay_directory", json::Value(h.replays.string() + "/")}}).settings;
    const auto root = settings::chosen_replay_folder(loaded);
    ASSERT_TRUE(root);
    const std::vector<scan::ScanFile> files = scan::collect_replay_files(*root);
    ASSERT_EQ(files.size(), names.size());
    for (const scan::ScanFile& file : files) {
        EXPECT_EQ(ledger::path_key(file.path), ledger::path_key(h.replays / in_toon(file.path.filename().string())));
    }
    // So the scan after a restart knows the watcher's file as the skip it was, not as a duplicate
    // of its own skip.
    const auto scanned = scan::run_scan(files, h.ctx, h.worker, scan::ScanControl{});
    EXPECT_EQ(scanned.payload.skipped, 1U);
    EXPECT_EQ(scanned.payload.duplicates, 2U);
}

TEST(ScanTest, AnEmptyListStillReportsItsStages) {
    Harness h;
    const auto outcome = scan::run_scan({}, h.ctx, h.worker, scan::ScanControl{});
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"scan-progress", "scan-progress", "scan-progress", "scan-complete"}));
    EXPECT_EQ(outcome.payload, scan::ScanCompletePayload{});
    EXPECT_EQ(json::write(scan::to_json(outcome.payload)),
              R"({"processed":0,"total":0,"duplicates":0,"skipped":0,"uploaded":0,"errors":0,"quota_reached":false,)"
              R"("quota_deferred":0})");
    EXPECT_EQ(h.service.count("/api/upload-replay/check-hashes"), 0U);
    EXPECT_EQ(row_count(*h.ledger), 0U);
}

TEST(ScanTest, OneProgressEventPerChunkOf64) {
    Harness h;
    for (int i = 0; i < 65; ++i) test_support::write_file(h.replays / ("junk" + std::to_string(i) + ".StormReplay"), "junk " + std::to_string(i));
    const auto outcome = scan_folder(h);
    std::vector<std::uint64_t> scanned;
    for (const auto& p : h.events->payloads("scan-progress")) {
        if (p.find("stage")->string() == "scanning") scanned.push_back(*p.find("scanned")->as_u64());
    }
    EXPECT_EQ(scanned, (std::vector<std::uint64_t>{0, 0, 64, 65}));
    EXPECT_EQ(outcome.payload.errors, 65U);  // every one unreadable, each with its own row
    EXPECT_EQ(row_count(*h.ledger), 65U);
}

TEST(ScanTest, DailyQuotaStopsTheScanAndTheRescanAfterTheResetUploadsTheRest) {
    Harness h(false, 1);  // one upload at a time: the service's answers come in queue order
    const char* wanted[] = {"HanamuraSL1_89566.StormReplay", "VolskayaFoundry1_77548.StormReplay",
                            "IndustrialDistrictMacPlayers1_91418.StormReplay", "LostCavernTeamAllLeft1.StormReplay",
                            "SilverCity1_85267.StormReplay", "MissingWorkSetSlotId1.StormReplay"};
    for (const char* w : wanted) h.copy_sample(w, w);
    h.service.script("POST", "/api/upload-replay",
                     {Answer{200, kQueued}, Answer{429, R"({"code":"DAILY_QUOTA","error":"Quota used"})"},
                      Answer{200, kQueued}});
    const auto stopped = scan_folder(h);
    ASSERT_FALSE(stopped.cancelled);
    EXPECT_EQ(stopped.payload.uploaded, 1U);
    EXPECT_TRUE(stopped.payload.quota_reached);
    EXPECT_EQ(stopped.payload.quota_deferred, 5U);
    EXPECT_EQ(stopped.payload.processed, 1U);
    EXPECT_EQ(stopped.payload.quota_message, "Quota used");
    EXPECT_EQ(stopped.payload.quota_reset_at_ms, pipeline::next_utc_midnight_ms(h.clock->now_ms()));
    EXPECT_EQ(h.service.count("/api/upload-replay"), 2U);
    EXPECT_EQ(h.events->count("scan-complete"), 1U);
    EXPECT_EQ(h.events->count("scan-cancelled"), 0U);
    drain_normal_queue(h);
    EXPECT_EQ(row_count(*h.ledger), 1U);  // deferred scan jobs write nothing

    // Past midnight the retry loop expires the quota, which asks for a rescan.
    h.clock->set(h.clock->now() + std::chrono::hours{24});
    const auto expired = pipeline::daily_quota_expire(*h.ctx, h.clock->now_ms());
    ASSERT_TRUE(expired);
    EXPECT_TRUE(expired->rescan_on_reset);
    const auto rescan = scan_folder(h);
    EXPECT_EQ(rescan.payload.uploaded, 5U);
    EXPECT_EQ(rescan.payload.duplicates, 1U);
    EXPECT_FALSE(rescan.payload.quota_reached);
    EXPECT_EQ(h.service.count("/api/upload-replay"), 7U);
}

TEST(ScanTest, CancellingBetweenChunksWritesNothing) {
    Harness h;
    for (const char* w : {"SilverCity1_85267.StormReplay", "LostCavernTeamAllLeft1.StormReplay",
                          "HanamuraTemple2_67679.StormReplay"}) {
        h.copy_sample(w, w);
    }
    scan::ScanControl control;
    h.events->on_event([&](std::string_view name, const json::Value& p) {
        if (name == "scan-progress" && *p.find("scanned")->as_u64() == 1) control.cancel();
    });
    const auto outcome = scan_folder(h, control, scan::ScanOptions{1, 0});
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(h.events->count("scan-cancelled"), 1U);
    EXPECT_EQ(h.events->count("scan-complete"), 0U);
    EXPECT_EQ(row_count(*h.ledger), 0U);
    EXPECT_EQ(h.service.count("/api/upload-replay"), 0U);
}

TEST(ScanTest, CancellingDuringUploadsKeepsOnlyWhatTheServiceSettled) {
    Harness h(false, 1);
    const char* wanted[] = {"HanamuraSL1_89566.StormReplay", "VolskayaFoundry1_77548.StormReplay",
                            "SilverCity1_85267.StormReplay"};
    for (const char* w : wanted) h.copy_sample(w, w);
    Gate gate;
    h.service.on("POST", "/api/upload-replay", [&](const httplib::Request&) {
        gate.wait_open();
        return Answer{200, kQueued};
    });
    scan::ScanControl control;
    scan::ScanOutcome outcome;
    std::thread scan_thread([&] { outcome = scan_folder(h, control); });
    ASSERT_TRUE(gate.wait_for_waiting(1));  // the first upload is being sent
    control.cancel();
    gate.open();
    scan_thread.join();
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(h.events->count("scan-cancelled"), 1U);
    EXPECT_EQ(h.events->count("scan-complete"), 0U);
    drain_normal_queue(h);
    EXPECT_EQ(h.service.count("/api/upload-replay"), 1U);
    EXPECT_EQ(row_count(*h.ledger), 1U);  // the upload already sent was settled and is kept
}

TEST(ScanTest, TheControlKeepsTheLatestProgressForAWindowThatOpensWhileTheScanWaits) {
    // The service holds the upload, as it does while the keyring or the service keeps the scan
    // waiting: what the events told before is still there to be asked for.
    Harness h(false, 1);
    h.copy_sample("HanamuraSL1_89566.StormReplay", "a.StormReplay");
    h.copy_sample("SilverCity1_85267.StormReplay", "b.StormReplay");
    Gate gate;
    h.service.on("POST", "/api/upload-replay", [&](const httplib::Request&) {
        gate.wait_open();
        return Answer{200, kQueued};
    });
    scan::ScanControl control;
    EXPECT_EQ(control.latest_progress(), std::nullopt);
    const scan::ScanControl copy = control;  // as the state's slot holds it
    std::thread scan_thread([&] { (void)scan_folder(h, control); });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    const auto told = h.events->payloads("scan-progress");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().find("stage")->string(), "uploading");
    EXPECT_EQ(copy.latest_progress(), told.back());
    gate.open();
    scan_thread.join();
    EXPECT_EQ(copy.latest_progress(), h.events->payloads("scan-progress").back());
}

TEST(ScanTest, AShutdownAfterAnUploadWasAnsweredCancelsTheScan) {
    // The second upload is answered before the scan waits for it, and the program's shutdown comes
    // in between: the answer already there must not turn the scan into a complete one.
    Harness h(false, 2);
    const std::string first = "HanamuraSL1_89566.StormReplay";
    const std::string second = "SilverCity1_85267.StormReplay";
    h.copy_sample(first, first);
    h.copy_sample(second, second);
    Gate gate;
    h.service.on("POST", "/api/upload-replay", [&](const httplib::Request& request) {
        if (request.files.find("file")->second.filename == first) gate.wait_open();
        return Answer{200, kQueued};
    });
    std::stop_source shutdown;
    h.events->on_event([&](std::string_view name, const json::Value& p) {
        if (name == "scan-progress" && p.find("stage")->string() == "uploading" && *p.find("processed")->as_u64() == 1) {
            shutdown.request_stop();
        }
    });
    scan::ScanOutcome outcome;
    std::thread scan_thread([&] {
        outcome = scan::run_scan(scan::collect_replay_files(h.replays), h.ctx, h.worker, {}, shutdown.get_token(), {});
    });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    // The second is answered first.
    ASSERT_TRUE(test_support::wait_until([&] { return h.events->count("replay-processed") == 1; }));
    h.clock->advance(std::chrono::seconds(1));  // the first answer brings a progress event
    gate.open();
    scan_thread.join();
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(h.events->count("scan-complete"), 0U);
    EXPECT_EQ(row_count(*h.ledger), 2U);  // both answers are settled all the same
}

TEST(ScanTest, HostileFilesInTheFolderNeverStopTheScan) {
    Harness h;
    h.service.script("POST", "/api/upload-replay", {Answer{200, kQueued}});
    const std::string sample = test_support::read_file(test_support::replay_dir() / "SilverCity1_85267.StormReplay");
    test_support::write_file(h.replays / "truncated.StormReplay", sample.substr(0, sample.size() / 2));
    test_support::write_file(h.replays / "garbage.StormReplay", "PK\x03\x04 not an MPQ archive");
    h.copy_sample("LostCavernTeamAllLeft1.StormReplay", "name\xff\xfe.StormReplay");
    // Beyond what is ever held: hashed as a stream (a larger one only takes longer).
    ASSERT_TRUE(test_support::sparse_file(h.replays / "huge.StormReplay", pipeline::kMaxReplayBytes + 1));
    ASSERT_EQ(::mkfifo((h.replays / "fifo.StormReplay").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", h.replays / "device.StormReplay");
    fs::create_symlink(h.replays / "loop-b.StormReplay", h.replays / "loop-a.StormReplay");
    fs::create_symlink(h.replays / "loop-a.StormReplay", h.replays / "loop-b.StormReplay");

    const auto outcome = scan_folder(h);
    ASSERT_FALSE(outcome.cancelled);
    // Links and special files are never listed; the four regular files all end.
    EXPECT_EQ(outcome.payload.total, 4U);
    EXPECT_EQ(outcome.payload.processed, 4U);
    EXPECT_EQ(outcome.payload.skipped, 1U);   // the huge file, judged by its size alone
    const auto too_large = rows_where(*h.ledger, "skip_reason = ?1", "too_large");
    ASSERT_EQ(too_large.size(), 1U);  // recorded, so the next pass settles it by its path
    EXPECT_TRUE(too_large[0].listed);
    EXPECT_EQ(outcome.payload.errors, 2U);    // truncated and garbage: unreadable
    EXPECT_EQ(outcome.payload.uploaded, 1U);  // the oddly named replay
    const auto unreadable = rows_where(*h.ledger, "status = ?1", "unreadable");
    ASSERT_EQ(unreadable.size(), 2U);
    for (const auto& row : unreadable) EXPECT_THAT(*row.message, ::testing::StartsWith("Not a readable replay archive"));
}

// ---------------------------------------------------------------------------------------------
// The pre-filter's tally

scan::ScanFile file_of(const std::string& name, std::uint64_t size = 10, std::uint64_t modified = 1000) {
    return scan::ScanFile{fs::path("/replays") / name, size, modified};
}

pipeline::Candidate candidate(const std::string& name, const std::string& hash, std::uint64_t bytes) {
    return pipeline::Candidate{file_of(name), hash, std::nullopt,
                               std::make_shared<const std::vector<std::uint8_t>>(bytes, std::uint8_t{0})};
}

TEST(PrefilterTest, BytesAreKeptWithinTheBudgetAndDuplicatesDropped) {
    runtime::ManualClock clock(kStart);
    scan::ScanTally tally;
    tally.clock = &clock;
    std::vector<scan::PrefilterResult> results;
    results.emplace_back(candidate("a", "h-a", 40u << 20));
    results.emplace_back(candidate("b", "h-b", 30u << 20));
    results.emplace_back(candidate("c", "h-c", 20u << 20));
    results.emplace_back(candidate("c-copy", "h-c", 20u << 20));
    scan::absorb_prefilter_results(tally, std::move(results));
    ASSERT_EQ(tally.candidates.size(), 3U);
    EXPECT_TRUE(tally.candidates[0].data);
    EXPECT_FALSE(tally.candidates[1].data);  // 40 + 30 is beyond 64 MiB: read again by its job
    EXPECT_TRUE(tally.candidates[2].data);   // 40 + 20 fits
    EXPECT_EQ(tally.bytes_held, 60u << 20);
    EXPECT_EQ(tally.duplicates, 1U);
    EXPECT_EQ(tally.processed, 1U);
    EXPECT_TRUE(tally.records.empty());  // an in-scan duplicate gets its row only after the uploads
    ASSERT_EQ(tally.copies.size(), 1U);
    EXPECT_EQ(tally.copies[0].file_hash, "h-c");
}

TEST(PrefilterTest, SkipRowsCarryTheVersionOfWhatDecidedThem) {
    runtime::ManualClock clock(kStart);
    scan::ScanTally tally;
    tally.clock = &clock;
    tally.policy_version = "pv";
    replay_parser::ReplaySummary match;
    match.fingerprint = "fp-1";
    match.map_name = "Dragon Shire";
    std::vector<scan::PrefilterResult> results;
    results.emplace_back(scan::PrefilterSkipped{file_of("one"), "h1", SkipReason::NoWinner, match});
    results.emplace_back(scan::PrefilterSkipped{file_of("two", 0), "h2", SkipReason::TooLarge, match});
    results.emplace_back(scan::PrefilterKnown{file_of("three"), "h3", std::nullopt});
    scan::absorb_prefilter_results(tally, std::move(results));
    ASSERT_EQ(tally.records.size(), 3U);
    const auto& no_winner = tally.records[0];
    EXPECT_EQ(no_winner.record.parser_version, pipeline::PARSER_VERSION);
    EXPECT_FALSE(no_winner.record.policy_version);
    EXPECT_TRUE(no_winner.record.listed);
    EXPECT_TRUE(no_winner.known_file);
    const auto& too_large = tally.records[1];
    EXPECT_EQ(too_large.record.policy_version, "pv");
    EXPECT_FALSE(too_large.record.parser_version);
    EXPECT_FALSE(too_large.record.listed);  // the second file of a match already met
    EXPECT_FALSE(too_large.known_file);     // a size of 0 is not known
    const auto& known = tally.records[2];
    EXPECT_EQ(known.record.status, UploadStatus::duplicate());
    EXPECT_FALSE(known.record.listed);
    EXPECT_EQ(known.record.file_path, "/replays/three");
    EXPECT_EQ(tally.skipped, 1U);
    EXPECT_EQ(tally.duplicates, 2U);

    std::vector<pipeline::Candidate> candidates{candidate("x", "", 1), candidate("y", "h-y", 1)};
    candidates[0].summary = match;
    const auto [hashes, fingerprints] = scan::collect_preflight_ids(candidates);
    EXPECT_EQ(hashes, std::vector<std::string>{"h-y"});
    EXPECT_EQ(fingerprints, std::vector<std::string>{"fp-1"});
}

TEST(PrefilterTest, CompletePayloadTextForTheLog) {
    scan::ScanCompletePayload p;
    p.processed = 3;
    p.total = 4;
    p.quota_reached = true;
    p.quota_reset_at_ms = 99;
    p.quota_message = "Quota \"used\"";
    EXPECT_EQ(scan::to_string(p),
              "ScanCompletePayload { processed: 3, total: 4, duplicates: 0, skipped: 0, uploaded: 0, errors: 0, "
              "quota_reached: true, quota_deferred: 0, quota_reset_at_ms: Some(99), quota_message: Some(\"Quota "
              "\\\"used\\\"\") }");
}

}  // namespace
