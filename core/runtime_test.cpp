// The small runtime primitives: wake notification, broadcast channel, blocking pool,
// manual clock and sleeper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/broadcast.hpp"
#include "core/clock.hpp"
#include "core/task_set.hpp"
#include "core/thread_name.hpp"
#include "core/wake.hpp"
#include "testing/runtime.hpp"

namespace kestrelon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs ready handlers until the condition holds or a generous real-time limit passes; a
// busy machine may take a while to schedule them.
template <class Cond>
void run_until(asio::io_context& io, Cond cond) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  io.restart();
  while (!cond() && std::chrono::steady_clock::now() < limit)
    io.run_one_for(10ms);
}

// Runs the io_context until the task finishes or a real-time limit passes.
template <class F>
void run_task(asio::io_context& io, F task, std::chrono::milliseconds limit = 2000ms) {
  bool done = false;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "task did not finish in time";
}

TEST(WakeNotify, StoresOnePermit) {
  asio::io_context io;
  WakeNotify wake(io.get_executor());
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.try_take());
  EXPECT_FALSE(wake.try_take());  // several notifications count as one

  int woken = 0;
  run_task(io, [&]() -> asio::awaitable<void> {
    wake.notify();
    co_await wake.wait();  // stored permit: at once
    ++woken;
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      wake.notify();
    });
    co_await wake.wait();  // woken from another thread
    ++woken;
    t.join();
  });
  EXPECT_EQ(woken, 2);
}

asio::awaitable<void> timed_wait(WakeNotify& wake, const Clock& clock, Duration limit,
                                 std::promise<bool>& woken) {
  woken.set_value(co_await wake.wait_for(clock, limit));
}

// A spin of a few hundred nanoseconds to a few microseconds, so that the other side's
// step lands at a different point of the wait's set-up in each round.
void spin(int round) {
  volatile int sink = 0;
  for (int i = 0; i < (round % 64) * 20; ++i)
    sink = sink + i;
}

// The clock never moves: only the wake can end each wait, whether it comes before the
// wait, while the wait sets itself up, or while it sleeps.
TEST(WakeNotify, AWakeAtAnyInstantEndsTheTimedWait) {
  // The clock outlives the runtime: a sleep's last step may still run on its threads.
  ManualClock clock;
  testing::Runtime rt(4);
  WakeNotify wake(rt.io.get_executor());
  for (int round = 0; round < 2000; ++round) {
    std::promise<bool> woken;
    auto result = woken.get_future();
    asio::co_spawn(rt.io, timed_wait(wake, clock, 1s, woken), asio::detached);
    spin(round);
    wake.notify();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(result.get()) << "round " << round;
    ASSERT_FALSE(wake.try_take()) << "round " << round << ": the permit was not taken";
  }
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (clock.sleepers() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.sleepers(), 0u) << "a timer outlived its wait";
}

