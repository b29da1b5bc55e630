// The local HTTP API: a loopback HTTP/1.1 server on 127.0.0.1 that lets programs on the
// same computer drive and watch the live session (routes in routes.hpp).
//
// One task accepts connections; each connection is served by its own task on a strand
// of the given executor, so requests run in parallel on a multi-threaded runtime.
// ApiState is read-only once the server starts. Nothing about a request (its line,
// query, headers or body) is ever logged.
//
// Any local program can connect, so the server bounds what a client can hold: a cap on
// open connections (and the descriptors the session needs for its own connections stay
// free). At the cap one connection is closed to make room for the new one, in this order:
// the one that has waited longest for a request, unless it carried a whole request in the
// last seconds; else the slowest reader: a connection whose answer has not moved for a few
// seconds (an event stream included), else the one whose head or body comes in, or whose
// answer is taken, at the lowest rate since its read or write began; else, of those that
// carried a request lately, the one that went idle last; when none of these is left
// (every connection is being answered, and nothing waits for its client), the new one is
// closed at once. Each connection's send buffer is kept small, so that clients that do
// not read hold little of the kernel's memory. Event streams have a share of their
// own, half the cap (beyond it a stalled stream makes room, else a new one gets 503), and
// so do game-state bodies, which need no token: an eighth of the cap may read one at a
// time, and beyond it the slowest of them is closed to make room. The device list waits
// for a lane of one thread, a few requests at most (beyond them 503). There are
// deadlines for a request's head, its body (for a game-state body, one that fits its
// size), a write and the idle time between requests, and bodies that no route reads are
// discarded as they arrive, never kept. stop() closes the listener and every connection,
// event streams included. The connection registry's mutex is held only to add, remove,
// list or choose connections and to count the shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// kApiPort, the default port, and local_api_url().
#include "core/product.hpp"

namespace kestrelon {

class ApiSession;
class BlockingPool;

struct ApiState {
  // The token that protected routes require; absent: every route is open.
  std::optional<std::string> token;
  std::shared_ptr<ApiSession> session;
  // Where the routes that may block on the sound server run (a settings change that opens
  // the output), so that no connection and no other task on the runtime's threads waits
  // for them; absent: the server's own pool of two threads. The device list runs on a
  // thread of the server's own, so that clients polling it hold up nothing else.
  std::shared_ptr<BlockingPool> blocking = nullptr;
};

struct ServerLimits {
  // Open connections at most; also never more than a quarter of the descriptor limit
  // (which bind first raises to the hard limit: a busy overlay or a crowd of event
  // streams needs more than the usual 1024 descriptors).
  std::size_t max_connections = 1024;
  // From a connection's first byte of a request to the end of its head.
  std::chrono::milliseconds header_time{5'000};
  // Between two requests on one connection (and before the first byte of the first).
  std::chrono::milliseconds idle_time{30'000};
  // To read a body of up to the body limit.
  std::chrono::milliseconds body_time{30'000};
  // For one write to complete, event streams included.
  std::chrono::milliseconds write_time{30'000};
  std::chrono::milliseconds keep_alive{15'000};
  // An answer that has not moved for this long makes its connection the slowest reader.
  std::chrono::milliseconds stall_time{3'000};
  // An idle connection that carried a whole request this recently is closed to make room
  // only after every slow reader.
  std::chrono::milliseconds recent_request{5'000};
};

// The open-connection cap for a process whose soft descriptor limit is `fd_limit`.
std::size_t connection_cap(std::size_t wanted, std::size_t fd_limit);

class ApiServer {
 public:
  // Binds 127.0.0.1:port (0: a free port, for tests). Logs nothing.
  static std::expected<std::shared_ptr<ApiServer>, std::error_code> bind(
      const boost::asio::any_io_executor& executor, ApiState state, std::uint16_t port = kApiPort,
      ServerLimits limits = {});
  ~ApiServer();

  std::uint16_t port() const;
  // Accepts and serves connections until stop() or an error of the listener.
  boost::asio::awaitable<std::expected<void, std::error_code>> serve();
  // Closes the listener and every open connection, event streams included.
  void stop();

  // Open connections, of them those waiting for a request, and the event streams (for
  // tests and benchmarks).
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::size_t event_clients() const;
  std::size_t max_connections() const;

  struct Impl;

 private:
  explicit ApiServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrelon
