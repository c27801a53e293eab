// The lobby file reader over crafted files of 0.3 to 3 MB, for each of the shapes that once cost
// the square of their size: thousands of loose tags beside one marker player, and thousands of
// parties. The live lobby poller reads the file every 2 s, so time must grow with the size alone;
// the fitted complexity is printed after each family. The bounded family reads as the program
// does: the searches stop past the most players a lobby holds, leaving the hash of the bytes.
//
//   build/bench/lobby_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "replay_parser/lobby.hpp"
#include "support/lobby_files.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;

namespace {

/// The searches over the whole file (no player limit), or as the program reads a lobby file.
template <test_support::LobbyBytes (*Craft)(std::size_t), bool Bounded = false>
void parse_crafted(benchmark::State& state) {
    const test_support::LobbyBytes bytes = Craft(static_cast<std::size_t>(state.range(0)));
    const std::size_t limit = Bounded ? rp::kMaxLobbyPlayers : std::numeric_limits<std::size_t>::max();
    std::size_t players = 0;
    for (auto _ : state) {
        const rp::BattlelobbySnapshot snapshot = rp::parse_battlelobby(bytes, limit);
        players = snapshot.players.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetComplexityN(static_cast<std::int64_t>(bytes.size()));
    state.counters["players"] = static_cast<double>(players);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t size : {300'000, 600'000, 1'200'000, 2'400'000, 3'000'000}) b->Arg(size);
    b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

}  // namespace

BENCHMARK(parse_crafted<test_support::loose_tag_lobby>)->Name("lobby/loose_tags")->Apply(sizes);
BENCHMARK(parse_crafted<test_support::party_lobby>)->Name("lobby/parties")->Apply(sizes);
BENCHMARK(parse_crafted<test_support::loose_tag_lobby, true>)->Name("lobby/loose_tags_bounded")->Apply(sizes);

BENCHMARK_MAIN();
