// Handles for a line's background work: a job started on the blocking pool that the line
// joins later (BlockingJob), and a task on the runtime that the line can abort and join
// (TaskHandle).
//
// Thread safety: a handle belongs to the task that started it; the work itself runs on
// its own thread or strand.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"

namespace kestrelon {

namespace detail {

struct Done {
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  explicit Done(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  void signal() { channel.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() {
    co_await channel.async_receive(boost::asio::use_awaitable);
  }
};

}  // namespace detail

// Work on the blocking pool whose result is awaited later. An exception of the work
// counts as no result.
template <class T>
class BlockingJob {
  struct State {
    detail::Done done;
    std::mutex mutex;
    std::optional<T> result;
    explicit State(const boost::asio::any_io_executor& ex) : done(ex) {}
  };

 public:
  BlockingJob() = default;

  template <class F>
  static BlockingJob start(BlockingPool& pool, const boost::asio::any_io_executor& waiter, F f) {
    BlockingJob job;
    job.state_ = std::make_shared<State>(waiter);
    boost::asio::post(pool.executor(), [state = job.state_, f = std::move(f)]() mutable {
      try {
        T value = f();
        std::lock_guard lock(state->mutex);
        state->result = std::move(value);
      } catch (...) {
      }
      state->done.signal();
    });
    return job;
  }

  bool started() const { return state_ != nullptr; }

  // Waits for the work to end; nothing when it failed or was never started.
  boost::asio::awaitable<std::optional<T>> join() {
    if (!state_) co_return std::nullopt;
    auto state = std::exchange(state_, nullptr);
    co_await state->done.wait();
    std::lock_guard lock(state->mutex);
    co_return std::move(state->result);
  }

 private:
  std::shared_ptr<State> state_;
};

// A task on its own strand that can be aborted (terminal cancellation) and joined.
class TaskHandle {
  struct State {
    detail::Done done;
    boost::asio::cancellation_signal cancel;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    State(const boost::asio::any_io_executor& ex)
        : done(ex), strand(boost::asio::make_strand(ex)) {}
  };

 public:
  TaskHandle() = default;

  static TaskHandle spawn(const boost::asio::any_io_executor& executor,
                          boost::asio::awaitable<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>(executor);
    auto state = handle.state_;
    boost::asio::co_spawn(
        state->strand, std::move(task),
        boost::asio::bind_cancellation_slot(state->cancel.slot(),
                                            [state](std::exception_ptr) { state->done.signal(); }));
    return handle;
  }

  bool started() const { return state_ != nullptr; }

  // Asks the task to stop at its next await; it still has to be joined.
  void abort() {
    if (!state_) return;
    boost::asio::post(state_->strand, [state = state_] {
      state->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }

  boost::asio::awaitable<void> join() {
    if (!state_) co_return;
    auto state = std::exchange(state_, nullptr);
    co_await state->done.wait();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrelon
