// Replay archive library, per real replay: the open, the summary sections (header, details, init
// data) and the whole tracker stream, each beside the decompression of the same archive files
// alone, which is the floor any decoding pays. (The registry's start-up is in qirn_decoder_bench.)
//
//   build/bench/replay_bench [--benchmark_filter=...]
// Replays come from TARVIX_REPLAY_DIR, or QIRN_EXTRA_REPLAYS when set.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qirn_replay/mpq.hpp"
#include "qirn_replay/replay.hpp"
#include "replay_samples.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace qirn_replay;

std::size_t decompress(const Archive& archive, std::string_view name) {
    const auto bytes = read_file(archive, name);
    return bytes ? bytes->size() : 0;
}

void register_replay(const std::filesystem::path& path) {
    const auto bytes = std::make_shared<const Bytes>(testing::read_bytes(path));
    const std::string name = path.stem().string();
    std::shared_ptr<const Replay> replay;
    try {
        replay = std::make_shared<const Replay>(open_replay(*bytes));
    } catch (const std::exception&) {
        return;  // not a replay this library opens; nothing to measure
    }

    benchmark::RegisterBenchmark(("open/" + name).c_str(), [bytes](benchmark::State& state) {
        for (auto _ : state) {
            Replay r = open_replay(*bytes);
            benchmark::DoNotOptimize(r.base_build());
        }
    })->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark(("summary_decode/" + name).c_str(), [replay](benchmark::State& state) {
        for (auto _ : state) {
            DecodedValue header = replay->header();
            DecodedValue details = replay->details();
            try {
                DecodedValue init = replay->init_data();
                benchmark::DoNotOptimize(init);
            } catch (const ReplayError&) {
                // a damaged section: the other two are still measured
            }
            benchmark::DoNotOptimize(header);
            benchmark::DoNotOptimize(details);
        }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("summary_decompress_floor/" + name).c_str(), [replay](benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(decompress(replay->archive(), "replay.details") +
                                     decompress(replay->archive(), "replay.initData"));
        }
    })->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark(("tracker_decode/" + name).c_str(), [replay](benchmark::State& state) {
        std::size_t events = 0;
        for (auto _ : state) {
            EventStream stream = replay->tracker_events();
            events = 0;
            while (auto e = stream.next_event()) ++events;
        }
        state.counters["events"] = static_cast<double>(events);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("tracker_decompress_floor/" + name).c_str(), [replay](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(decompress(replay->archive(), "replay.tracker.events"));
    })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const auto& f : qirn_replay::testing::replay_files()) register_replay(f);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
