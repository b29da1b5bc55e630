// A loopback HTTP and WebSocket server for tests, on 127.0.0.1 and a free port, plain or
// with TLS (a certificate from testing/tls_cert.hpp). Routes are scripted per test; every
// request and every WebSocket message the client sent is recorded.
//
// Each connection is served on its own thread with blocking calls, so handlers are plain
// sequential code. One request per connection ("Connection: close"). The destructor
// shuts every socket and joins every thread; a handler blocked in a read wakes with the
// connection's end.
//
// Thread safety: routes are set before the client starts; the recorded logs may be read
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tls_cert.hpp"

namespace kestrelon::testing {

using namespace std::chrono_literals;

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of a header (any case of name), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

struct FakeReply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Written one after another, chunk_delay before each.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Chunked transfer encoding; otherwise the length is sent ahead.
  bool chunked = false;
  // After the chunks, keep the body open (the client must give up by itself).
  bool hang = false;
  // The length sent ahead instead of the chunks' own (more gives a body cut short).
  std::optional<std::size_t> announced_length;

  static FakeReply text(std::uint16_t status, std::string body,
                        std::string content_type = "application/json");
};

// A server-sent event stream of the given data texts ("data: {}\n\n" each), written
// one event per chunk with `delay` before each.
FakeReply sse_reply(const std::vector<std::string>& data_texts,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Replies handed out in order, one per request; the last one repeats. Thread-safe.
class ReplyScript {
 public:
  explicit ReplyScript(FakeReply first = FakeReply::text(200, "{}"));
  void set(std::vector<FakeReply> replies);
  FakeReply next();

 private:
  std::mutex mutex_;
  std::vector<FakeReply> replies_;
  std::size_t next_ = 0;
};

struct WsFrame {
  bool text = true;
  std::string data;
  bool operator==(const WsFrame&) const = default;
};

// What one WebSocket connection saw, kept after its handler returned.
struct WsLog {
  RecordedRequest handshake;
  std::vector<WsFrame> received;
  bool client_closed = false;   // a close frame arrived
  bool close_had_code = false;  // ... and it carried a status code
};

// The server's end of one WebSocket, used from its handler's thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  const RecordedRequest& handshake() const { return log_.handshake; }
  // The next text or binary message; nothing once the client closed or left.
  virtual std::optional<WsFrame> receive() = 0;
  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  // A close frame with code 1000, then waits for the client's answer.
  virtual void close() = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  const WsLog& log() const { return log_; }

 protected:
  WsLog log_;
};

struct FakeServerOptions {
  bool tls = false;
  // The identity to serve with; the shared test identity when empty.
  std::optional<TlsIdentity> identity;
};

class FakeServer {
 public:
  using HttpHandler = std::function<FakeReply(const RecordedRequest&)>;
  using WsHandler = std::function<void(WsPeer&)>;
  // Returns a reply to refuse the upgrade with, or nothing to accept it.
  using WsRefusal = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" or "https://..." (scheme "ws"/"wss" with websocket = true).
  std::string base_url(bool websocket = false) const;

  void on_http(std::string method, std::string path, HttpHandler handler);
  void on_ws(std::string path, WsHandler handler, WsRefusal refusal = nullptr);

  // Every HTTP request and WebSocket handshake, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The WebSocket connections whose handlers have returned.
  std::vector<WsLog> ws_logs() const;
  // Waits until n WebSocket handlers have returned; false after the timeout.
  bool wait_ws_logs(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // Waits until n requests have arrived; false after the timeout.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // Connections accepted so far (also those that failed their TLS handshake).
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace kestrelon::testing
