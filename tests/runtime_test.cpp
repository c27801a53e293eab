// The task runtime: tasks and their cancellation, the blocking pool, shutdown, the waiting
// primitives and the interval timer, all driven by a ManualClock (held or auto-advancing) so that
// hour-long loops run in milliseconds.

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include "logging.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tarvix_uploader_lib::runtime;
namespace logging = tarvix_uploader_lib::logging;
using std::chrono::milliseconds;

// The tests run tasks on real threads but let a ManualClock decide when time passes, so waits of
// an hour end at once or exactly when a test says so. With a held clock the pattern is to start
// the sleeper, call wait_for_sleepers until it has registered, and only then advance, because a
// sleep that begins after the advance would count from the later time. Channels, semaphores,
// mutexes and watches are tested through tasks of a Runtime. Objects that may still be in use when
// a test ends are declared before the Runtime, so they are destroyed after it has joined its
// tasks.
std::shared_ptr<ManualClock> held_clock() {
    auto clock = std::make_shared<ManualClock>();
    // With auto-advance on, a sleep would move the clock itself and no test could observe a task
    // while it waits.
    clock->set_auto_advance(false);
    return clock;
}

// States no primitive reports are polled for in real time, at most 10 s.
using test_support::wait_until;

/// Keeps the largest value a counter reached.
void raise_to(std::atomic<int>& highest, int value) {
    int seen = highest.load();
    // A failed exchange, including a spurious one, reloads seen, so the loop either stores the
    // value or stops once another thread has stored one at least as large. With 2 stored and
    // threads bringing 3 and 4, the result is 4 in either order.
    while (value > seen && !highest.compare_exchange_weak(seen, value)) {
    }
}

// ---------------------------------------------------------------------------------------------
// ManualClock

TEST(ManualClock, AutoAdvanceMovesTheClockAtOnceAndRecordsTheSleep) {
    ManualClock clock;
    // Wall time and steady time are read separately because a sleep has to move both by the same
    // amount.
    const auto wall = clock.now();
    const auto steady = clock.steady_now();
    EXPECT_TRUE(clock.sleep_for(3600s));
    EXPECT_TRUE(clock.sleep_until(clock.steady_now() + 5s));
    EXPECT_TRUE(clock.sleep_until(clock.steady_now() - 5s));  // already past: no wait
    // 3600 s and 5 s add up to 3605 s. The deadline in the past adds nothing and does not move the
    // clock back.
    EXPECT_EQ(clock.now() - wall, 3605s);
    EXPECT_EQ(clock.steady_now() - steady, 3605s);
    // A sleep whose deadline has passed is still recorded, as 0 ms, so the list counts calls and
    // not only real waits.
    EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{3600s, 5s, 0ms}));

    std::stop_source stopped;
    // The stop comes before the sleep begins, so the call must return false without moving the
    // clock.
    stopped.request_stop();
    EXPECT_FALSE(clock.sleep_for(1s, stopped.get_token()));
    EXPECT_EQ(clock.steady_now() - steady, 3605s);
}

TEST(ManualClock, HeldSleepEndsOnlyWhenTheClockReachesItsDeadline) {
    auto clock = held_clock();
    // sleep_for blocks its caller while the clock is held, so it needs a thread of its own.
    auto slept = std::async(std::launch::async, [&] { return clock->sleep_for(10s); });
    // Without this the 9 s could pass before the sleep starts, and its deadline would lie at 19 s
    // instead of 10 s.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(9s);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1s);
    EXPECT_EQ(clock->sleepers(), 0u);  // released, whether or not its thread has run yet
    EXPECT_TRUE(slept.get());
    EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>{10s});
    // No sleeper is left, so the wait runs into its 1 ms limit and reports false.
    EXPECT_FALSE(clock->wait_for_sleepers(1, 1ms));
}

