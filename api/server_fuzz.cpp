// Arbitrary bytes sent to the server over a real loopback connection: the request reader,
// the body limits and refusals, keep-alive, streams and deadlines all run through the
// server's own connection code. The server must answer or close, never crash, and never
// hold more than its limits allow; short deadlines keep each input quick.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/api_session.hpp"
#include "api/fuzz_session_test_support.hpp"
#include "api/server.hpp"
#include "core/broadcast.hpp"
#include "core/json.hpp"

namespace {

using namespace kestrelon;
namespace asio = boost::asio;

using fuzzing::QuietSession;

struct Running {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<ApiServer> server;
  std::thread thread;

  Running() {
    ServerLimits limits;
    limits.max_connections = 8;
    limits.header_time = std::chrono::milliseconds(200);
    limits.idle_time = std::chrono::milliseconds(200);
    limits.body_time = std::chrono::milliseconds(300);
    limits.write_time = std::chrono::milliseconds(300);
    limits.keep_alive = std::chrono::milliseconds(50);
    auto bound = ApiServer::bind(
        io.get_executor(),
        ApiState{std::string("fuzz-token-0123456789"), std::make_shared<QuietSession>()}, 0,
        limits);
    if (!bound) std::abort();
    server = *bound;
    asio::co_spawn(
        io,
        [](std::shared_ptr<ApiServer> s) -> asio::awaitable<void> {
          (void)co_await s->serve();
        }(server),
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Running* running = new Running();
  if (size == 0) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(running->server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  // The first byte steers, the rest is the request: when the byte is odd, a Host line
  // naming this server follows the request line, so that the routes behind the Host check
  // are met (the port is only known here).
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    const auto line_end = text.find("\r\n");
    if (line_end != std::string::npos) {
      text.insert(line_end + 2,
                  "Host: 127.0.0.1:" + std::to_string(running->server->port()) + "\r\n");
    }
  }
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // An event stream never ends by itself: read for a bounded time only.
  char buf[65536];
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (got < (8u << 20) && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Whatever the bytes did, no connection outlives its deadlines for long.
  for (int i = 0; i < 600 && running->server->open_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running->server->open_connections() > 0) std::abort();
  return 0;
}
