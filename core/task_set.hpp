// The owner of a group of tasks on the runtime. Each task runs on a strand of its own
// with its own cancellation signal; the set knows every task that has not ended, and
// stop() cancels them all (terminal cancellation, sent on each task's strand so that it
// never meets a task half-way through an await) and waits until every one has ended.
//
// A task reports its own failures: the set only sees that it ended. Tasks that hold a
// shared reference to what owns the set keep it alive; the set's state lives on until
// the last task has ended.
//
// Thread-safe. stop() blocks its caller and must not run on one of the runtime's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrelon {

class TaskSet {
 public:
  explicit TaskSet(const boost::asio::any_io_executor& executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts the task; false, and the task is dropped unstarted, once stop() has begun.
  bool spawn(boost::asio::awaitable<void> task);
  // Cancels every task and waits until all have ended, at most `limit`. Returns how many
  // were still running when it gave up (0 when all ended). Later spawns are refused.
  std::size_t stop(std::chrono::milliseconds limit);
  bool stopping() const;
  std::size_t running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrelon
