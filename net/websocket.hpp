// The WebSocket client of the speakers.
//
// ws_connect opens one connection (TLS for wss, verified like the HTTP client's) and
// splits it into a sending half and a receiving half that two tasks may use at the same
// time. Both halves run every step on the connection's strand, so a send and a read can
// be under way together and neither waits longer than one step of the other. The
// connection closes when both halves are dropped; only close() sends a close frame.
//
// Thread safety: the two halves may be driven by two tasks at once, one task per half.
// Every operation is a lazy coroutine. Reads end with an idle limit (ClientOptions::idle)
// so that a silent peer cannot stall its reader forever. A connection on which the peer
// only speaks when asked (a speech socket) can count that limit only while an answer is
// owed: from owe_answer() until answer_complete(), and only while a read waits.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"

namespace kestrelon::net {

struct WsOptions {
  ClientOptions client;
  // How long close() waits for the peer to answer its close frame.
  std::chrono::milliseconds close_wait = 2s;
  // Count the idle limit of reads only while an answer is owed (see above); otherwise it
  // counts for every read.
  bool idle_only_while_owed = false;
};

// A refused or failed handshake. When the server answered the upgrade with an ordinary
// HTTP reply, status and body hold it.
struct WsConnectError {
  std::string message;
  std::optional<std::uint16_t> status;
  std::string body;
};

struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Closed };
  Kind kind = Kind::Closed;  // Closed: a close frame or the end of the connection
  std::string data;
  // Closed without a close frame: the peer went away rather than ended the exchange.
  bool dropped = false;
};

class WsConnection;

class WsSender {
 public:
  explicit WsSender(std::shared_ptr<WsConnection> conn) : conn_(std::move(conn)) {}
  boost::asio::awaitable<NetResult<void>> send_text(std::string text);
  boost::asio::awaitable<NetResult<void>> send_binary(std::string bytes);
  // Sends a close frame without a status code and waits briefly for the peer's answer.
  boost::asio::awaitable<NetResult<void>> close();
  // From now on the peer owes an answer: the idle limit counts for reads.
  void owe_answer();

 private:
  std::shared_ptr<WsConnection> conn_;
};

class WsReceiver {
 public:
  explicit WsReceiver(std::shared_ptr<WsConnection> conn) : conn_(std::move(conn)) {}
  // The next text or binary message; pings and pongs are answered and skipped.
  boost::asio::awaitable<NetResult<WsMessage>> read();
  // The owed answer is complete (its final frame came): reads wait without a limit again.
  void answer_complete();

 private:
  std::shared_ptr<WsConnection> conn_;
};

struct WsPair {
  WsSender sender;
  WsReceiver receiver;
};

// Header values are checked by the caller (each speaker has its own error for them).
boost::asio::awaitable<std::expected<WsPair, WsConnectError>> ws_connect(
    std::string url, std::vector<Header> headers, WsOptions options);
boost::asio::awaitable<std::expected<WsPair, WsConnectError>> ws_connect(
    std::string url, std::vector<Header> headers);

}  // namespace kestrelon::net
