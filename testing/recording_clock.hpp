// A manual clock that writes down every sleep, for checking back-off sequences without
// real waits.
//
// While its budget lasts, a sleep moves the clock forward by its own duration and ends
// at once, so a retry loop runs through its whole sequence at network speed. Once the
// budget is spent, sleeps behave like ManualClock sleeps: they wait until the test
// advances the clock (or the sleeping task is cancelled), which parks the loop.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"

namespace kestrelon::testing {

class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::size_t budget = 0) : budget_(budget) {}

  MonoTime now() const override { return inner_.now(); }
  std::uint64_t wall_ms() const override { return inner_.wall_ms(); }

  boost::asio::awaitable<void> sleep(Duration d) const override {
    bool instant = false;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      if (budget_ > 0) {
        --budget_;
        instant = true;
      }
    }
    changed_.notify_all();
    if (instant) {
      inner_.advance(d);
      co_return;
    }
    co_await inner_.sleep(d);
  }

  // Lets the next n sleeps end at once (added to what is left).
  void allow(std::size_t n) {
    std::lock_guard lock(mutex_);
    budget_ += n;
  }
  void advance(Duration d) { inner_.advance(d); }
  // Sleeps waiting for the clock to move.
  std::size_t parked() const { return inner_.sleepers(); }

  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Waits (in real time, at most `limit`) until n sleeps were recorded.
  bool wait_sleeps(std::size_t n,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
  }

 private:
  mutable ManualClock inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Duration> sleeps_;
  mutable std::size_t budget_;
};

}  // namespace kestrelon::testing
