/*
 * Implements a real clock and a hand-driven one behind the same interface, plus arithmetic that
 * stops at the largest value instead of overflowing. A ManualClock sleep registers a Sleeper under
 * the mutex and then waits on its channel; advance moves the time and sends to each sleeper that
 * is due. The woken task removes its own entry, so sleepers() may still count it shortly after
 * advance returns.
 */
#include "core/clock.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelon {

namespace asio = boost::asio;

std::uint64_t SystemClock::wall_ms() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> SystemClock::sleep(Duration d) const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(saturating_add(now(), d));
  co_await timer.async_wait(asio::use_awaitable);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

MonoTime saturating_add(MonoTime now, Duration d) {
  if (d <= Duration::zero()) return now;
  // Compares against max minus d because computing now + d first could already overflow. A zero or
  // negative d returned above, so the subtraction is in range.
  if (now.time_since_epoch() > MonoTime::max().time_since_epoch() - d) return MonoTime::max();
  return now + d;
}

Duration saturating_seconds(std::uint64_t seconds) {
  using Seconds = std::chrono::duration<std::int64_t>;
  // The limit is in whole seconds; with 64-bit nanosecond ticks it is 9223372036, and anything
  // from there on yields the maximum.
  const auto limit = std::chrono::duration_cast<Seconds>(Duration::max()).count();
  if (seconds >= static_cast<std::uint64_t>(limit)) return Duration::max();
  return std::chrono::duration_cast<Duration>(Seconds(static_cast<std::int64_t>(seconds)));
}

// The channel buffers one message. An advance that falls between registering and receiving is
// therefore kept, and the sleep does not hang.
struct ManualClock::Sleeper {
  MonoTime deadline;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  Sleeper(MonoTime at, const asio::any_io_executor& ex) : deadline(at), done(ex, 1) {}
};

ManualClock::ManualClock(MonoTime start, std::uint64_t wall_ms) : now_(start), wall_ms_(wall_ms) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::uint64_t ManualClock::wall_ms() const {
  std::lock_guard lock(mutex_);
  return wall_ms_;
}

asio::awaitable<void> ManualClock::sleep(Duration d) const {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Sleeper> me;
  {
    std::lock_guard lock(mutex_);
    const MonoTime deadline = saturating_add(now_, d);
    // A sleep of no length returns at once and is not counted in sleeps_begun_.
    if (deadline <= now_) co_return;
    me = std::make_shared<Sleeper>(deadline, executor);
    sleepers_.push_back(me);
    ++sleeps_begun_;
  }
  // Removes the entry on every way out, including an exception or the destruction of the suspended
  // coroutine. The lock above is already released by then, so taking it again does not deadlock.
  struct Unregister {
    const ManualClock* clock;
    Sleeper* sleeper;
    ~Unregister() {
      std::lock_guard lock(clock->mutex_);
      std::erase_if(clock->sleepers_, [&](const auto& s) { return s.get() == sleeper; });
    }
  } unregister{this, me.get()};
  co_await me->done.async_receive(asio::use_awaitable);
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ = saturating_add(now_, d);
  // A negative d moves neither clock: saturating_add returns now_ as it is, and -5 ms counts as 0
  // here.
  wall_ms_ += static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  for (const auto& s : sleepers_) {
    if (s->deadline <= now_) s->done.try_send(boost::system::error_code{});
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::size_t ManualClock::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return sleeps_begun_;
}

}  // namespace kestrelon
