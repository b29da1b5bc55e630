// A one-permit wake notification for one waiting task.
//
// notify() from any thread ends the current wait at once; when nobody is waiting, one
// permit is stored and the next wait ends at once. Several notifications before a wait
// count as one.
//
// Thread-safe: notify() from any thread; wait() from one task at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace kestrelon {

class WakeNotify {
 public:
  explicit WakeNotify(const boost::asio::any_io_executor& executor) : permit_(executor, 1) {}

  void notify() { permit_.try_send(boost::system::error_code{}); }
  // Completes when a permit is there, taking it.
  boost::asio::awaitable<void> wait();
  // Takes a stored permit without waiting; true when there was one.
  bool try_take();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

}  // namespace kestrelon
