// The merges the lobby scout runs under the lobby lock, over lobbies of 1,000 to 64,000 players:
// a service answer or a crafted file can list any number, and each merge must grow with the
// count alone (a walk through every pair would take seconds at the top sizes and hold the lock
// meanwhile). The fitted complexity is printed after each family.
//
//   build/bench/scout_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lobby/scout.hpp"
#include "support/lobby_files.hpp"

namespace lib = tarvix_uploader_lib;

namespace {

/// A lobby of `count` players with distinct BattleTags, slots and, when asked, heroes.
lib::model::ActiveLobby lobby_of(std::size_t count, bool heroes) {
    lib::model::ActiveLobby lobby;
    lobby.lobbyHash = "hash";
    for (std::size_t n = 0; n < count; ++n) {
        lib::model::LobbyPlayerScout p;
        p.slot = static_cast<std::uint8_t>(n);
        p.team = n % 2 == 0 ? 0 : 1;
        p.battletag = test_support::crafted_tag(n);
        if (heroes) p.hero = "Hero " + std::to_string(n);
        lobby.players.push_back(std::move(p));
    }
    return lobby;
}

void carry_over(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const lib::model::ActiveLobby previous = lobby_of(count, true);
    const lib::model::ActiveLobby fresh = lobby_of(count, false);
    for (auto _ : state) {
        lib::model::ActiveLobby next = fresh;
        lib::lobby::carry_over_lobby_enrichment(next, previous);
        benchmark::DoNotOptimize(next);
    }
    state.SetComplexityN(static_cast<std::int64_t>(count));
}

void match_save(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const lib::model::ActiveLobby fresh = lobby_of(count, false);
    lib::replay_parser::SaveSummary summary{"Quick Match", "Braxis Holdout", {}};
    // The save lists the players in reverse, each on the other team: every pair is found in the
    // second pass, the longest road.
    for (std::size_t n = count; n-- > 0;) {
        const std::string tag = test_support::crafted_tag(n);
        summary.players.push_back({tag.substr(0, tag.find('#')), "Hero", static_cast<std::uint8_t>(n % 2 == 0 ? 1 : 0), false});
    }
    for (auto _ : state) {
        lib::model::ActiveLobby lobby = fresh;
        benchmark::DoNotOptimize(lib::lobby::match_lobby_players(lobby, summary));
    }
    state.SetComplexityN(static_cast<std::int64_t>(count));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t count : {1'000, 4'000, 16'000, 64'000}) b->Arg(count);
    b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
}

}  // namespace

BENCHMARK(carry_over)->Name("scout/carry_over")->Apply(sizes);
BENCHMARK(match_save)->Name("scout/match_save_file")->Apply(sizes);

BENCHMARK_MAIN();
