// Replay archive library, per real replay: the open, the summary sections (header, details, init
// data) and the whole tracker stream, each beside the decompression of the same archive files
// alone, which is the floor any decoding pays. (The registry's start-up is in qirn_decoder_bench.)
//
//   build/bench/replay_bench [--benchmark_filter=...]
// Replays come from TARVIX_REPLAY_DIR, or QIRN_EXTRA_REPLAYS when set.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qirn_replay/mpq.hpp"
#include "qirn_replay/replay.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace qirn_replay;

Bytes read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::size_t decompress(const Archive& archive, std::string_view name) {
    const auto bytes = read_file(archive, name);
    return bytes ? bytes->size() : 0;
}

void register_replay(const std::filesystem::path& path) {
    const auto bytes = std::make_shared<const Bytes>(read_whole(path));
    const std::string name = path.stem().string();
    try {
        (void)open_replay(*bytes);
    } catch (const std::exception&) {
        return;  // not a replay this library opens; nothing to measure
    }
    const auto replay = std::make_shared<const Replay>(open_replay(*bytes));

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
    std::filesystem::path dir = TARVIX_REPLAY_DIR;
    if (const char* extra = std::getenv("QIRN_EXTRA_REPLAYS"); extra != nullptr && *extra != '\0') dir = extra;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".StormReplay") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) register_replay(f);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
