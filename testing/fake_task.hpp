// Runs one coroutine to its end on a private io_context, for tests.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrelon::testing {

// Bounded: a task still running after the limit fails the test with an exception.
template <class T>
T run_task(boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

}  // namespace kestrelon::testing
