// A burst of new replays as a heavy user meets it: the real executable, headless and in dry-run
// mode (uploads go to its in-process mock service, the ledger lives in memory), watching an empty
// replay folder into which 3,000 replays are moved at once: copies of the sample replays under
// distinct names. Measured from the move until every replay has settled (its "upload-progress"
// event of the stage "complete", which the headless shell logs at debug level), with the program's
// peak thread count and peak resident memory, the rows written ("replay-processed" events) and how
// often the mock service was sent each game.
//
// TARVIX_BENCH_EXECUTABLE names another build of the program; the default is the one of this build
// tree. TARVIX_BENCH_REPLAYS changes the number of replays.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/program_process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int replay_count() {
    const char* given = std::getenv("TARVIX_BENCH_REPLAYS");
    return given != nullptr && *given != '\0' ? std::atoi(given) : 3000;
}

std::string executable() {
    const char* other = std::getenv("TARVIX_BENCH_EXECUTABLE");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(TARVIX_EXECUTABLE);
}

struct Installation {
    test_support::TempDir home{"burst-bench"};
    fs::path accounts = home.path() / "Accounts";
    fs::path replays = accounts / "1-Hero-1-1" / "Replays" / "Multiplayer";
    fs::path staging = home.path() / "staging";
    fs::path data_dir = home.path() / ".local/share/com.tarvix.uploader";
    /// The sample each staged copy was made from, by the copy's name.
    std::map<std::string, std::string> sample_of;

    explicit Installation(int count) {
        fs::create_directories(replays);
        fs::create_directories(staging);
        fs::create_directories(home.path() / "run");
        fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        test_support::write_file(data_dir / "settings.json",
                                 R"({"replay_directory":")" + accounts.string() + R"(","lobby_scout_enabled":false})");
        const std::vector<fs::path> samples = test_support::replay_files();
        for (int i = 0; i < count && !samples.empty(); ++i) {
            const fs::path& sample = samples[static_cast<std::size_t>(i) % samples.size()];
            const std::string name = std::to_string(i) + "-" + sample.filename().string();
            fs::copy_file(sample, staging / name);
            sample_of[name] = sample.filename().string();
        }
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                "TARVIX_DRY_RUN=1", "TARVIX_LOG_LEVEL=debug", "PATH=/usr/bin:/bin"};
    }
    fs::path log_file() const { return data_dir / "logs" / "tarvix-uploader.log"; }
    /// The log with its rotated parts, oldest first.
    std::string whole_log() const {
        std::string out;
        for (const char* suffix : {".3", ".2", ".1", ""}) {
            const fs::path part = log_file().string() + suffix;
            if (fs::exists(part)) out += test_support::read_file(part);
        }
        return out;
    }
    /// Moves every staged copy into the watched folder, as a user dropping a folder's worth.
    void drop_all() const {
        for (const auto& [name, sample] : sample_of) fs::rename(staging / name, replays / name);
    }
    /// How often the mock service was sent each game.
    std::map<std::string, int> uploads_per_game(const std::string& log) const {
        std::map<std::string, int> out;
        const std::string marker = "POST /api/upload-replay ";
        for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const std::size_t start = at + marker.size();
            const std::string name = log.substr(start, log.find(' ', start) - start);
            if (const auto it = sample_of.find(name); it != sample_of.end()) ++out[it->second];
        }
        return out;
    }
};

void BM_BurstOfNewReplays(benchmark::State& state) {
    const int count = replay_count();
    for (auto _ : state) {
        state.PauseTiming();
        Installation installation(count);
        test_support::ChildProgram program(executable(), installation.environment(), installation.home.path() / "output.txt",
                                           installation.home.path());
        // Watching, and the start-up scan of the empty folder done (it comes 2 s after start).
        const bool ready = test_support::wait_for_file(
            installation.log_file(), [](const std::string& log) { return log.find("Scan complete: ") != std::string::npos; },
            60s);
        if (!ready) {
            state.SkipWithError("the program did not start watching");
            return;
        }
        std::uint64_t peak_threads = program.status_field("Threads");
        const auto settled_in = [](const std::string& log) { return test_support::count_of(log, R"("stage":"complete")"); };
        std::size_t settled = 0;
        state.ResumeTiming();

        installation.drop_all();
        const auto deadline = std::chrono::steady_clock::now() + 15min;
        auto next_count = std::chrono::steady_clock::now();
        while (settled < static_cast<std::size_t>(count) && program.running() && std::chrono::steady_clock::now() < deadline) {
            peak_threads = std::max(peak_threads, program.status_field("Threads"));
            if (std::chrono::steady_clock::now() >= next_count) {
                settled = settled_in(installation.whole_log());
                next_count = std::chrono::steady_clock::now() + 500ms;
            }
            std::this_thread::sleep_for(50ms);
        }

        state.PauseTiming();
        const std::string log = installation.whole_log();
        settled = settled_in(log);
        const std::size_t rows = test_support::count_of(log, "event replay-processed ");
        int most_uploads = 0;
        const auto uploads = installation.uploads_per_game(log);
        for (const auto& [game, times] : uploads) most_uploads = std::max(most_uploads, times);
        state.counters["replays"] = count;
        state.counters["settled"] = static_cast<double>(settled);
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["threads_peak"] = static_cast<double>(peak_threads);
        state.counters["rss_peak_MiB"] = static_cast<double>(program.status_field("VmHWM")) / 1024.0;
        state.counters["games_uploaded"] = static_cast<double>(uploads.size());
        state.counters["most_uploads_of_a_game"] = most_uploads;
        if (settled < static_cast<std::size_t>(count)) state.SkipWithError("not every replay settled");
        (void)program.terminate(60s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BurstOfNewReplays)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