TEST(ManualClock, HeldSleepIsCutShortByItsTokenAndLeavesTheClockAlone) {
    auto clock = held_clock();
    const auto start = clock->steady_now();
    std::stop_source stop;
    auto slept = std::async(std::launch::async, [&] { return clock->sleep_for(1h, stop.get_token()); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    stop.request_stop();
    EXPECT_FALSE(slept.get());
    // A sleep that is cut short did not take its hour, so other users of the clock must not see
    // time move.
    EXPECT_EQ(clock->steady_now(), start);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, AdvanceToNextSleeperWakesTheEarliestFirst) {
    auto clock = held_clock();
    // With nobody asleep there is no deadline to move to, and the result is empty.
    EXPECT_FALSE(clock->advance_to_next_sleeper());
    // The longer sleep is started first, so waking by order of arrival instead of by deadline
    // would show up.
    auto later = std::async(std::launch::async, [&] { return clock->sleep_for(8s); });
    auto sooner = std::async(std::launch::async, [&] { return clock->sleep_for(5s); });
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    EXPECT_EQ(clock->advance_to_next_sleeper(), milliseconds{5s});
    EXPECT_TRUE(sooner.get());
    EXPECT_EQ(clock->sleepers(), 1u);
    // The clock already stands at 5 s, so only 3 s are left to the deadline at 8 s.
    EXPECT_EQ(clock->advance_to_next_sleeper(), milliseconds{3s});
    EXPECT_TRUE(later.get());
    EXPECT_FALSE(clock->advance_to_next_sleeper());
}

// ---------------------------------------------------------------------------------------------
// Interval

TEST(Interval, AnHourLongLoopTicksManyTimesWithoutWaiting) {
    ManualClock clock;  // auto-advance: every tick's wait passes at once
    const auto start = clock.steady_now();
    // The arguments after the clock are the period and the delay before the first tick.
    Interval every_hour(clock, 3600s, 3600s);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(every_hour.tick({}));
    EXPECT_EQ(clock.steady_now() - start, 1000h);
    // One full period is recorded for each tick, so no tick was skipped or merged with another.
    EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>(1000, 3600s));
}

TEST(Interval, ABackgroundLoopTicksExactlyWhenTheHeldClockPassesEachPeriod) {
    auto clock = held_clock();
    // Each set raises the version by one, so the version doubles as a count of ticks that the test
    // can wait on.
    Watch<int> ticks(0);
    Runtime rt(clock);
    auto loop = rt.spawn("hourly", [&](CancellationToken stop) {
        // The grid starts at the clock's time when the task gets here. That is time zero for
        // certain, as the test does not advance before it has seen the sleeper.
        Interval every_hour(*clock, 3600s, 3600s);
        int n = 0;
        while (every_hour.tick(stop)) ticks.set(++n);
    });
    for (std::uint64_t i = 1; i <= 5; ++i) {
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        // The hour is passed in two steps to catch a tick that comes early. For i = 1 the version
        // is still 0 after 3599 s and becomes 1 after the last second.
        clock->advance(3599s);
        EXPECT_EQ(clock->sleepers(), 1u);  // one second short: still waiting
        EXPECT_EQ(ticks.version(), i - 1);
        clock->advance(1s);
        // Waits for the loop's own thread to publish the tick. Reading the value at once could
        // come before it.
        ASSERT_EQ(ticks.wait_changed(i - 1, {}), i);
    }
    // The loop must be inside its sixth wait, so that shutdown interrupts a sleep and not the
    // start of one.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    rt.shutdown();  // cuts the sixth wait short
    EXPECT_TRUE(loop.finished());
    // The interrupted tick returns false, which ends the loop without a sixth set.
    EXPECT_EQ(ticks.get(), 5);
}

// Ticks stay on the grid set by the first delay. After an overrun the next tick comes at once,
// once only, and the one after it goes to the next grid point in the future.
TEST(Interval, ALateTickSkipsMissedTicksInsteadOfBunching) {
    // Every 10 s from t=10 s; after the first tick the body runs for `overrun`.
    struct Case {
        // Time spent between two ticks, simulated by advancing the clock by hand.
        milliseconds overrun;
        std::vector<milliseconds> next_tick_waits;   // waits asked for by the next tick()
        std::vector<milliseconds> after_that_waits;  // and by the one after it
    };
    const Case cases[] = {
        {3s, {7s}, {10s}},   // in time: tick at 20 s, then 30 s
        {10s, {}, {10s}},    // exactly due: tick at once (20 s), then 30 s
        {35s, {}, {5s}},     // at 45 s: one late tick for 20 s; 30 s and 40 s skipped; then 50 s
        {40s, {}, {10s}},    // at 50 s, on the grid: one tick, then 60 s (no burst of 20..50)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrun.count());
        ManualClock clock;
        Interval every_10s(clock, 10s, 10s);
        // Brings the clock to t = 10 s, from where the overrun is counted.
        ASSERT_TRUE(every_10s.tick({}));
        clock.advance(c.overrun);
        // sleeps() holds every wait since the clock was made, so the list is cut at this index to
        // see only those of the next tick.
        const auto before = clock.sleeps().size();
        ASSERT_TRUE(every_10s.tick({}));
        auto waits = clock.sleeps();
        // For an overrun of 35 s the clock stands at 45 s and the tick for 20 s is overdue, so the
        // slice is empty. An overdue tick does not record even a 0 ms sleep.
        EXPECT_EQ(std::vector<milliseconds>(waits.begin() + static_cast<long>(before), waits.end()), c.next_tick_waits);
        const auto middle = waits.size();
        ASSERT_TRUE(every_10s.tick({}));
        waits = clock.sleeps();
        EXPECT_EQ(std::vector<milliseconds>(waits.begin() + static_cast<long>(middle), waits.end()), c.after_that_waits);
    }
}

TEST(Interval, FirstTickAtZeroDelayAndARejectedPeriod) {
    ManualClock clock;
    Interval now_then_hourly(clock, 1h, 0ms);
    EXPECT_TRUE(now_then_hourly.tick({}));
    // A zero first delay does not reach the clock at all, so nothing is recorded.
    EXPECT_TRUE(clock.sleeps().empty());
    // A period of zero would leave no next grid point to move to, so the constructor refuses it.
    EXPECT_THROW(Interval(clock, 0ms, 0ms), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Tasks, cancellation, shutdown

TEST(Runtime, CancellingATaskCutsItsLongSleepShortOnEitherClock) {
    auto held = held_clock();
    // The system clock really sleeps, so there the test ends in good time only if cancelling
    // works. The held clock covers the same path under the test's control.
    for (const std::shared_ptr<Clock>& clock : {Clock::system(), std::shared_ptr<Clock>(held)}) {
        // -1 means the task never ran, 0 that its sleep was cut short and 1 that it slept to the
        // end.
        std::atomic<int> result{-1};
        Runtime rt(clock);
        auto task = rt.spawn("sleeper", [&](CancellationToken stop) {
            result = rt.clock().sleep_for(3600s, stop) ? 1 : 0;
        });
        // Only the held clock can report its sleepers. On the system clock the cancel may come
        // before or during the sleep, and both must give 0.
        if (clock == held) {
            ASSERT_TRUE(held->wait_for_sleepers(1));
        }
        std::stop_source give_up;
        give_up.request_stop();
        EXPECT_FALSE(task.wait(give_up.get_token()));  // the waiter's own token cuts its wait short
        task.cancel();
        // wait() without a token returns once the task has ended, so result can be read after it.
        EXPECT_TRUE(task.wait());
        EXPECT_TRUE(task.finished());
        EXPECT_EQ(result, 0);
    }
}

TEST(Runtime, CancelStopsOnlyThatTask) {
    // Nobody sends to it, so both tasks stay blocked until their tokens stop them. Task b is still
    // waiting at the end of the test and is stopped and joined when rt is destroyed.
    Channel<int> never;
    Runtime rt(std::make_shared<ManualClock>());
    auto a = rt.spawn("a", [&](CancellationToken stop) { never.recv(stop); });
    auto b = rt.spawn("b", [&](CancellationToken stop) { never.recv(stop); });
    a.cancel();
    EXPECT_TRUE(a.wait());
    EXPECT_FALSE(b.finished());
    // Cancelling one task must not reach the shared token, or other work in the runtime would stop
    // with it.
    EXPECT_FALSE(rt.shutdown_token().stop_requested());
    // A handle without a task can be used without checking it first: cancel does nothing and wait
    // reports completion at once.
    TaskHandle none;
    EXPECT_FALSE(none.valid());
    none.cancel();
    EXPECT_TRUE(none.wait());
}

// One task blocks in each kind of wait, and none of the waits can complete by itself. If a
// primitive ignored its token, shutdown would never return and the test would hang.
TEST(Runtime, ShutdownCancelsAndJoinsTasksBlockedInEveryKindOfWait) {
    auto clock = held_clock();
    Channel<int> channel;
    // With no permits to lend, acquire can end only through the token.
    Semaphore no_permits(0);
    Mutex mutex;
    // Held until the end of the test, so the task that locks this mutex always finds it taken.
    auto held_guard = mutex.try_lock();
    ASSERT_TRUE(held_guard);
    Watch<int> watch(0);
    std::atomic<int> cut_short{0};
    Channel<int> started;
    Runtime rt(clock, RuntimeOptions{.blocking_threads = 1});
    // The pool's only thread is busy until shutdown; the job behind it waits in the queue.
    auto running = rt.spawn_blocking([&] {
        // Tells the test that the only pool thread is taken, after which the next job is certain
        // to stay in the queue.
        started.send(0);
        // A blocking job is given no token of its own, so it has to use the runtime's shutdown
        // token to be interruptible.
        return channel.recv(rt.shutdown_token()).has_value();
    });
    auto queued = rt.spawn_blocking([] { return true; });

    // Called by each task with whether its wait completed. A cut wait is counted and then reported
    // on the channel.
    auto count = [&](bool completed) {
        if (!completed) ++cut_short;
        started.send(0);
    };
    std::vector<TaskHandle> tasks;
    tasks.push_back(rt.spawn("recv", [&](CancellationToken s) { count(channel.recv(s).has_value()); }));
    tasks.push_back(rt.spawn("acquire", [&](CancellationToken s) { count(no_permits.acquire(s).has_value()); }));
    tasks.push_back(rt.spawn("lock", [&](CancellationToken s) { count(mutex.lock(s).has_value()); }));
    tasks.push_back(rt.spawn("watch", [&](CancellationToken s) { count(watch.wait_changed(0, s).has_value()); }));
    tasks.push_back(rt.spawn("sleep", [&](CancellationToken s) { count(clock->sleep_for(1h, s)); }));
    tasks.push_back(rt.spawn("interval", [&](CancellationToken s) { count(Interval(*clock, 1h, 1h).tick(s)); }));
    tasks.push_back(rt.spawn("pool wait", [&](CancellationToken s) { count(queued.wait(s).has_value()); }));

    // Takes the message of the running job. The tasks report only after their waits are cut, so no
    // other message can be in the channel yet.
    ASSERT_TRUE(started.recv({}));  // the running job holds the pool
    // The two sleepers are the plain sleep and the interval, the only waits here that use the
    // clock.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    rt.shutdown();

    EXPECT_EQ(rt.threads(), 0u);
    for (const auto& task : tasks) EXPECT_TRUE(task.finished());
    // One for each of the seven tasks, so every wait ended through cancellation.
    EXPECT_EQ(cut_short, 7);
    // The running job's message was taken above, which leaves one from each task.
    EXPECT_EQ(started.size(), 7u);
    EXPECT_FALSE(running.get());  // ran to its end, its wait cut short by the shutdown token
    try {
        // A queued job that never started has no value to give. Its result must throw, as a get()
        // that waited would block forever.
        queued.get();
        ADD_FAILURE() << "a job dropped from the queue has no result";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

// Late work is refused quietly for tasks and loudly for jobs: a task gives a handle that is
// already finished, while a job has a result to deliver and so throws on get().
TEST(Runtime, NothingStartsAfterShutdown) {
    Runtime rt(std::make_shared<ManualClock>());
    rt.shutdown();
    rt.shutdown();  // idempotent
    EXPECT_TRUE(rt.shutdown_token().stop_requested());
    bool ran = false;
    auto task = rt.spawn("late", [&](CancellationToken) { ran = true; });
    EXPECT_TRUE(task.valid());
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(task.wait());
    auto job = rt.spawn_blocking([&] { ran = true; });
    EXPECT_THROW(job.get(), std::future_error);
    // ran is a plain bool because nothing may run on another thread here.
    EXPECT_FALSE(ran);
    EXPECT_EQ(rt.threads(), 0u);
}

// A thread that calls shutdown cannot join itself, so it joins the others and leaves its own
// thread to a later join. The blocks cover a task, a pool job, several callers at once, and a task
// that destroys the runtime.
TEST(Runtime, ShutdownFromInsideATaskOrJobJoinsTheOthersAndNotItself) {
    {
        Channel<int> never;
        std::atomic<bool> others_joined{false};
        // Held by a unique_ptr so that the test chooses the moment of destruction.
        auto rt = std::make_unique<Runtime>(std::make_shared<ManualClock>());
        auto blocked = rt->spawn("blocked", [&](CancellationToken stop) { never.recv(stop); });
        auto quitter = rt->spawn("quit", [&](CancellationToken) {
            rt->shutdown();
            // Read right after shutdown returns, so it shows that the other task had ended by then
            // and not merely been told to stop.
            others_joined = blocked.finished();
        });
        EXPECT_TRUE(quitter.wait());
        EXPECT_TRUE(others_joined);
        rt.reset();  // joins the quitting task's thread
    }
    {
        Runtime rt(std::make_shared<ManualClock>());
        auto job = rt.spawn_blocking([&] {
            rt.shutdown();
            return 7;
        });
        // The job keeps its result although it shut down the pool it runs on.
        EXPECT_EQ(job.get(), 7);
    }
    {
        // Several tasks shutting down at the same moment: none may wait for another.
        Channel<int> go;
        Channel<int> job_started;
        auto rt = std::make_unique<Runtime>(std::make_shared<ManualClock>(), RuntimeOptions{.blocking_threads = 2});
        std::vector<TaskHandle> quitters;
        for (int i = 0; i < 4; ++i) {
            quitters.push_back(rt->spawn("quit", [&](CancellationToken) {
                // The empty token keeps the caller waiting for the gate even after another one has
                // started the shutdown, so each of them really calls shutdown.
                go.recv({});
                rt->shutdown();
            }));
        }
        auto job = rt->spawn_blocking([&] {
            job_started.send(0);
            go.recv({});
            rt->shutdown();
        });
        // The job must be running before the gate opens. If it were still queued, a shutdown would
        // drop it and it would have no result.
        ASSERT_TRUE(job_started.recv({}));
        // Closing wakes all receivers together, so four tasks and one job call shutdown at nearly
        // the same time.
        go.close();
        for (auto& quitter : quitters) EXPECT_TRUE(quitter.wait());
        EXPECT_TRUE(job.wait({}));
        rt.reset();
    }
    {
        // The last owner of the runtime is one of its own tasks.
        Channel<int> never;
        auto rt = std::make_shared<std::unique_ptr<Runtime>>(std::make_unique<Runtime>(std::make_shared<ManualClock>()));
        auto blocked = (*rt)->spawn("blocked", [&](CancellationToken stop) { never.recv(stop); });
        // The lambda holds the shared_ptr by value, so the outer pointer stays valid while reset()
        // destroys the Runtime from one of its own threads.
        auto last = (*rt)->spawn("last", [rt](CancellationToken) { rt->reset(); });
        // The handles remain usable after the Runtime is gone.
        EXPECT_TRUE(last.wait());
        EXPECT_TRUE(blocked.finished());
    }
}

// Two callers from outside (an exit path and the destructor, say): the one that finds nothing left
// to take must still wait until the other has joined every task, or the Runtime could be destroyed
// under a task that still uses it.
TEST(Runtime, ShutdownFromOutsideWaitsForThreadsAnotherCallerIsJoining) {
    Runtime rt(std::make_shared<ManualClock>());
    // Opened by the test only after both callers have had time to enter shutdown. A shared_future
    // lets the task wait on it without owning the promise.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> task_ended{false};
    rt.spawn("slow", [&](CancellationToken) {
        opened.wait();  // ignores its token: it ends only when the test lets it
        task_ended = true;
    });
    std::thread first([&] { rt.shutdown(); });
    // threads() drops to 0 once the first caller has taken the thread over for joining, even
    // though the task is still running. From here the second caller finds nothing to join.
    ASSERT_TRUE(wait_until([&] { return rt.threads() == 0; }));  // the first caller holds the task now

    std::atomic<bool> second_returned{false};
    // A plain bool is enough, as one thread writes it and the test reads it only after joining
    // that thread.
    bool ended_when_second_returned = false;
    std::thread second([&] {
        rt.shutdown();
        // Sampled directly after shutdown returns. If the call did not wait for the first caller,
        // the gate would still be closed and this would be false.
        ended_when_second_returned = task_ended;
        second_returned = true;
    });
    // A second caller that does not wait returns here at once, long before the gate opens.
    for (int i = 0; i < 100'000 && !second_returned; ++i) std::this_thread::yield();
    // Must come before the joins, since both callers wait for a task that cannot end until the
    // gate opens.
    gate.set_value();
    second.join();
    first.join();
    EXPECT_TRUE(ended_when_second_returned);
}

TEST(Runtime, AnExceptionEscapingATaskIsLoggedAndSwallowed) {
    test_support::TempDir logs;
    // The logger is set up before the first task runs, so the messages about both failures reach
    // the file in the temporary folder.
    logging::install_logger();
    logging::init_logging(logs.path());
    Runtime rt(std::make_shared<ManualClock>());
    auto failing = rt.spawn("upload 42", [](CancellationToken) { throw std::runtime_error("connection reset"); });
    // An int is not a std::exception, so it has no message and is logged as an unknown exception.
    auto odd = rt.spawn("odd", [](CancellationToken) { throw 7; });
    // wait() reports only that the task has ended. The exception is not rethrown to the waiter, so
    // the log is the one place where it shows.
    EXPECT_TRUE(failing.wait());
    EXPECT_TRUE(odd.wait());
    bool ran = false;
    // A task started after the failures still runs, which shows that they did not bring the
    // runtime down.
    rt.spawn("after", [&](CancellationToken) { ran = true; }).wait();
    EXPECT_TRUE(ran);
    const std::string log = test_support::read_file(logs.path() / "logs" / "tarvix-uploader.log");
    EXPECT_NE(log.find("ERROR tarvix_uploader_lib::runtime] task upload 42 failed: connection reset"), std::string::npos)
        << log;
    EXPECT_NE(log.find("task odd failed with an unknown exception"), std::string::npos) << log;
}

TEST(Runtime, FinishedTaskThreadsAreReaped) {
    std::atomic<int> ran{0};
    Runtime rt(std::make_shared<ManualClock>());
    // Twenty rounds of 100 tasks, 2000 in all. If ended threads were kept until shutdown, the
    // count below would be near that number.
    for (int round = 0; round < 20; ++round) {
        std::vector<TaskHandle> batch;
        for (int i = 0; i < 100; ++i) batch.push_back(rt.spawn("short", [&](CancellationToken) { ++ran; }));
        // The next round starts only when this one has ended, so no more than 100 tasks are in
        // progress at a time.
        for (auto& task : batch) task.wait();
    }
    EXPECT_EQ(ran, 2000);
    // Each ended task joins the one that ended before it: at most one is left to join.
    EXPECT_TRUE(wait_until([&] { return rt.threads() <= 1; })) << rt.threads();
}

// ---------------------------------------------------------------------------------------------
// Blocking pool

TEST(BlockingPool, RunsNoMoreJobsAtOnceThanItHasThreads) {
    Channel<int> started;
    Channel<int> gate;
    std::atomic<int> running{0};
    std::atomic<int> highest{0};
    std::vector<BlockingResult<int>> results;
    Runtime rt(std::make_shared<ManualClock>(), RuntimeOptions{.blocking_threads = 3});
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop variable is gone by the time a queued job runs.
        results.push_back(rt.spawn_blocking([&, i] {
            // The counter goes up before the job blocks on the gate, so jobs that overlap are seen
            // together in highest.
            raise_to(highest, ++running);
            started.send(i);
            gate.recv({});  // until the gate closes
            --running;
            return i * i;
        }));
    }
    // Three messages prove that three jobs are inside the pool at once, and taking them leaves the
    // channel empty for the check below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.recv({}));
    std::this_thread::sleep_for(5ms);  // room for a fourth job to start if the pool were unbounded
    EXPECT_EQ(running, 3);
    // A fourth job would have sent its number by now. The other five are still queued.
    EXPECT_EQ(started.size(), 0u);
    EXPECT_EQ(rt.threads(), 3u);
    // The three waiting jobs return, and the later ones pass the closed gate without stopping.
    gate.close();
    // Each result belongs to its own job whatever order the jobs ran in, so results[3] is 9.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i * i);
    EXPECT_EQ(highest, 3);
}

TEST(BlockingPool, ResultsWaitCancellablyAndCarryTheJobsException) {
    Channel<int> gate;
    Runtime rt(std::make_shared<ManualClock>(), RuntimeOptions{.blocking_threads = 2});
    // -1 would mean that the gate was closed without a value, which keeps that case apart from the
    // 5 sent below.
    auto slow = rt.spawn_blocking([&] { return gate.recv({}).value_or(-1); });
    std::stop_source give_up;
    give_up.request_stop();
    // Giving up a wait does not use up the result. The same object delivers the 5 later.
    EXPECT_EQ(slow.wait(give_up.get_token()), std::nullopt);
    gate.send(5);
    EXPECT_EQ(slow.wait({}), 5);

    // The return type is written out because the body only throws and would otherwise make this a
    // job without a value.
    auto failing = rt.spawn_blocking([]() -> int { throw std::runtime_error("unreadable"); });
    EXPECT_THROW(failing.wait({}), std::runtime_error);
    auto no_value = rt.spawn_blocking([] {});
    // A job without a value still has to tell completion from a cancelled wait, so its wait gives
    // something that tests as true.
    EXPECT_TRUE(no_value.wait({}));
    auto no_value_failing = rt.spawn_blocking([] { throw std::runtime_error("x"); });
    EXPECT_THROW(no_value_failing.get(), std::runtime_error);
    // A move-only job and result.
    auto owned = rt.spawn_blocking([p = std::make_unique<int>(9)]() mutable { return std::move(p); });
    // Both the captured pointer and the result can only be moved, so the pool must not copy either
    // of them on the way.
    EXPECT_EQ(*owned.get(), 9);
}

// ---------------------------------------------------------------------------------------------
// Channel

TEST(Channel, KeepsEachProducersOrderAcrossManyProducers) {
    Channel<std::pair<int, int>> channel;
    constexpr int kProducers = 4;
    constexpr int kEach = 1000;
    Runtime rt(std::make_shared<ManualClock>());
    for (int p = 0; p < kProducers; ++p) {
        rt.spawn("producer", [&, p](CancellationToken) {
            for (int i = 0; i < kEach; ++i) channel.send({p, i});
        });
    }
    // The next number expected from each producer. Values of different producers may interleave
    // freely.
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
        auto value = channel.recv({});
        ASSERT_TRUE(value);
        // After {2, 0} the entry for producer 2 is 1, so only {2, 1} is accepted from it next.
        // This finds losses and duplicates as well as swaps.
        EXPECT_EQ(value->second, next[static_cast<std::size_t>(value->first)]++);
    }
    // With all 4000 values taken, anything left over would be a duplicate.
    EXPECT_EQ(channel.try_recv(), std::nullopt);
}

TEST(Channel, CloseRefusesNewValuesButDeliversThoseAlreadySent) {
    Channel<std::string> channel;
    // Starts with a value so that the final nullopt must come from recv and not from the initial
    // state.
    std::optional<std::string> got = "unset";
    Runtime rt(std::make_shared<ManualClock>());
    auto receiver = rt.spawn("receiver", [&](CancellationToken stop) { got = channel.recv(stop); });
    // The close may come before or after the receiver blocks. It must get nullopt in both cases.
    channel.close();
    EXPECT_TRUE(receiver.wait());
    EXPECT_EQ(got, std::nullopt);  // a blocked receiver wakes on close

    Channel<std::string> queued;
    EXPECT_TRUE(queued.send("a"));
    EXPECT_TRUE(queued.send("b"));
    queued.close();
    EXPECT_TRUE(queued.closed());
    EXPECT_FALSE(queued.send("c"));
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued.recv({}), "a");
    EXPECT_EQ(queued.try_recv(), "b");
    // The end of the channel is reported only after "a" and "b" have been taken, so a consumer can
    // loop until nullopt without losing values.
    EXPECT_EQ(queued.recv({}), std::nullopt);
}

TEST(Channel, ACancelledReceiverTakesNothing) {
    Channel<int> channel;
    // The value is already waiting, which shows that a stopped token takes precedence over data
    // that could be delivered.
    channel.send(1);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(channel.recv(stop.get_token()), std::nullopt);
    // The value stays in the channel and goes to the next receiver.
    EXPECT_EQ(channel.size(), 1u);
    EXPECT_EQ(channel.recv({}), 1);
}

// ---------------------------------------------------------------------------------------------
// Watch

TEST(Watch, EveryWaiterWakesOnAChangeAndSeesTheNewValue) {
    Watch<std::string> status("idle");
    EXPECT_EQ(status.version(), 0u);
    Channel<std::string> seen;
    std::vector<TaskHandle> waiters;
    Runtime rt(std::make_shared<ManualClock>());
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(rt.spawn("waiter", [&](CancellationToken stop) {
            // Version and value are read in two calls. They belong together here because the test
            // sets the value only once while the waiters run.
            if (auto version = status.wait_changed(0, stop)) seen.send(std::to_string(*version) + " " + status.get());
        }));
    }
    // A waiter that has not started yet is not left behind: it asks for a change since version 0
    // and finds version 1.
    status.set("watching");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen.recv({}), "1 watching");
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.wait());

    // A waiter that is behind returns at once; an up-to-date one waits and can be cut short.
    EXPECT_EQ(status.wait_changed(0, {}), 1u);
    std::stop_source stop;
    // Waits on a separate stop source and not on the task's own token, to show that any token can
    // end the wait.
    auto pending = rt.spawn("pending", [&](CancellationToken) { seen.send(status.wait_changed(1, stop.get_token()) ? "changed" : "cut"); });
    stop.request_stop();
    EXPECT_EQ(seen.recv({}), "cut");
    EXPECT_EQ(status.get(), "watching");
}

