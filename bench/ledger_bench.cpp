// Ledger throughput on a real database file: dedupe lookups and known-file checks against
// 100,000 rows, a scan's batch write of 10,000 records, a history search over 100,000 rows, and
// opening a ledger of 100,000 rows, with the quick check of the file that opening runs on its own.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/schema.hpp"
#include "ledger/sqlite.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tarvix_uploader_lib;

// Keep this a multiple of 10,000: the ledger is filled in whole batches of that size, so 25,000
// would store 30,000 rows.
constexpr int kRows = 100'000;

using test_support::TempDir;

// Pads the decimal number with zeros on the left to 64 characters, the length of a SHA-256 in hex:
// 7919 becomes 60 zeros and "7919". Different non-negative numbers give different keys, and the
// lookups can rebuild a stored key from its row number.
std::string hash_of(int i) {
    std::string h = std::to_string(i);
    return std::string(64 - h.size(), '0') + h;
}

// Makes the records numbered first to first + count - 1. Each key is derived from the number,
// which lets the benchmarks below recompute what was stored; overlapping ranges would repeat the
// uids.
std::vector<ledger::BatchItem> make_batch(int first, int count) {
    static const char* kMaps[] = {"Cursed Hollow", "Sky Temple", "Towers of Doom", "Braxis Holdout"};
    static const char* kHeroes[] = {"Valla", "Jaina", "Muradin", "Abathur", "Li-Ming"};
    std::vector<ledger::BatchItem> items;
    items.reserve(static_cast<std::size_t>(count));
    const util::SysTime t0{std::chrono::seconds{1'700'000'000}};
    for (int i = first; i < first + count; ++i) {
        ledger::LedgerRecord r;
        r.uid = "uid-" + std::to_string(i);
        r.file_name = "Replay " + std::to_string(i) + ".StormReplay";
        r.file_hash = hash_of(i);
        r.fingerprint = "fp-" + std::to_string(i);
        // Row numbers divisible by ten are skipped uploads, the other nine tenths successes.
        r.status = i % 10 == 0 ? model::UploadStatus::skipped(model::SkipReason::OldPatch)
                               : model::UploadStatus::success("ok");
        r.map_name = kMaps[i % 4];
        r.player_hero = kHeroes[i % 5];
        r.game_type = "Storm League";
        r.major_patch = "2.55.4";
        r.listed = true;
        r.batch_mode = true;
        r.updated_at = t0 + std::chrono::seconds(i);
        // The path and size formulas here must stay in step with those in BM_KnownFileState, or
        // its queries would no longer match the stored entries.
        items.push_back({std::move(r), ledger::KnownFileEntry{"c:\\replays\\" + std::to_string(i) + ".stormreplay",
                                                              1000 + static_cast<std::uint64_t>(i), 1'700'000'000'000}});
    }
    return items;
}

/// One ledger of 100,000 rows shared by the read benchmarks.
struct Filled {
    // Declared before the path, which is initialised from it, and before the ledger, so that it is
    // destroyed after this object's hold on the ledger is released.
    TempDir dir{"ledger-bench"};
    std::filesystem::path path = dir.path() / "ledger.sqlite3";
    std::shared_ptr<ledger::Ledger> ledger;
    Filled() {
        ledger = ledger::Ledger::open(path).value();
        // Ten batches, starting at 0, 10,000 and so on up to 90,000, with no overlap.
        for (int first = 0; first < kRows; first += 10'000) (void)ledger->record_batch(make_batch(first, 10'000));
        // Everything in the database file itself, as a ledger closed at exit leaves it.
        ledger->with_connection([](ledger::sqlite::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    }
};

// Filled by whichever benchmark asks first and then shared. Each caller fetches it before its
// loop, so the filling is not timed.
Filled& filled() {
    static Filled f;
    return f;
}

void BM_LookupByHash(benchmark::State& state) {
    auto& l = *filled().ledger;
    std::vector<std::string> keys;
    // The step shares no factor with 200,000, so the 1,024 keys are distinct and scattered. Number
    // 12 gives 95,028, a stored row; number 13 gives 102,947, beyond the last one. The largest
    // product, about 8.1 million, fits an int.
    for (int i = 0; i < 1024; ++i) keys.push_back(hash_of((i * 7919) % (2 * kRows)));  // half hit, half miss
    std::size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(l.lookup(keys[n++ % keys.size()], std::nullopt));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByHash);

void BM_LookupByFingerprint(benchmark::State& state) {
    auto& l = *filled().ledger;
    std::vector<std::string> keys;
    // Reduced by the row count itself, so every fingerprint asked for is stored.
    for (int i = 0; i < 1024; ++i) keys.push_back("fp-" + std::to_string((i * 7919) % kRows));
    std::size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(l.lookup(std::nullopt, keys[n++ % keys.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByFingerprint);

void BM_KnownFileState(benchmark::State& state) {
    auto& l = *filled().ledger;
    std::vector<std::pair<std::string, std::uint64_t>> keys;
    for (int i = 0; i < 1024; ++i) {
        const int j = (i * 7919) % kRows;
        // Path and size come from the same row: 7919 gives the file 7919.stormreplay with size
        // 8919. With the constant modification time passed below, each query repeats a stored
        // entry exactly.
        keys.emplace_back("c:\\replays\\" + std::to_string(j) + ".stormreplay", 1000 + static_cast<std::uint64_t>(j));
    }
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& [key, size] = keys[n++ % keys.size()];
        benchmark::DoNotOptimize(l.known_file_state(key, size, 1'700'000'000'000));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnownFileState);

void BM_RecordBatch10k(benchmark::State& state) {
    // Made once, outside the loop, so that building the records is not timed.
    const auto items = make_batch(0, 10'000);
    for (auto _ : state) {
        // Each pass starts with a new, empty ledger; reusing one would measure writing over
        // records already there. Creating and removing it happens while the clock is stopped.
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>("ledger-bench");
        auto l = ledger::Ledger::open(dir->path() / "ledger.sqlite3").value();
        state.ResumeTiming();
        benchmark::DoNotOptimize(l->record_batch(items));
        state.PauseTiming();
        // The ledger is released before its folder is deleted, so the database is not removed from
        // under this handle.
        l.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_RecordBatch10k)->Unit(benchmark::kMillisecond);

void BM_HistorySearch(benchmark::State& state) {
    auto& l = *filled().ledger;
    model::HistoryQuery q;
    q.limit = 50;
    // The two texts differ greatly in how often they occur in the data, ignoring case: "li-m" is
    // in the hero name of every fifth row, 20,000 in all, while "replay 9999" is in eleven file
    // names, 9999 and 99990 to 99999.
    q.search = state.range(0) == 0 ? "li-m" : "replay 9999";
    std::uint32_t total = 0;
    for (auto _ : state) {
        auto page = l.history_page(q);
        total = page.value().total;
        benchmark::DoNotOptimize(page);
    }
    // The total of the last pass, reported so that a change in what the search finds shows up
    // beside its time.
    state.counters["matches"] = total;
}
BENCHMARK(BM_HistorySearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryFirstPage(benchmark::State& state) {
    auto& l = *filled().ledger;
    model::HistoryQuery q;
    q.limit = 50;
    for (auto _ : state) benchmark::DoNotOptimize(l.history_page(q));
}
BENCHMARK(BM_HistoryFirstPage)->Unit(benchmark::kMicrosecond);

// What a start pays to open the ledger of 100,000 rows: the connection, the quick check of the
// whole file and the schema step (the file stays in the system's cache between iterations).
void BM_OpenLedger100k(benchmark::State& state) {
    // The shared ledger stays open meanwhile, so this times opening the file a second time next to
    // a live handle.
    auto& f = filled();
    for (auto _ : state) benchmark::DoNotOptimize(ledger::Ledger::open_replacing_unreadable(f.path));
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(f.path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenLedger100k)->Unit(benchmark::kMillisecond);

// The quick check alone, on the same file.
void BM_QuickCheck100k(benchmark::State& state) {
    auto& l = *filled().ledger;
    // Runs on the shared ledger's own connection, so no opening cost is included.
    for (auto _ : state) l.with_connection([](ledger::sqlite::Connection& c) { ledger::schema::quick_check(c); });
}
BENCHMARK(BM_QuickCheck100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
