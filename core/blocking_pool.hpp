// The pool for blocking work (pushing into the output ring, whisper, file exports), so
// that the asynchronous runtime's threads never block. run() hands a function to the
// pool and resumes the awaiting task on its own executor with the result (or the
// exception the function threw).
//
// Thread-safe.
#pragma once

#include <cstddef>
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
    if constexpr (std::is_void_v<R>) {
      auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
        f();
        co_return;
      };
      co_await boost::asio::co_spawn(pool_.get_executor(), std::move(task), token());
    } else {
      auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
      co_return co_await boost::asio::co_spawn(pool_.get_executor(), std::move(task), token());
    }
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace kestrelon
