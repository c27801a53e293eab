// Costs the upload road pays per replay in the task runtime: a job's round trip through the
// blocking pool, a channel hand-off between two threads, an uncontended semaphore permit, and
// starting and joining a short task.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace {

using namespace tarvix_uploader_lib::runtime;

void BM_BlockingJobRoundTrip(benchmark::State& state) {
    Runtime rt(Clock::system(), RuntimeOptions{.blocking_threads = 4});
    for (auto _ : state) benchmark::DoNotOptimize(rt.spawn_blocking([] { return 1; }).get());
}
BENCHMARK(BM_BlockingJobRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ChannelPingPong(benchmark::State& state) {
    Channel<int> ping;
    Channel<int> pong;
    std::jthread echo([&](std::stop_token stop) {
        while (auto v = ping.recv(stop)) pong.send(*v);
    });
    for (auto _ : state) {
        ping.send(1);
        benchmark::DoNotOptimize(pong.recv({}));
    }
    echo.request_stop();
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMicrosecond);

void BM_ChannelSendRecvSameThread(benchmark::State& state) {
    Channel<int> channel;
    for (auto _ : state) {
        channel.send(1);
        benchmark::DoNotOptimize(channel.try_recv());
    }
}
BENCHMARK(BM_ChannelSendRecvSameThread);

void BM_SemaphorePermit(benchmark::State& state) {
    Semaphore permits(4);
    for (auto _ : state) benchmark::DoNotOptimize(permits.acquire({}));
}
BENCHMARK(BM_SemaphorePermit);

void BM_SpawnAndWaitShortTask(benchmark::State& state) {
    Runtime rt(Clock::system());
    for (auto _ : state) rt.spawn("short", [](CancellationToken) {}).wait();
}
BENCHMARK(BM_SpawnAndWaitShortTask)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