// ---------------------------------------------------------------------------------------------
// Semaphore and Mutex

TEST(Semaphore, NeverLendsMorePermitsThanItHasUnderContention) {
    // Twelve tasks compete for three permits, so waiting and handing over happen constantly.
    Semaphore permits(3);
    std::atomic<int> in_use{0};
    std::atomic<int> highest{0};
    std::vector<TaskHandle> tasks;
    Runtime rt(std::make_shared<ManualClock>());
    for (int t = 0; t < 12; ++t) {
        tasks.push_back(rt.spawn("worker", [&](CancellationToken stop) {
            for (int i = 0; i < 200; ++i) {
                auto permit = permits.acquire(stop);
                // Inside a lambda this leaves only the current task and not the whole test.
                ASSERT_TRUE(permit);
                raise_to(highest, ++in_use);
                // Gives other threads a chance to run while the permit is held, which makes an
                // excess permit more likely to be noticed.
                std::this_thread::yield();
                // The count goes down before the permit is returned at the end of the loop body,
                // so in_use never overstates the permits that are out.
                --in_use;
            }
        }));
    }
    for (auto& task : tasks) task.wait();
    EXPECT_LE(highest, 3);
    // Guards against a counter that was never raised, which would satisfy the upper limit without
    // testing anything.
    EXPECT_GE(highest, 1);
    EXPECT_EQ(permits.available(), 3u);
    EXPECT_EQ(permits.waiting(), 0u);
}

