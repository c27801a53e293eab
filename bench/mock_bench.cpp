// The dry-run mock service's two busy paths: a scan's preflight batch against a run's worth of
// remembered answers, and the upload of a replay the mock takes in (two parses and the checks;
// compare with parser_bench's summary and record of the same file).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mock/mock.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tarvix_uploader_lib;

policy::CutoffPolicy open_policy() {
    policy::CutoffPolicy p;
    p.minMajorPatch = "0.0.0";
    return p;
}

std::shared_ptr<runtime::Clock> clock_2024() {
    return std::make_shared<runtime::ManualClock>(std::chrono::sys_days{std::chrono::year{2024} / 6 / 1});
}

// One preflight batch of 500 hashes (half of them remembered) against 10000 remembered answers.
void preflight_batch(benchmark::State& state) {
    mock::MockServer server(open_policy(), clock_2024());
    for (int i = 0; i < 10'000; ++i) {
        server.store_result(fmt::format("{:064x}", i * 2),
                            {"NO_WINNER", "m", std::nullopt, std::nullopt, std::nullopt, "skipped", 200});
    }
    std::vector<std::string> hashes;
    for (int i = 0; i < 500; ++i) hashes.push_back(fmt::format("{:064X}", i));
    for (auto _ : state) benchmark::DoNotOptimize(server.check_hashes(hashes, {}));
}
BENCHMARK(preflight_batch)->Unit(benchmark::kMicrosecond);

// The upload of a valid replay the mock took in before: every check runs, then the duplicate
// answer.
void upload_accepted_replay(benchmark::State& state) {
    mock::MockServer server(open_policy(), clock_2024());
    tarvix_api::UploadRequest request;
    request.file_name = "HanamuraSL1_89566.StormReplay";
    request.data = std::make_shared<const std::vector<std::uint8_t>>(
        test_support::read_bytes(test_support::replay_dir() / request.file_name));
    for (auto _ : state) benchmark::DoNotOptimize(server.upload_replay(request));
}
BENCHMARK(upload_accepted_replay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
