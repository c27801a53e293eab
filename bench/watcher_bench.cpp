// The two checks the live lobby poller repeats every few seconds during a match: the save-file
// search of a replay folder like a long-time player's (40 toon folders of 250 replays, 12 save
// files among them) and the game-process test over this machine's process list.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/clock.hpp"
#include "support/test_support.hpp"
#include "watcher/game_process.hpp"
#include "watcher/save_enrichment.hpp"

namespace {

namespace fs = std::filesystem;
namespace watcher = tarvix_uploader_lib::watcher;
using test_support::TempDir;
using test_support::write_file;

/// Accounts/<account>/<toon>/{Replays/Multiplayer/*.StormReplay, Saves/*.StormSave}.
const TempDir& replay_tree() {
    static const TempDir dir("tarvix-watcher-bench");
    static const bool filled = [] {
        const TempDir& d = dir;
        for (int toon = 0; toon < 40; ++toon) {
            const fs::path folder = d.path() / "Accounts" / std::to_string(toon / 4) / ("1-Hero-1-" + std::to_string(toon));
            for (int r = 0; r < 250; ++r) write_file(folder / "Replays" / "Multiplayer" / (std::to_string(r) + ".StormReplay"), "r");
            if (toon % 4 == 0) {
                for (int s = 0; s < 4; ++s) write_file(folder / "Saves" / (std::to_string(s) + ".StormSave"), std::string(600, 's'));
            }
        }
        return true;
    }();
    (void)filled;
    return dir;
}

void BM_FindRecentStormSave(benchmark::State& state) {
    const fs::path root = replay_tree().path() / "Accounts";
    tarvix_uploader_lib::runtime::ManualClock clock(std::chrono::system_clock::now());
    for (auto _ : state) {
        auto found = watcher::find_recent_storm_save(root, std::chrono::seconds{2100}, clock);
        benchmark::DoNotOptimize(found);
        if (found.size() != 40) state.SkipWithError("unexpected number of save files");
    }
}
BENCHMARK(BM_FindRecentStormSave)->Unit(benchmark::kMicrosecond);

void BM_IsGameRunning(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(watcher::is_game_running());
}
BENCHMARK(BM_IsGameRunning)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