TEST(Semaphore, ReleasedPermitsGoToWaitersInArrivalOrderAndCancelledWaitersTakeNone) {
    Semaphore permits(1);
    auto held = permits.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(permits.try_acquire());
    EXPECT_EQ(permits.available(), 0u);

    Channel<std::string> order;
    Runtime rt(std::make_shared<ManualClock>());
    auto waiter = [&](std::string name) {
        return rt.spawn(name, [&, name](CancellationToken stop) {
            // The permit lives until the end of the if statement, so the name is sent before the
            // permit goes back. That makes the order of the messages the order of the handovers.
            if (auto permit = permits.acquire(stop)) order.send(name);
            else order.send(name + " cancelled");
        });
    };
    auto first = waiter("first");
    // Each waiter must be in the queue before the next one starts, or the arrival order would
    // depend on thread scheduling.
    ASSERT_TRUE(wait_until([&] { return permits.waiting() == 1; }));
    auto quitter = waiter("quitter");
    ASSERT_TRUE(wait_until([&] { return permits.waiting() == 2; }));
    auto second = waiter("second");
    ASSERT_TRUE(wait_until([&] { return permits.waiting() == 3; }));

    quitter.cancel();
    EXPECT_EQ(order.recv({}), "quitter cancelled");
    // The cancelled waiter has left the queue by the time it reports, so it cannot be handed the
    // permit later.
    EXPECT_EQ(permits.waiting(), 2u);
    held.reset();  // handed straight to "first", which returns it to "second"
    EXPECT_EQ(order.recv({}), "first");
    EXPECT_EQ(order.recv({}), "second");
    // The message was sent before the permit was returned, so only the end of the task makes the
    // next check reliable.
    EXPECT_TRUE(second.wait());
    EXPECT_EQ(permits.available(), 1u);

    // A permit moved elsewhere is returned once.
    auto moved = permits.try_acquire();
    ASSERT_TRUE(moved);
    // The optional still holds a permit object after the move, but one that owns nothing, so
    // resetting it must not raise the count.
    auto taken = std::move(*moved);
    moved.reset();
    EXPECT_EQ(permits.available(), 0u);
    { auto gone = std::move(taken); }
    EXPECT_EQ(permits.available(), 1u);
}

