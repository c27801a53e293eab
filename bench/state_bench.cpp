// The account-folder filter a folder scan runs over every replay it lists (10,000 files in 40
// toon folders, half of them selected), and the watcher status built on every status refresh.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "state/account_folders.hpp"
#include "state/app_state.hpp"
#include "state/watcher_status.hpp"

namespace {

using namespace tarvix_uploader_lib;

// The toon folder cycles with i % toons, so 10,000 files over 40 toons put 250 in each, with
// neighbouring entries in different folders. The running number in the file name keeps paths
// distinct. toons must not be zero, as it is the divisor.
std::vector<model::ScanFile> scan_files(int count, int toons) {
    std::vector<model::ScanFile> files;
    files.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        files.push_back(model::ScanFile{"/home/user/Documents/Heroes of the Storm/Accounts/123456/1-Hero-1-" +
                                            std::to_string(i % toons) + "/Replays/Multiplayer/2024-05-01 10.00.00 Cursed Hollow " +
                                            std::to_string(i) + ".StormReplay",
                                        1'500'000, 1'714'557'600'000});
    }
    return files;
}

void BM_RetainSelectedToonFiles(benchmark::State& bench) {
    const auto files = scan_files(10'000, 40);
    state::AccountFolderSelection selection;
    // Gives the optional set a value first, since the loop below inserts through it.
    selection.allowed_toons.emplace();
    // Even t from 0 to 38 gives 20 keys, whose folders hold 5,000 of the 10,000 files. The keys
    // are in lower case, while the paths spell "1-Hero-1-".
    for (int t = 0; t < 40; t += 2) selection.allowed_toons->insert("1-hero-1-" + std::to_string(t));
    for (auto _ : bench) {
        auto kept = state::retain_selected_toon_files(files, selection);
        benchmark::DoNotOptimize(kept);
    }
    // Counts the files handed to the filter, not those kept, so each iteration adds 10,000 items.
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(files.size()));
}
BENCHMARK(BM_RetainSelectedToonFiles)->Unit(benchmark::kMillisecond);

// Answers each query with a constant, so the measured time holds no real pipeline work. Only the
// quota query reports something: uploads are idle, the queue is empty, and the policy limit and
// ledger error are absent.
class IdleLink final : public state::PipelineLink {
public:
    [[nodiscard]] bool uploads_idle() const override { return true; }
    [[nodiscard]] std::uint64_t queued_jobs() const override { return 0; }
    [[nodiscard]] std::optional<state::DailyQuotaNotice> daily_quota_active(std::uint64_t) const override {
        return state::DailyQuotaNotice{"Daily upload limit reached", 1};
    }
    [[nodiscard]] std::optional<std::uint32_t> policy_max_claimed_toons() const override { return std::nullopt; }
    [[nodiscard]] std::optional<std::string> ledger_write_error() const override { return std::nullopt; }
};

void BM_BuildWatcherStatus(benchmark::State& bench) {
    auto activity = std::make_shared<state::ActivityClock>(runtime::Clock::system());
    auto app = state::AppState::create({nullptr, nullptr, std::make_shared<IdleLink>(), activity});
    app->watcher.state.set(state::WatcherState::watching("/home/user/Documents/Heroes of the Storm/Accounts"));
    // Watcher state and toon limit are set once, before the timed loop, so iterations start from
    // the same state.
    app->set_toon_limit_exceeded(model::ToonLimitExceeded{12, 0, 12, 10, 12});
    for (auto _ : bench) {
        // The time covers both building the status and converting it to JSON.
        auto status = state::to_json(state::build_watcher_status(*app));
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BuildWatcherStatus);

}  // namespace

BENCHMARK_MAIN();
