// The page's requests are answered by decompressing the embedded file each time; every page call
// passes the access check first.
#include <benchmark/benchmark.h>

#include <string>

#include "window/acl.hpp"
#include "window/assets.hpp"
#include "window/config.hpp"

namespace {

using namespace tarvix_uploader_lib;

/// The largest script of the embedded page (the page's main module).
std::string largest_script(const window::AssetSet& assets) {
    std::string path;
    std::size_t size = 0;
    for (const auto& e : assets.entries()) {
        // With >= a tie goes to the later entry: sizes 10, 30, 30 pick the third. It also lets a
        // script of size 0 be chosen while size is still 0.
        if (e.path.ends_with(".js") && e.plain_size >= size) {
            size = e.plain_size;
            path = std::string(e.path);
        }
    }
    // Stays empty when no entry ends in ".js".
    return path;
}

void BM_ServeScript(benchmark::State& state) {
    const auto assets = window::embedded_assets();
    // The search runs once, outside the timed loop.
    const std::string path = largest_script(assets);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto served = window::serve_asset(assets, path, window::content_security_policy());
        // Adds up the body sizes of all iterations, so the total passed to SetBytesProcessed needs
        // no multiplying by the iteration count.
        bytes += served->bytes.size();
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServeScript);

void BM_ServeEntryPageWithPolicy(benchmark::State& state) {
    const auto assets = window::embedded_assets();
    for (auto _ : state) {
        // The policy is requested inside the loop, so its cost is part of each measured request.
        auto served = window::serve_asset(assets, "/settings", window::content_security_policy());
        benchmark::DoNotOptimize(served);
    }
}
BENCHMARK(BM_ServeEntryPageWithPolicy);

void BM_CheckCommandAccess(benchmark::State& state) {
    const auto table = window::CommandAccessTable::main_window();
    const char* names[] = {"plugin:event|listen", "plugin:window|set_title", "get_upload_history"};
    std::size_t i = 0;
    for (auto _ : state) {
        // i++ % 3 walks the names in turn (0, 1, 2, 0, ...), so the reported time is an average
        // over the three commands rather than the cost of one.
        auto refusal = window::check_command_access(table, names[i++ % 3], "main", window::PageOrigin::Local);
        benchmark::DoNotOptimize(refusal);
    }
}
BENCHMARK(BM_CheckCommandAccess);

}  // namespace

BENCHMARK_MAIN();
