// The client side of obs-websocket 5: one plain WebSocket (OBS speaks no TLS) that has
// completed the Hello / Identify exchange, and requests on it one at a time.
//
// Every wait is bounded: opening the socket (name resolution, TCP and the upgrade) by
// `connect`, each awaited message by `read` (restarted by every message or ping that
// arrives meanwhile), and a whole request by `request`. A message larger than
// `max_message` ends the connection. Failures are short texts; a failure that leaves the
// socket unusable says so, so that the caller drops the connection instead of sending
// more on it.
//
// Thread safety: a connection belongs to one task, which must run its operations one
// after another on one strand (or a single-threaded runtime). Dropping the connection
// closes the TCP connection without a close frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace kestrelon::net {

using namespace std::chrono_literals;

struct ObsLimits {
  std::chrono::milliseconds connect = 3s;
  std::chrono::milliseconds read = 5s;
  std::chrono::milliseconds request = 10s;
  std::size_t max_message = 1024 * 1024;
};

struct ObsFailure {
  std::string text;
  // The socket is gone or in an unknown state: nothing more can be sent on it.
  bool connection_lost = false;
};

class ObsConnection {
 public:
  struct Socket;
  ObsConnection(std::unique_ptr<Socket> socket, std::string version, ObsLimits limits);
  ~ObsConnection();
  ObsConnection(const ObsConnection&) = delete;
  ObsConnection& operator=(const ObsConnection&) = delete;

  // The server's obs-websocket version from its greeting ("?" when it gave none).
  const std::string& version() const { return version_; }
  // The number of the next request id; 1 on a new connection.
  std::uint64_t next_id() const { return next_id_; }

  // Sends one request and waits for the response with its id; other messages that
  // arrive meanwhile (events, stray responses) are skipped. The response's data (null
  // when it has none), or the failure.
  boost::asio::awaitable<std::expected<json::Value, ObsFailure>> request(std::string type,
                                                                         json::Value data);
  // The same with a deadline of the caller's instead of the request limit.
  boost::asio::awaitable<std::expected<json::Value, ObsFailure>> request_until(
      std::string type, json::Value data, std::chrono::steady_clock::time_point until);

 private:
  std::unique_ptr<Socket> socket_;
  std::string version_;
  ObsLimits limits_;
  std::uint64_t next_id_ = 1;
};

// "ws://{host}:{port}", the host as given.
std::string obs_url(const std::string& host, std::uint16_t port);

// Opens and identifies a connection. The failure texts are the user's: "timeout
// connecting to {url}", "{url}: {reason}", "expected Hello", "OBS requires a password
// (Tools › WebSocket Server Settings)", "OBS rejected the connection (wrong password?)",
// "OBS stopped answering", "OBS closed the connection".
boost::asio::awaitable<std::expected<std::unique_ptr<ObsConnection>, std::string>> obs_open(
    std::string host, std::uint16_t port, std::optional<std::string> password, ObsLimits limits);

}  // namespace kestrelon::net
