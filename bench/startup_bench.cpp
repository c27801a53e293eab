// The program's start-up as a user meets it: the real executable, headless, from exec until its
// log says it watches the replay folder, with 10,000 replays in its ledger file; and the resident
// memory of the idle program once its start-up scan has settled the replay folder.
//
// TARVIX_BENCH_EXECUTABLE names another build of the program (a release build, say); the default
// is the one of this build tree.
//
// The service is an address on 127.0.0.1 where nothing listens (a custom origin: its own ledger
// file, no network), so nothing leaves the machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/path_key.hpp"
#include "support/program_process.hpp"
#include "support/test_support.hpp"
#include "tarvix_api_fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvix_uploader_lib;

constexpr int kLedgerRows = 10'000;

struct Installation {
    test_support::TempDir home{"startup-bench"};
    int port = fake_service::closed_port();

    fs::path data_dir() const { return home.path() / ".local/share/com.tarvix.uploader"; }
    fs::path log_file() const { return data_dir() / "logs/tarvix-uploader.log"; }
    fs::path replays() const {
        return home.path() / "Documents/Heroes of the Storm/Accounts/1234/1-Hero-1-1111/Replays/Multiplayer";
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

    Installation() {
        fs::create_directories(replays());
        fs::create_directories(home.path() / "run");
        fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        // The ledger of a long-time user: 10,000 settled replays with their known files.
        auto ledger = ledger::Ledger::open(data_dir() / ("ledger.127_0_0_1_" + std::to_string(port) + ".sqlite3"))
                          .value();
        std::vector<ledger::BatchItem> items;
        items.reserve(kLedgerRows);
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < kLedgerRows; ++i) {
            ledger::BatchItem item;
            const std::string id = std::to_string(i);
            item.record.uid = "uid-" + id;
            item.record.file_name = "replay-" + id + ".StormReplay";
            item.record.file_hash = std::string(64 - id.size(), '0') + id;
            item.record.fingerprint = "fp-" + id;
            item.record.status = model::UploadStatus::success("ok");
            item.record.map_name = "Cursed Hollow";
            item.record.listed = true;
            item.record.updated_at = now;
            item.record.file_path = (replays() / item.record.file_name).string();
            item.known_file = ledger::KnownFileEntry{ledger::path_key(*item.record.file_path), 1000,
                                                     1'700'000'000'000};
            items.push_back(std::move(item));
        }
        (void)ledger->record_batch(items);
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                "TARVIX_API_BASE_URL=" + base_url(), "TARVIX_STARTUP_SCAN=1", "PATH=/usr/bin:/bin"};
    }
    static std::string executable() {
        const char* other = std::getenv("TARVIX_BENCH_EXECUTABLE");
        return other != nullptr && *other != '\0' ? std::string(other) : std::string(TARVIX_EXECUTABLE);
    }
    test_support::ChildProgram start(int run) const {
        return test_support::ChildProgram(executable(), environment(),
                                          home.path() / ("output-" + std::to_string(run) + ".txt"), home.path());
    }
    std::size_t lines(const std::string& needle) const {
        return test_support::count_of(test_support::read_file(log_file()), needle);
    }
};

void BM_ColdStartToWatching(benchmark::State& state) {
    Installation installation;
    int run = 0;
    for (auto _ : state) {
        const std::size_t before = installation.lines("Watching replay folder ");
        auto program = installation.start(++run);
        const bool watching = test_support::wait_for_file(
            installation.log_file(),
            [&](const std::string& log) { return test_support::count_of(log, "Watching replay folder ") > before; },
            60s);
        state.PauseTiming();
        if (!watching) state.SkipWithError("the program did not start watching");
        (void)program.terminate(60s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdStartToWatching)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

/// Resident memory once the start-up scan has settled the folder: with the folder's replays all in
/// the ledger (argument 0), and after one new replay was read and sent (argument 1).
void BM_IdleResidentMemory(benchmark::State& state) {
    Installation installation;
    if (state.range(0) == 1) {
        fs::copy_file(fs::path(TARVIX_REPLAY_DIR) / "IndustrialDistrictMacPlayers1_91418.StormReplay",
                      installation.replays() / "match.StormReplay");
    }
    std::uint64_t kib = 0;
    int run = 0;
    for (auto _ : state) {
        const std::size_t before = installation.lines("Scan complete: ");
        auto program = installation.start(++run);
        const bool settled = test_support::wait_for_file(
            installation.log_file(),
            [&](const std::string& log) { return test_support::count_of(log, "Scan complete: ") > before; }, 60s);
        if (!settled) state.SkipWithError("the start-up scan did not complete");
        kib = program.resident_kib();
        (void)program.terminate(60s);
    }
    state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