TEST(Mutex, OneHolderAtATimeAndTheGuardMayBeReleasedElsewhere) {
    Mutex mutex;
    long counter = 0;  // guarded only by `mutex`: a race would show under the thread sanitizer
    std::vector<TaskHandle> tasks;
    Runtime rt(std::make_shared<ManualClock>());
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(rt.spawn("adder", [&](CancellationToken stop) {
            for (int i = 0; i < 500; ++i) {
                auto guard = mutex.lock(stop);
                ASSERT_TRUE(guard);
                ++counter;
            }
        }));
    }
    for (auto& task : tasks) task.wait();
    // 8 tasks with 500 additions each give 4000. Two holders at once could lose additions and end
    // lower.
    EXPECT_EQ(counter, 8 * 500);

    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
    std::atomic<int> locked{-1};
    auto waiter = rt.spawn("waiter", [&](CancellationToken stop) { locked = mutex.lock(stop).has_value() ? 1 : 0; });
    waiter.cancel();
    EXPECT_TRUE(waiter.wait());
    EXPECT_EQ(locked, 0);
    // The cancelled waiter must not have released or taken over a lock it never held.
    EXPECT_FALSE(mutex.try_lock());  // still held by `guard`

    // The guard is moved into a job and destroyed on a pool thread, so the lock is released by a
    // thread other than the one that took it. get() makes sure this has happened before the test
    // goes on.
    rt.spawn_blocking([g = std::move(*guard)]() mutable { auto released = std::move(g); }).get();
    // Only the emptied guard is left here, and destroying it must not unlock a second time.
    guard.reset();
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
