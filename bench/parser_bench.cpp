// Replay summary and full match record per sample replay, beside the archive library's floor: the
// decompression and decoding of the sections each of them reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qirn_replay/mpq.hpp"
#include "qirn_replay/registry.hpp"
#include "qirn_replay/replay.hpp"
#include "replay_parser/lobby.hpp"
#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_samples.hpp"

namespace fs = std::filesystem;
namespace rp = tarvix_uploader_lib::replay_parser;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Floor of the summary: open, header, details and init data, decoded but not interpreted.
void summary_floor(benchmark::State& state, const Bytes& bytes) {
    // The replay is opened anew in each pass, so the cost of opening the archive is part of the
    // floor.
    for (auto _ : state) {
        qirn_replay::Replay replay = qirn_replay::open_replay(bytes);
        benchmark::DoNotOptimize(replay.header());
        benchmark::DoNotOptimize(replay.details());
        // Only init data may fail here: the pass then counts the time up to the failure. An error
        // from the header or the details leaves the function.
        try {
            benchmark::DoNotOptimize(replay.init_data());
        } catch (const qirn_replay::ReplayError&) {
        }
    }
}

void summary(benchmark::State& state, const Bytes& bytes, const std::string& name) {
    for (auto _ : state) benchmark::DoNotOptimize(rp::parse_replay_summary(bytes, name));
}

// Floor of the match record: the summary's sections plus the lobby file, the attributes and every
// tracker event.
void record_floor(benchmark::State& state, const Bytes& bytes) {
    for (auto _ : state) {
        qirn_replay::Replay replay = qirn_replay::open_replay(bytes);
        // The lobby file is only extracted; its bytes are not searched for players.
        benchmark::DoNotOptimize(qirn_replay::read_file(replay.archive(), "replay.server.battlelobby"));
        benchmark::DoNotOptimize(replay.header());
        benchmark::DoNotOptimize(replay.details());
        try {
            benchmark::DoNotOptimize(replay.init_data());
        } catch (const qirn_replay::ReplayError&) {
        }
        // A separate try block from the one above, so a replay with undecodable init data still
        // has its attributes and tracker events read.
        try {
            benchmark::DoNotOptimize(replay.attributes());
        } catch (const qirn_replay::ReplayError&) {
        }
        qirn_replay::EventStream events = replay.tracker_events();
        while (auto event = events.next_event()) benchmark::DoNotOptimize(*event);
    }
}

// A replay that the parser rejects is still timed, up to the point of rejection, and the run goes
// on with the next pass.
void record(benchmark::State& state, const Bytes& bytes, const std::string& name) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(rp::parse_replay_for_validation(bytes, name));
        } catch (const rp::ParseError&) {
        }
    }
}

void lobby(benchmark::State& state, const Bytes& bytes) {
    for (auto _ : state) benchmark::DoNotOptimize(rp::parse_battlelobby(bytes));
    // Lets the report show throughput, which makes lobby files of different sizes comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// The benchmarks are named after the files found at run time, so they are registered here and not
// by macro. Registration has to be finished before the run starts.
int main(int argc, char** argv) {
    // The registered lambdas keep references to these elements, so the vector must not grow or be
    // reordered once the first benchmark is registered.
    static std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& e : fs::directory_iterator(TARVIX_REPLAY_DIR)) {
        const auto ext = e.path().extension();
        // Other extensions are passed over. Files are read whole up front, which keeps disk access
        // out of the timings.
        if (ext == ".StormReplay" || ext == ".battlelobby") files.emplace_back(e.path().filename().string(), qirn_replay::testing::read_bytes(e.path()));
    }
    // Directory order is unspecified; sorting by name gives the same report order on each run. It
    // must come before the registrations, since it moves the elements.
    std::sort(files.begin(), files.end());
    (void)qirn_replay::protocol_for_build(UINT32_MAX);  // the one-time registry load stays out of the figures
    for (const auto& [name, bytes] : files) {
        // Plain references for the lambdas to capture, as not every compiler accepts capturing
        // structured bindings. They refer to the vector's elements, so they stay valid after this
        // pass of the loop.
        const Bytes& b = bytes;
        const std::string& n = name;
        // A lobby file on its own is no replay archive, so it gets the lobby benchmark alone and
        // skips the four below.
        if (name.ends_with(".battlelobby")) {
            benchmark::RegisterBenchmark(("lobby/" + n).c_str(), [&b](benchmark::State& s) { lobby(s, b); });
            continue;
        }
        // Each floor is registered just before the parse it is compared with, so the two appear
        // next to each other in the report.
        benchmark::RegisterBenchmark(("summary_floor/" + n).c_str(), [&b](benchmark::State& s) { summary_floor(s, b); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("summary/" + n).c_str(), [&b, &n](benchmark::State& s) { summary(s, b, n); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("record_floor/" + n).c_str(), [&b](benchmark::State& s) { record_floor(s, b); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("record/" + n).c_str(), [&b, &n](benchmark::State& s) { record(s, b, n); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
