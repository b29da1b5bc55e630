// The local HTTP API: a loopback HTTP/1.1 server on 127.0.0.1 that lets programs on the
// same computer drive and watch the live session (routes in routes.hpp).
//
// One task accepts connections; each connection is served by its own task on a strand
// of the given executor, so requests run in parallel on a multi-threaded runtime.
// ApiState is read-only once the server starts. Nothing about a request (its line,
// query, headers or body) is ever logged.
//
// Any local program can connect, so the server bounds what a client can hold, by one
// rule: a connection whose request has shown the token (in its head, or in a game-state
// body that authenticated) is never closed to make room for one that has not; among the
// others, the one that came first makes room (event streams choose by age, below). There
// is a cap on open connections (and the descriptors the session needs for its own
// connections stay free): at the cap the connection that has shown nothing and came first
// is closed for the new one, event streams aside, those without a request under way
// before those with one (so that a body that follows its head a moment later never goes
// before heads sent quickly); with none left, the new one is closed at once. Event
// streams have a share of their own, half the cap, where a new stream closes the youngest
// of those that have shown nothing and have had their place for more than a second but
// less than a minute; with none such, the new one is closed without an answer (a
// browser's event source opens a stream that broke again by itself, but not one refused
// with a status). So a stream just opened gets its replay, and an overlay, loaded once
// for the whole broadcast, keeps its stream however often a crowd opens again what is
// closed. Game-state bodies, which need no token, have two shares: an eighth of the cap
// for bodies of a game's size, and a few places for larger ones or those of unknown size,
// so that what they hold is bounded in bytes; a new body closes the oldest reader of its
// share. Choosing whom to close walks nothing: each kind of connection waits in a queue
// in the order it came. Each connection's send and receive buffers are kept small, so
// that clients that do not read, or pipeline requests, hold little of the kernel's
// memory. The device list waits for a lane of one thread, a few requests at most (beyond
// them 503). There are deadlines for a request's head, its body (for a game-state body,
// one that fits its size), a write and the idle time between requests, and bodies that no
// route reads are discarded as they arrive, never kept. stop() closes the listener and
// every connection, event streams included. The connection registry's mutex is held only
// to add, remove, list or choose connections and to keep the queues.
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
class Clock;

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
  // An event stream that has had its place for less than the first or at least the
  // second is not closed to make room for another stream.
  std::chrono::milliseconds stream_grace{1'000};
  std::chrono::milliseconds stream_tenure{60'000};
  // The clock those ages are read on (it must outlive the server); absent: the steady
  // clock.
  const Clock* clock = nullptr;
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
