/*
 * Accepts connections on one thread and gives each its own serving thread, which does the TLS
 * handshake if there is one, reads a single request, records it and then looks for a route. A
 * plain route's handler returns a reply that is written by hand, byte by byte, so that it can be
 * slow, cut short or endless; a WebSocket route's handler drives a peer object until it returns.
 * The mutex in the shared state covers the logs and the thread bookkeeping, while the serving
 * threads read the routes without it, so routes must be complete before a client connects.
 * Teardown wakes blocked calls by shutting their sockets down.
 */
#include "testing/fake_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <set>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestrelon::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Only the asked name is lowered here, because serve_stream already stored the header names in
// lower case. With a repeated header the first value wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string lower(name);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  // Without a '?' find gives npos and substr returns the whole target; "/stt?lang=en" gives
  // "/stt".
  return target.substr(0, target.find('?'));
}

// An empty content_type leaves the Content-Type header out altogether. The body becomes a single
// chunk, sent with its length ahead because chunked stays false.
FakeReply FakeReply::text(std::uint16_t status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.chunks.push_back(std::move(body));
  return r;
}

// The blank line after each text ends one event, so every chunk is a complete event: "hi" is sent
// as "data: hi\n\n". A text with a line break of its own is not split into several data lines.
FakeReply sse_reply(const std::vector<std::string>& data_texts, std::chrono::milliseconds delay) {
  FakeReply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.chunked = true;
  r.chunk_delay = delay;
  for (const auto& d : data_texts)
    r.chunks.push_back("data: " + d + "\n\n");
  return r;
}

ReplyScript::ReplyScript(FakeReply first) {
  replies_.push_back(std::move(first));
}

// Starts again at the first of the new replies, however many were handed out before.
void ReplyScript::set(std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  next_ = 0;
}

FakeReply ReplyScript::next() {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return FakeReply::text(500, "no reply scripted", "text/plain");
  // The index stops at the last reply while next_ keeps counting: with two replies, calls one to
  // four use indexes 0, 1, 1, 1. The empty case has to return earlier, since size() - 1 would wrap
  // around.
  FakeReply r = replies_[std::min(next_, replies_.size() - 1)];
  ++next_;
  return r;
}

