// The pool for blocking work (pushing into the output ring, whisper, file exports), so
// that the asynchronous runtime's threads never block. run() hands a function to the
// pool and resumes the awaiting task on its own executor with the result (or the
// exception the function threw).
//
// Thread-safe. The count of functions handed over and not yet returned is kept under a
// mutex of its own, which is never held while a function runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelon {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { join(); }

 private:
  // Defined before run(), which uses it: clang cannot use a deduced return type earlier.
  // A blocking function cannot be interrupted, so the caller's cancellation is not
  // passed on. Passing it would also be unsafe: co_spawn forwards it by a handler posted
  // to the pool that points into the spawn's state, which may be gone when it runs.
  static auto token() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                               boost::asio::use_awaitable);
  }

 public:
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Counted from the hand-over to the function's return, on whichever path it ends.
    auto counted = [f = std::move(f), held = Pending(*this)]() mutable -> R {
      Pending done = std::move(held);
      return f();
    };
    if constexpr (std::is_void_v<R>) {
      auto task = [f = std::move(counted)]() mutable -> boost::asio::awaitable<void> {
        f();
        co_return;
      };
      co_await boost::asio::co_spawn(pool_.get_executor(), std::move(task), token());
    } else {
      auto task = [f = std::move(counted)]() mutable -> boost::asio::awaitable<R> {
        co_return f();
      };
      co_return co_await boost::asio::co_spawn(pool_.get_executor(), std::move(task), token());
    }
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void join() { pool_.join(); }
  // Waits at most `limit` for the functions handed to run() to return, then joins the
  // threads; false, with the pool left running, when one is still busy at the limit (the
  // program then ends without it). Work posted to executor() directly is not waited for
  // within the limit.
  bool join_for(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex_);
      if (!idle_.wait_for(lock, limit, [this] { return pending_ == 0; })) return false;
    }
    pool_.join();
    return true;
  }

 private:
  // One function handed over and not yet returned; movable, counted once.
  class Pending {
   public:
    explicit Pending(BlockingPool& pool) : pool_(&pool) {
      std::lock_guard lock(pool.mutex_);
      ++pool.pending_;
    }
    Pending(Pending&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (pool_ == nullptr) return;
      std::lock_guard lock(pool_->mutex_);
      if (--pool_->pending_ == 0) pool_->idle_.notify_all();
    }

   private:
    BlockingPool* pool_;
  };

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  boost::asio::thread_pool pool_;
};

}  // namespace kestrelon
