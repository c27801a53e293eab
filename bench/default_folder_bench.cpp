// The look for the default replay folder that the default-folder loop repeats every minute, over
// a player's home with 10 Wine and Proton prefixes holding 10,000 replays in all: the repeated look
// (folders unchanged since the last one), a look after one new replay, and the first look, which
// walks every replay. Beside them the game-start test the loop runs every 10 s, over this
// machine's process list.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "settings/default_replay_folder.hpp"
#include "support/test_support.hpp"
#include "support/wine_prefixes.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = tarvix_uploader_lib::platform;
namespace settings = tarvix_uploader_lib::settings;
using test_support::FakePrefixes;
using test_support::TempDir;
using test_support::write_file;

constexpr int kReplaysPerPrefix = 1000;
constexpr int kToonsPerPrefix = 4;

/// The home: FakePrefixes' nine prefixes and one more Proton prefix, each with an Accounts folder
/// of 4 toon folders of 250 replays; every file and folder dated a day back, as folders are that
/// the game has not written in since.
struct Home {
    TempDir dir{"tarvix-default-folder-bench"};
    FakePrefixes prefixes{dir.path()};
    std::shared_ptr<platform::XdgKnownFolders> known;
    std::unique_ptr<platform::GameFolders> game;
    std::vector<fs::path> accounts;

    Home() {
        prefixes.add_flatpak_snap_and_bottles();
        const fs::path extra = prefixes.steam / "steamapps" / "compatdata" / "2500" / "pfx";
        FakePrefixes::make_prefix(extra, "steamuser");
        for (const fs::path& prefix : {prefixes.wine, prefixes.proton, prefixes.second_proton, prefixes.lutris,
                                       prefixes.flatpak_proton, prefixes.flatpak_library_proton, prefixes.snap_proton,
                                       prefixes.bottle, prefixes.flatpak_bottle, extra}) {
            const bool wine_user = prefix == prefixes.wine || prefix == prefixes.lutris || prefix == prefixes.bottle ||
                                   prefix == prefixes.flatpak_bottle;
            accounts.push_back(FakePrefixes::accounts(prefix, wine_user ? "player" : "steamuser"));
        }
        const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (const fs::path& folder : accounts) {
            for (int toon = 0; toon < kToonsPerPrefix; ++toon) {
                const fs::path replays =
                    folder / "1234" / ("1-Hero-1-" + std::to_string(toon)) / "Replays" / "Multiplayer";
                for (int r = 0; r < kReplaysPerPrefix / kToonsPerPrefix; ++r) {
                    write_file(replays / (std::to_string(r) + ".StormReplay"), "r");
                }
            }
            for (const auto& entry : fs::recursive_directory_iterator(folder)) fs::last_write_time(entry.path(), day_ago);
            fs::last_write_time(folder, day_ago);
        }
        known = std::make_shared<platform::XdgKnownFolders>(
            [home = prefixes.home.string()](std::string_view name) {
                return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
            },
            [] { return std::optional<fs::path>(); });
        game = prefixes.game_folders(known);
    }
};

Home& home() {
    static Home h;
    return h;
}

void BM_DefaultFolderRepeatedLook(benchmark::State& state) {
    Home& h = home();
    settings::DefaultReplayFolderTracker tracker(*h.known, *h.game);
    (void)tracker.look();
    for (auto _ : state) {
        auto looked = tracker.look();
        if (looked.candidates.size() != h.accounts.size()) state.SkipWithError("not every replay folder was found");
        benchmark::DoNotOptimize(looked);
    }
}
BENCHMARK(BM_DefaultFolderRepeatedLook)->Unit(benchmark::kMicrosecond);

void BM_DefaultFolderLookAfterANewReplay(benchmark::State& state) {
    Home& h = home();
    settings::DefaultReplayFolderTracker tracker(*h.known, *h.game);
    (void)tracker.look();
    const fs::path multiplayer = h.accounts[3] / "1234" / "1-Hero-1-0" / "Replays" / "Multiplayer";
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = multiplayer / ("new-" + std::to_string(n++) + ".StormReplay");
        write_file(file, "r");
        state.ResumeTiming();
        auto looked = tracker.look();
        benchmark::DoNotOptimize(looked);
        state.PauseTiming();
        fs::remove(file);
        fs::last_write_time(multiplayer, day_ago);
        (void)tracker.look();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DefaultFolderLookAfterANewReplay)->Unit(benchmark::kMicrosecond);

void BM_DefaultFolderFirstLook(benchmark::State& state) {
    Home& h = home();
    for (auto _ : state) {
        auto looked = settings::find_default_replay_folder(*h.known, *h.game);
        benchmark::DoNotOptimize(looked);
    }
}
BENCHMARK(BM_DefaultFolderFirstLook)->Unit(benchmark::kMicrosecond);

void BM_RunningGamePrefix(benchmark::State& state) {
    const auto known = std::make_shared<platform::XdgKnownFolders>(
        [](std::string_view) { return std::optional<std::string>(); }, [] { return std::optional<fs::path>(); });
    const platform::WineGameFolders game(known, [](std::string_view) { return std::optional<std::string>(); });
    for (auto _ : state) benchmark::DoNotOptimize(game.running_game_prefix());
}
BENCHMARK(BM_RunningGamePrefix)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