struct FakeServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread accept_thread;

  // Guards threads, open_fds, accepted, requests and ws_logs. The wait functions sleep on changed,
  // so code that adds to either log must notify it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::thread> threads;
  // Sockets still being served, kept by descriptor so that the destructor can shut them down while
  // the serving threads own the socket objects.
  std::set<int> open_fds;
  std::atomic<bool> stopping{false};
  std::size_t accepted = 0;

  struct HttpRoute {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  struct WsRoute {
    std::string path;
    WsHandler handler;
    WsRefusal refusal;
  };
  std::vector<HttpRoute> http_routes;
  std::vector<WsRoute> ws_routes;
  std::vector<RecordedRequest> requests;
  std::vector<WsLog> ws_logs;

  void record(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // The destructor's shutdown of the listening socket makes a blocked accept return, which
      // ends the loop here. A connection that slips in once stopping is set is closed unserved.
      if (ec || stopping) return;
      std::lock_guard lock(mutex);
      ++accepted;
      int fd = socket.native_handle();
      // Entered before the thread exists, under the same lock its cleanup takes, so the erase
      // cannot run ahead of the insert.
      open_fds.insert(fd);
      threads.emplace_back([this, s = std::move(socket), fd]() mutable {
        serve(std::move(s));
        std::lock_guard l(mutex);
        open_fds.erase(fd);
      });
    }
  }

  // Owns the socket for the connection's whole life. A failed TLS handshake returns before
  // anything is recorded, though the connection was already counted. Errors of the final shutdown
  // are ignored, as the client may have left first.
  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      serve_stream(stream);
      stream.shutdown(ec);
    } else {
      serve_stream(socket);
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // Writes the head and then the chunks, giving up at the first write error, which normally means
  // the client has gone. The three body modes differ in how the client learns of the end: a
  // length, a zero-size chunk, or not at all when hang is set.
  template <class Stream>
  void write_reply(Stream& s, const FakeReply& reply) {
    boost::system::error_code ec;
    std::size_t total = 0;
    for (const auto& c : reply.chunks)
      total += c.size();
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                    std::string(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [k, v] : reply.headers)
      head += fmt::format("{}: {}\r\n", k, v);
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!reply.hang) {
      // With chunks of 5 bytes in total and an announced_length of 10, the client is promised 5
      // bytes that never come before the connection ends. A hanging reply that is not chunked gets
      // no length, so only the connection's end can finish its body.
      head += fmt::format("Content-Length: {}\r\n", reply.announced_length.value_or(total));
    }
    head += "Connection: close\r\n\r\n";
    asio::write(s, asio::buffer(head), ec);
    for (const auto& c : reply.chunks) {
      if (ec) return;
      if (reply.chunk_delay.count() > 0) std::this_thread::sleep_for(reply.chunk_delay);
      if (reply.chunked) {
        if (c.empty()) continue;  // an empty chunk would end the body
        // The size goes ahead in hexadecimal: a chunk of 16 bytes starts with "10".
        asio::write(s, asio::buffer(fmt::format("{:x}\r\n{}\r\n", c.size(), c)), ec);
      } else {
        asio::write(s, asio::buffer(c), ec);
      }
    }
    if (ec) return;
    if (reply.hang) {
      char b[256];
      // Reads and discards until the client leaves or the destructor shuts the socket, which makes
      // the read fail. No final chunk is written on this path.
      while (!ec && !stopping)
        s.read_some(asio::buffer(b), ec);
      return;
    }
    if (reply.chunked) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
  }

  // Recording comes before routing, so requests answered with 404 and refused upgrades are in the
  // log too. A request that cannot be read as HTTP leaves no record and gets no answer.
  template <class Stream>
  void serve_stream(Stream& s) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buffer, req, ec);
    if (ec) return;
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    rec.body = req.body();
    record(rec);
    if (websocket::is_upgrade(req)) {
      const WsRoute* route = nullptr;
      for (const auto& r : ws_routes) {
        // The loop does not stop at a match, so the last route registered for a path is used; for
        // the HTTP routes below it is the first.
        if (r.path == rec.path()) route = &r;
      }
      if (!route) return write_reply(s, FakeReply::text(404, "no such socket", "text/plain"));
      if (route->refusal) {
        if (auto refused = route->refusal(rec)) return write_reply(s, *refused);
      }
      serve_ws(s, req, rec, *route);
      return;
    }
    for (const auto& r : http_routes) {
      if (r.method == rec.method && r.path == rec.path()) {
        return write_reply(s, r.handler(rec));
      }
    }
    write_reply(s, FakeReply::text(404, "not found", "text/plain"));
  }

  // Wraps the stream by reference, so serve still owns the socket and shuts it down after the
  // handler. Once gone_ is set, receive returns nothing without touching the stream.
  template <class Stream>
  class Peer final : public WsPeer {
   public:
    Peer(Stream& s, RecordedRequest rec) : ws_(s) { log_.handshake = std::move(rec); }
    websocket::stream<Stream&>& ws() { return ws_; }
    std::optional<WsFrame> receive() override {
      if (gone_) return std::nullopt;
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec) {
        gone_ = true;
        if (ec == websocket::error::closed) {
          log_.client_closed = true;
          // A close frame may come without a status code, which Beast reports as close_code::none.
          log_.close_had_code = ws_.reason().code != websocket::close_code::none;
        }
        return std::nullopt;
      }
      WsFrame f{ws_.got_text(), beast::buffers_to_string(b.data())};
      log_.received.push_back(f);
      return f;
    }
    void send_text(std::string_view text) override { write(true, text); }
    void send_binary(std::string_view bytes) override { write(false, bytes); }
    void close() override {
      boost::system::error_code ec;
      ws_.close(websocket::close_code::normal, ec);
      // Read until the client's answering close frame (or the end).
      while (!ec) {
        beast::flat_buffer b;
        ws_.read(b, ec);
      }
      gone_ = true;
    }
    void drop() override {
      boost::system::error_code ec;
      // Shuts the TCP socket beneath any TLS layer, so the client sees neither a close frame nor a
      // TLS goodbye.
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      gone_ = true;
    }

   private:
    void write(bool text, std::string_view data) {
      boost::system::error_code ec;
      ws_.text(text);
      // A failed write is dropped silently; a handler learns that the client left from its next
      // receive.
      ws_.write(asio::buffer(data.data(), data.size()), ec);
    }
    websocket::stream<Stream&> ws_;
    bool gone_ = false;
  };

  // The log is copied out only after the handler returns, so a handler that never returns never
  // satisfies wait_ws_logs. A failed upgrade adds no log.
  template <class Stream>
  void serve_ws(Stream& s, const http::request<http::string_body>& req, const RecordedRequest& rec,
                const WsRoute& route) {
    Peer<Stream> peer(s, rec);
    boost::system::error_code ec;
    peer.ws().accept(req, ec);
    if (ec) return;
    route.handler(peer);
    std::lock_guard lock(mutex);
    ws_logs.push_back(peer.log());
    changed.notify_all();
  }
};

FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  tls_ = options.tls;
  if (tls_) {
    const TlsIdentity& id = options.identity ? *options.identity : shared_tls_identity();
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(id.cert_pem));
    impl_->tls->use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, which can be read back only after bind. Listening
  // starts before the constructor returns, so a client may connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeServer::~FakeServer() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined first, so that no thread or descriptor can be added while the rest is collected.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one takes it to erase
    // its descriptor before it ends; joining under the lock would deadlock.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads)
    t.join();
}

std::string FakeServer::base_url(bool websocket) const {
  const char* scheme = websocket ? (tls_ ? "wss" : "ws") : (tls_ ? "https" : "http");
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

void FakeServer::on_http(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::on_ws(std::string path, WsHandler handler, WsRefusal refusal) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes.push_back({std::move(path), std::move(handler), std::move(refusal)});
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<WsLog> FakeServer::ws_logs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_logs;
}

// n counts all logs since the server started, not new ones, so the call returns at once when
// enough are already there.
bool FakeServer::wait_ws_logs(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ws_logs.size() >= n; });
}

bool FakeServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace kestrelon::testing
