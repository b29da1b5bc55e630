#include "core/wake.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace kestrelon {

boost::asio::awaitable<void> WakeNotify::wait() {
  co_await permit_.async_receive(boost::asio::use_awaitable);
}

bool WakeNotify::try_take() {
  bool taken = false;
  permit_.try_receive([&](boost::system::error_code) { taken = true; });
  return taken;
}

}  // namespace kestrelon
