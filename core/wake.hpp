// A one-permit wake notification for one waiting task.
//
// notify() from any thread ends the current wait at once; when nobody is waiting, one
// permit is stored and the next wait ends at once. Several notifications before a wait
// count as one. wait_for() is the wait with a time limit on an injectable clock: a wake
// given at any instant before or during it ends it, and a wake that comes just as the
// limit passes is kept for the next wait rather than lost. A wake given by a handler on
// one of the runtime's threads resumes the waiting task on that same thread once the
// handler returns, so it wakes no other thread; the handler must not then wait for the
// task, which cannot run before it returns.
//
// The race between a wake, the limit and the waiting task's cancellation is decided by
// one claim on the wait, never by cancelling one of two racing operations: a
// cancellation sent from another thread while the loser was still setting itself up
// could be lost and leave the wait running to its limit. A wait that runs out resumes
// its task on the timer's thread when the task's executor allows it, with nothing handed
// to another thread. A runtime that shuts down under a wait takes the waiting task's
// frames with it.
//
// Thread-safe: notify() and try_take() from any thread; wait() and wait_for() from one
// task at a time. The clock passed to wait_for() must outlive the wait's timer (the
// session's clock lives for the program).
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"

namespace kestrelon {

class WakeNotify {
 public:
  explicit WakeNotify(const boost::asio::any_io_executor& executor);
  ~WakeNotify();
  WakeNotify(const WakeNotify&) = delete;
  WakeNotify& operator=(const WakeNotify&) = delete;

  void notify();
  // Completes when a permit is there, taking it.
  boost::asio::awaitable<void> wait();
  // Completes when a permit is there (taking it; true) or once `limit` has passed on the
  // clock (false).
  boost::asio::awaitable<bool> wait_for(const Clock& clock, Duration limit);
  // Takes a stored permit without waiting; true when there was one.
  bool try_take();

  struct Waiter;

 private:
  struct BeginWait;
  boost::asio::awaitable<bool> wait_with(const Clock* clock, Duration limit);

  std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<Waiter> waiter_;  // the wait under way, if any
};

}  // namespace kestrelon