// A wake that comes just as the limit passes either ends the wait or is kept for the
// next one; it is never taken by the side that lost.
TEST(WakeNotify, AWakeAtTheLimitIsNeverLost) {
  // The clock outlives the runtime: a sleep's last step may still run on its threads.
  ManualClock clock;
  testing::Runtime rt(4);
  WakeNotify wake(rt.io.get_executor());
  int woken_count = 0;
  for (int round = 0; round < 1000; ++round) {
    std::promise<bool> woken;
    auto result = woken.get_future();
    asio::co_spawn(rt.io, timed_wait(wake, clock, 10ms, woken), asio::detached);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (clock.sleepers() == 0 && result.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    std::thread advancer([&] { clock.advance(10ms); });
    spin(round);
    wake.notify();
    advancer.join();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "round " << round;
    const bool by_wake = result.get();
    woken_count += by_wake ? 1 : 0;
    EXPECT_EQ(wake.try_take(), !by_wake) << "round " << round;
  }
  EXPECT_GT(woken_count, 0);
}

asio::awaitable<void> wait_an_hour(WakeNotify& wake, const Clock& clock,
                                   std::atomic<bool>& returned) {
  (void)co_await wake.wait_for(clock, std::chrono::hours(1));
  returned = true;
}

// Stopping the task that waits ends the wait at once with the task's cancellation: no
// timer is left, and a wake that comes after it is kept for the next wait.
TEST(WakeNotify, ACancelledWaitEndsAtOnceAndLosesNoLaterWake) {
  ManualClock clock;
  testing::Runtime rt(4);
  WakeNotify wake(rt.io.get_executor());
  for (int round = 0; round < 50; ++round) {
    TaskSet set(rt.io.get_executor());
    std::atomic<bool> returned{false};
    ASSERT_TRUE(set.spawn(wait_an_hour(wake, clock, returned)));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(clock.sleepers(), 1u) << "round " << round;
    ASSERT_EQ(set.stop(2s), 0u) << "round " << round;
    EXPECT_FALSE(returned.load()) << "round " << round << ": the wait ended as if woken";
    wake.notify();
    EXPECT_TRUE(wake.try_take()) << "round " << round << ": the wake went to the ended wait";
    const auto gone = std::chrono::steady_clock::now() + 2s;
    while (clock.sleepers() != 0 && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.sleepers(), 0u) << "round " << round << ": a timer outlived its wait";
  }
}

asio::awaitable<void> note_resume(WakeNotify& wake, const Clock& clock,
                                  const std::atomic<bool>& notifier_returned,
                                  std::promise<std::pair<std::thread::id, bool>>& resumed) {
  (void)co_await wake.wait_for(clock, std::chrono::hours(1));
  resumed.set_value({std::this_thread::get_id(), notifier_returned.load()});
}

// A wake given by a handler on one of the runtime's threads resumes the waiting task on
// that same thread once the handler returns: no other thread is handed the task, so none
// has to wake for it.
TEST(WakeNotify, AWakeFromTheRuntimeResumesTheTaskOnTheWakingThread) {
  ManualClock clock;
  testing::Runtime rt(2);
  WakeNotify wake(rt.io.get_executor());
  for (int round = 0; round < 20; ++round) {
    std::promise<std::pair<std::thread::id, bool>> resumed;
    auto result = resumed.get_future();
    std::atomic<bool> notifier_returned{false};
    const std::size_t begun = clock.sleeps_begun();
    asio::co_spawn(asio::make_strand(rt.io), note_resume(wake, clock, notifier_returned, resumed),
                   asio::detached);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (clock.sleeps_begun() == begun && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    // The timer starts a step before the wait's set-up lets go of it; a wake in between
    // is resumed by the set-up's own hand-over.
    std::this_thread::sleep_for(10ms);
    std::thread::id notifier;
    asio::post(rt.io, [&] {
      notifier = std::this_thread::get_id();
      wake.notify();
      // Another thread handed the task would run it meanwhile.
      std::this_thread::sleep_for(5ms);
      notifier_returned = true;
    });
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "round " << round;
    const auto [thread, after_notifier] = result.get();
    EXPECT_TRUE(after_notifier) << "round " << round;
    EXPECT_EQ(thread, notifier) << "round " << round;
  }
}

asio::awaitable<void> hold_and_wait(WakeNotify& wake, const Clock* clock,
                                    std::shared_ptr<int> held) {
  if (clock != nullptr)
    (void)co_await wake.wait_for(*clock, std::chrono::hours(1));
  else
    co_await wake.wait();
  *held = 1;
}

// A runtime that ends under a wait takes the waiting task with it, as it does with its
// own operations: nothing the task holds outlives the runtime (the sanitized build also
// finds no leak).
TEST(WakeNotify, ARuntimeEndingUnderAWaitTakesTheWaitingTaskWithIt) {
  ManualClock clock;
  WakeNotify plain{asio::any_io_executor{}};
  WakeNotify timed{asio::any_io_executor{}};
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    asio::co_spawn(io, hold_and_wait(plain, nullptr, held), asio::detached);
    asio::co_spawn(io, hold_and_wait(timed, &clock, held), asio::detached);
    held.reset();
    run_until(io, [&] { return clock.sleepers() == 1; });
    io.run_for(20ms);
    ASSERT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(plain.try_take());
  EXPECT_FALSE(timed.try_take());
}

asio::awaitable<void> sleep_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> count_and_end(std::atomic<int>& ended) {
  ++ended;
  co_return;
}

// The set knows its tasks until they end; stop cancels those still waiting, waits for
// them, and refuses new ones.
TEST(TaskSet, StopCancelsAndWaitsForEveryTask) {
  testing::Runtime rt(4);
  TaskSet set(rt.io.get_executor());
  std::atomic<int> ended{0};
  ASSERT_TRUE(set.spawn(count_and_end(ended)));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(set.spawn(sleep_an_hour()));
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (set.running() != 20 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(set.running(), 20u);
  EXPECT_EQ(set.stop(5s), 0u);
  EXPECT_EQ(set.running(), 0u);
  EXPECT_TRUE(set.stopping());
  EXPECT_FALSE(set.spawn(count_and_end(ended)));
}

TEST(Broadcast, DeliversInOrderAndReportsLag) {
  asio::io_context io;
  Broadcast<int> channel(4);
  EXPECT_EQ(channel.send(0), 0u);  // nobody listens
  auto fast = channel.subscribe(io.get_executor());
  auto slow = channel.subscribe(io.get_executor());
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(channel.send(i), 2u);

  using Kind = Broadcast<int>::Received::Kind;
  auto lag = slow.try_recv();
  EXPECT_EQ(lag.kind, Kind::lagged);
  EXPECT_EQ(lag.missed, 2u);
  for (int want = 3; want <= 6; ++want) {
    auto r = slow.try_recv();
    ASSERT_EQ(r.kind, Kind::value);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(slow.try_recv().kind, Kind::empty);

  std::vector<int> got;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto first = co_await fast.recv();
    EXPECT_EQ(first.kind, Kind::lagged);
    for (;;) {
      auto r = co_await fast.recv();
      if (r.kind != Kind::value) break;
      got.push_back(*r.value);
      if (*r.value == 6) {
        std::thread([&] { channel.send(7); }).join();
      }
      if (*r.value == 7) channel.close();
    }
  });
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7}));
  {
    auto extra = channel.subscribe(io.get_executor());
    EXPECT_EQ(channel.receiver_count(), 3u);
  }
  EXPECT_EQ(channel.receiver_count(), 2u);
}

