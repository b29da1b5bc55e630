// An io_context run by a few threads for the life of the object, as the program's
// runtime is: tests of tasks that meet other threads run on it.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrelon::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_)
      t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context io;

  // Runs the task on the runtime and waits for it, at most `limit` of real time.
  template <class T>
  T run(boost::asio::awaitable<T> task,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("task did not finish in time");
    return future.get();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrelon::testing
