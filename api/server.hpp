// The local HTTP API: a loopback HTTP/1.1 server on 127.0.0.1 that lets programs on the
// same computer drive and watch the live session (routes in routes.hpp).
//
// One task accepts connections; each connection is served by its own task on a strand
// of the given executor, so requests run in parallel on a multi-threaded runtime.
// ApiState is read-only once the server starts. Nothing about a request (its line,
// query, headers or body) is ever logged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrelon {

class ApiSession;
class BlockingPool;

struct ApiState {
  // The token that protected routes require; absent: every route is open.
  std::optional<std::string> token;
  std::shared_ptr<ApiSession> session;
  // Where the routes that may block on the sound server run (the device list, a settings
  // change that opens the output), so that no connection and no other task on the
  // runtime's threads waits for them; absent: the server's own pool of two threads.
  std::shared_ptr<BlockingPool> blocking = nullptr;
};

inline constexpr std::uint16_t kApiPort = 3847;

class ApiServer {
 public:
  // Binds 127.0.0.1:port (0: a free port, for tests). Logs nothing.
  static std::expected<std::shared_ptr<ApiServer>, std::error_code> bind(
      const boost::asio::any_io_executor& executor, ApiState state, std::uint16_t port = kApiPort);
  ~ApiServer();

  std::uint16_t port() const;
  // Accepts and serves connections until stop() or an error of the listener.
  boost::asio::awaitable<std::expected<void, std::error_code>> serve();
  // Closes the listener; open connections go on until their clients leave.
  void stop();

  struct Impl;

 private:
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:port, logs "local API listening" and serves until serving ends.
// Returns the bind's or the listener's error.
boost::asio::awaitable<std::expected<void, std::error_code>> serve_api(
    ApiState state, std::uint16_t port = kApiPort);

}  // namespace kestrelon