TEST(ManualClock, SleepsEndOnlyWhenTheClockPassesThem) {
  asio::io_context io;
  ManualClock clock;
  const MonoTime start = clock.now();
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(100ms);
        order.push_back("short");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(1s);
        order.push_back("long");
      },
      asio::detached);
  run_until(io, [&] { return clock.sleepers() == 2; });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(150ms);
  run_until(io, [&] { return !order.empty(); });
  io.restart();
  io.run_for(20ms);  // the long sleep must still be waiting
  EXPECT_EQ(order, (std::vector<std::string>{"short"}));
  clock.advance(1s);
  run_until(io, [&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<std::string>{"short", "long"}));
  EXPECT_EQ(clock.now() - start, 1150ms);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, AWakeBeatsASleepAndLeavesNoSleeperBehind) {
  asio::io_context io;
  ManualClock clock;
  WakeNotify wake(io.get_executor());
  run_task(io, [&]() -> asio::awaitable<void> {
    wake.notify();
    auto r = co_await (clock.sleep(500ms) || wake.wait());
    EXPECT_EQ(r.index(), 1u);
  });
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Clock, SaturatesInsteadOfOverflowing) {
  const MonoTime now = system_clock().now();
  EXPECT_EQ(saturating_add(now, Duration::max()), MonoTime::max());
  EXPECT_EQ(saturating_add(now, saturating_seconds(UINT64_MAX)), MonoTime::max());
  EXPECT_EQ(saturating_add(now, 5s), now + 5s);
  EXPECT_EQ(saturating_seconds(300), 300s);
  EXPECT_GT(system_clock().wall_ms(), 1'700'000'000'000u);
}

TEST(BlockingPool, RunsOffTheRuntimeAndResumesOnIt) {
  asio::io_context io;
  BlockingPool pool(2);
  const auto runtime_thread = std::this_thread::get_id();
  run_task(io, [&]() -> asio::awaitable<void> {
    auto worker = co_await pool.run([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, runtime_thread);
    EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
    std::atomic<int> n{0};
    co_await pool.run([&] { n = 5; });
    EXPECT_EQ(n.load(), 5);
    bool thrown = false;
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  });
}

// A stop does not wait past its limit for a function that does not return; once the
// last one has returned, the join is whole.
TEST(BlockingPool, JoinForGivesUpAtItsLimitWhileAFunctionRuns) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, returned{0};
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, pool.run([released, &started, &returned] {
      ++started;
      released.wait();
      ++returned;
    }),
                   asio::detached);
  for (int i = 0; i < 500 && started.load() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.join_for(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  release.set_value();
  EXPECT_TRUE(pool.join_for(5s));
  EXPECT_EQ(returned.load(), 2);
  work.reset();
  runtime.join();
}

TEST(ThreadName, KeepsTheFirstFifteenBytes) {
  std::string seen;
  std::thread([&] {
    set_thread_name("kestrelon-adapter-counter-strike");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  EXPECT_EQ(seen, "kestrelon-adapt");
}

}  // namespace
}  // namespace kestrelon
