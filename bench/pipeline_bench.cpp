// The folder scan and the upload worker at scale, each beside its floor measured in the same run:
// - the rescan of 10,000 replay files the ledger already knows, against a stat() of every file;
// - the first scan of 1,000 and 4,000 new files (copies of the samples made unique by bytes after
//   the archive) up to the upload step, against SHA-256 plus summary parse of every file;
// - 1,000 such files handed to the worker at once and the rescan that follows, checked for one
//   settled ledger row per file and one upload per distinct game at the dry-run mock service.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/path_key.hpp"
#include "ledger/sqlite.hpp"
#include "mock/mock.hpp"
#include "pipeline/context.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/policy_cache.hpp"
#include "pipeline/worker.hpp"
#include "pipeline_parts.hpp"
#include "replay_parser/file_bytes.hpp"
#include "replay_parser/replay_parser.hpp"
#include "runtime/runtime.hpp"
#include "scan/scan.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace {

using namespace tarvix_uploader_lib;
namespace fs = std::filesystem;

using pipeline_fixture::kStart;

policy::CutoffPolicy bench_policy(std::int64_t now) { return pipeline_fixture::test_policy(now, "bench-policy"); }

/// An in-process service: every upload accepted; the preflight answers as told.
class LocalApi final : public pipeline_fixture::IdleApi {
public:
    bool everything_exists = false;

    tarvix_api::UploadOutcome upload_replay(tarvix_api::UploadRequest, std::stop_token) override {
        tarvix_api::UploadOutcome o;
        o.status = model::UploadStatus::queued("Processed replay");
        return o;
    }
    tarvix_api::CheckHashesResponse check_hashes(std::span<const std::string> hashes, std::span<const std::string>,
                                                 std::stop_token) override {
        tarvix_api::CheckHashesResponse r;
        if (everything_exists) r.existingHashes.insert(hashes.begin(), hashes.end());
        return r;
    }
};

/// The dry-run mock service, counting the uploads it receives per game.
class CountingMock final : public tarvix_api::MockBackend {
public:
    explicit CountingMock(std::shared_ptr<mock::MockServer> inner) : inner_(std::move(inner)) {}
    tarvix_api::UploadOutcome upload_replay(tarvix_api::UploadRequest request, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            ++uploads_[request.fingerprint.value_or("")];
        }
        return inner_->upload_replay(std::move(request), stop);
    }
    tarvix_api::CheckHashesResponse check_hashes(std::span<const std::string> h, std::span<const std::string> f) override {
        return inner_->check_hashes(h, f);
    }
    model::PairingChallenge pair_start() override { return inner_->pair_start(); }
    model::AccountStatus account_status() override { return inner_->account_status(); }
    void unpair() override { inner_->unpair(); }
    void set_policy(policy::CutoffPolicy p) override { inner_->set_policy(std::move(p)); }
    std::map<std::string, int> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

private:
    std::shared_ptr<mock::MockServer> inner_;
    std::mutex mutex_;
    std::map<std::string, int> uploads_;
};

/// A pipeline over a ledger file in `dir`, on a ManualClock (uploads are paced by the limiter on
/// that clock, so no real minute passes).
struct Pipeline {
    Pipeline(const fs::path& dir, std::shared_ptr<tarvix_api::UploaderApi> api_in) : api(std::move(api_in)) {
        fs::remove(dir / "ledger.sqlite3");
        fs::remove(dir / "ledger.sqlite3-wal");
        fs::remove(dir / "ledger.sqlite3-shm");
        ledger = ledger::Ledger::open(dir / "ledger.sqlite3", clock).value();
        auto cache = pipeline::load_cached_policy(std::nullopt, clock);
        cache->store_policy(bench_policy(util::unix_seconds(clock->now())));
        pipeline::PipelineContext::Parts parts;
        parts.runtime = &runtime;
        parts.ledger = ledger;
        parts.api = api;
        parts.policy_cache = cache;
        parts.events = std::make_shared<const state::EventSink>([](std::string_view, json::Value) {});
        parts.upload_limiter = std::make_shared<pipeline::RateLimiter>(clock, 50);
        ctx = pipeline::PipelineContext::create(std::move(parts));
        worker = pipeline::start_upload_worker(ctx, 4);
    }
    ~Pipeline() { runtime.shutdown(); }

    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(kStart);
    runtime::Runtime runtime{clock};
    std::shared_ptr<tarvix_api::UploaderApi> api;
    std::shared_ptr<ledger::Ledger> ledger;
    std::shared_ptr<pipeline::PipelineContext> ctx;
    pipeline::UploadWorkerHandle worker;
};

/// CPU time of the whole process (every thread), in seconds: on a machine shared with other work
/// it compares stages running on different threads more steadily than wall time.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------------------------
// Rescan of 10,000 known files

constexpr int kKnownFiles = 10'000;

