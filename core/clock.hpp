// Injectable time: a monotonic clock, the wall clock in Unix milliseconds, and a sleeper
// whose waits a test can drive by hand.
//
// SystemClock and RealSleeper are stateless and thread-safe. ManualClock is thread-safe;
// its sleepers complete when the clock is advanced past their deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrelon {

using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  // Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
  virtual std::uint64_t wall_ms() const = 0;
  // Completes after the duration has passed on this clock.
  virtual boost::asio::awaitable<void> sleep(Duration d) const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_ms() const override;
  boost::asio::awaitable<void> sleep(Duration d) const override;
};

// The process-wide real clock.
const Clock& system_clock();

// now + d, held at the largest representable instant instead of overflowing.
MonoTime saturating_add(MonoTime now, Duration d);
// A duration of `seconds`, held at the largest representable duration.
Duration saturating_seconds(std::uint64_t seconds);

// A clock that moves only when told to. Sleeps on it complete when advance() passes
// their deadline (on the executor of the task that slept).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(MonoTime start = MonoTime{} + std::chrono::hours(1),
                       std::uint64_t wall_ms = 1'765'800'000'000);
  MonoTime now() const override;
  std::uint64_t wall_ms() const override;
  boost::asio::awaitable<void> sleep(Duration d) const override;

  void advance(Duration d);
  // Number of sleeps waiting for a later instant.
  std::size_t sleepers() const;
  // How many sleeps have begun so far: a test that advances the clock waits for a new one
  // to know that the sleeper it means is registered.
  std::size_t sleeps_begun() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  MonoTime now_;
  std::uint64_t wall_ms_;
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
  mutable std::size_t sleeps_begun_ = 0;
};

}  // namespace kestrelon