struct KnownFolder {
    test_support::TempDir dir{"tarvix-bench-rescan"};
    fs::path replays = dir.path() / "Accounts";
    std::vector<fs::path> paths;
    std::unique_ptr<Pipeline> pipeline;

    KnownFolder() {
        std::vector<ledger::BatchItem> items;
        for (int i = 0; i < kKnownFiles; ++i) {
            const fs::path p = replays / ("1-Hero-1-" + std::to_string(i % 20)) / "Replays" / "Multiplayer" /
                               ("Replay " + std::to_string(i) + ".StormReplay");
            test_support::write_file(p, "replay " + std::to_string(i));
            paths.push_back(p);
        }
        pipeline = std::make_unique<Pipeline>(dir.path(), std::make_shared<LocalApi>());
        for (const fs::path& p : paths) {
            const scan::ScanFile f = scan::scan_file_of(p);
            ledger::LedgerRecord r;
            r.uid = util::uuid_v4_string();
            r.file_name = p.filename().string();
            r.file_hash = util::sha256_hex(test_support::read_file(p));
            r.status = model::UploadStatus::success("ok");
            r.listed = true;
            r.updated_at = kStart;
            items.push_back({std::move(r), ledger::KnownFileEntry{ledger::path_key(p), f.size, f.modified_ms}});
        }
        if (!pipeline->ledger->record_batch(items).ok()) std::abort();
    }
};

KnownFolder& known_folder() {
    static KnownFolder folder;
    return folder;
}

void BM_Floor_StatEveryFile_10k(benchmark::State& state) {
    auto& f = known_folder();
    for (auto _ : state) {
        struct stat st {};
        for (const fs::path& p : f.paths) benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    }
    state.counters["per_file"] =
        benchmark::Counter(static_cast<double>(kKnownFiles), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

/// The two blocking steps of the rescan on their own: the walk, and the known-file split.
void BM_Rescan_WalkOnly_10k(benchmark::State& state) {
    auto& f = known_folder();
    for (auto _ : state) benchmark::DoNotOptimize(scan::collect_replay_files(f.replays));
}

void BM_Rescan_KnownSplitOnly_10k(benchmark::State& state) {
    auto& f = known_folder();
    const auto files = scan::collect_replay_files(f.replays);
    for (auto _ : state) benchmark::DoNotOptimize(scan::count_known_files_on_disk(*f.pipeline->ledger, files));
}

void BM_Rescan_RunScanOnly_10k(benchmark::State& state) {
    auto& f = known_folder();
    const auto files = scan::collect_replay_files(f.replays);
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan::run_scan(files, f.pipeline->ctx, f.pipeline->worker, scan::ScanControl{}));
    }
}

void BM_Rescan_KnownFiles_10k(benchmark::State& state) {
    auto& f = known_folder();
    for (auto _ : state) {
        const auto outcome = scan::run_scan(scan::collect_replay_files(f.replays), f.pipeline->ctx, f.pipeline->worker,
                                            scan::ScanControl{});
        if (outcome.payload.duplicates != static_cast<std::uint64_t>(kKnownFiles) || outcome.payload.uploaded != 0) {
            state.SkipWithError("a known file was not settled by its path");
            break;
        }
    }
    state.counters["per_file"] =
        benchmark::Counter(static_cast<double>(kKnownFiles), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------------------------
// First scan of new files

/// The six smallest samples: unique copies of them make the 4,000-file folder 1.3 GB, not 2.8.
std::vector<fs::path> small_samples() {
    std::vector<fs::path> all = test_support::replay_files();
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) { return fs::file_size(a) < fs::file_size(b); });
    all.resize(std::min<std::size_t>(all.size(), 6));
    return all;
}

struct NewFolder {
    test_support::TempDir dir{"tarvix-bench-new"};
    fs::path replays = dir.path() / "replays";
    std::vector<fs::path> paths;

    explicit NewFolder(int count) {
        const auto samples = small_samples();
        std::vector<std::string> contents;
        for (const auto& s : samples) contents.push_back(test_support::read_file(s));
        for (int i = 0; i < count; ++i) {
            std::string bytes = contents[static_cast<std::size_t>(i) % contents.size()];
            bytes += "unique:" + std::to_string(i);  // after the archive: same game, new content
            const fs::path p = replays / ("r" + std::to_string(i) + ".StormReplay");
            test_support::write_file(p, bytes);
            paths.push_back(p);
        }
    }
};

NewFolder& new_folder(int count) {
    static std::map<int, std::unique_ptr<NewFolder>> folders;
    auto& slot = folders[count];
    if (!slot) slot = std::make_unique<NewFolder>(count);
    return *slot;
}

void BM_Floor_HashAndParse(benchmark::State& state) {
    auto& f = new_folder(static_cast<int>(state.range(0)));
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = process_cpu_seconds();
        for (const fs::path& p : f.paths) {
            auto bytes = replay_parser::read_file_bytes(p).value();
            benchmark::DoNotOptimize(util::sha256_hex(bytes));
            try {
                benchmark::DoNotOptimize(replay_parser::parse_replay_summary(std::move(bytes), p.string()));
            } catch (const std::exception&) {
            }
        }
        cpu += process_cpu_seconds() - cpu_start;
    }
    state.counters["cpu_ms_per_file"] =
        cpu * 1000.0 / static_cast<double>(state.iterations()) / static_cast<double>(f.paths.size());
    state.counters["per_file"] = benchmark::Counter(
        static_cast<double>(f.paths.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// The scan up to the upload step: walk, known split, pre-filter (read, hash, ledger, parse,
/// policy), preflight and the batch write. The preflight says the service has every candidate,
/// so nothing is queued. range(1): pre-filter threads (1: sequential, 0: the pool).
void BM_FirstScan_BeforeUpload(benchmark::State& state) {
    auto& f = new_folder(static_cast<int>(state.range(0)));
    auto api = std::make_shared<LocalApi>();
    api->everything_exists = true;
    const scan::ScanOptions options{64, static_cast<std::size_t>(state.range(1))};
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<Pipeline>(f.dir.path(), api);
        state.ResumeTiming();
        const double cpu_start = process_cpu_seconds();
        const auto outcome = scan::run_scan(scan::collect_replay_files(f.replays), p->ctx, p->worker,
                                            scan::ScanControl{}, {}, options);
        cpu += process_cpu_seconds() - cpu_start;
        if (outcome.payload.processed != f.paths.size()) state.SkipWithError("not every file was decided");
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
    state.counters["cpu_ms_per_file"] =
        cpu * 1000.0 / static_cast<double>(state.iterations()) / static_cast<double>(f.paths.size());
    state.counters["per_file"] = benchmark::Counter(
        static_cast<double>(f.paths.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------------------------
// 1,000 files handed to the worker at once

void BM_Worker_1000Files_ThenRescan(benchmark::State& state) {
    auto& f = new_folder(1000);
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir token_dir;
        auto clock = std::make_shared<runtime::ManualClock>(kStart);
        auto mock_server = std::make_shared<mock::MockServer>(bench_policy(util::unix_seconds(kStart)), clock);
        auto counting = std::make_shared<CountingMock>(mock_server);
        auto auth = auth::AuthState::open_isolated(token_dir.path() / "token", clock);
        auth->save_token("tok");
        auto api = std::make_shared<tarvix_api::ApiClient>(auth, counting, clock);
        auto p = std::make_unique<Pipeline>(f.dir.path(), api);
        state.ResumeTiming();

        std::vector<pipeline::UploadReply> replies;
        for (const fs::path& path : f.paths) {
            replies.push_back(pipeline::enqueue_upload(p->worker, pipeline::UploadJob{path, std::nullopt, std::nullopt}, true));
        }
        for (auto& r : replies) (void)r.wait();
        const auto rescan = scan::run_scan(scan::collect_replay_files(f.replays), p->ctx, p->worker, scan::ScanControl{});

        state.PauseTiming();
        // Every file: exactly one row, settled. Every game the policy takes: exactly one upload.
        std::size_t bad = 0;
        for (const fs::path& path : f.paths) {
            const std::string hash = util::sha256_hex(test_support::read_file(path));
            const auto statuses = p->ledger->with_connection([&](ledger::sqlite::Connection& c) {
                auto stmt = c.prepare("SELECT status FROM replays WHERE file_hash = ?1");
                stmt.bind(1, hash);
                std::vector<std::string> out;
                while (stmt.step()) out.push_back(stmt.column_text(0));
                return out;
            });
            if (statuses.size() != 1 || !ledger::is_settled_status(statuses[0])) ++bad;
        }
        const auto uploads = counting->uploads();
        std::size_t repeated = 0;
        for (const auto& [fp, n] : uploads) repeated += n > 1 ? 1 : 0;
        state.counters["files_without_one_settled_row"] = static_cast<double>(bad);
        state.counters["games_uploaded"] = static_cast<double>(uploads.size());
        state.counters["games_uploaded_twice"] = static_cast<double>(repeated);
        state.counters["rescan_duplicates"] = static_cast<double>(rescan.payload.duplicates);
        p.reset();
        state.ResumeTiming();
        if (bad != 0 || repeated != 0) {
            // After this no timing call is allowed, so it ends the loop.
            state.SkipWithError("ledger rows or uploads are not one per file and game");
            break;
        }
    }
}

// Wall time throughout: the scan's work runs on the blocking pool, not the calling thread.
BENCHMARK(BM_Floor_StatEveryFile_10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_WalkOnly_10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_KnownSplitOnly_10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_RunScanOnly_10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_KnownFiles_10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_HashAndParse)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FirstScan_BeforeUpload)
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_Worker_1000Files_ThenRescan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
