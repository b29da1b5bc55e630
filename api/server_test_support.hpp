// Test support for the local API: a scripted session and a small blocking HTTP client
// that writes requests byte for byte (so tests control every header) and reads replies
// with a time limit. Header-only; included by the API's tests.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/api_session.hpp"
#include "api/server.hpp"
#include "core/broadcast.hpp"

namespace kestrelon::testing_api {

// A session that records what the routes ask of it and answers from fields a test sets.
class ScriptedSession final : public ApiSession {
 public:
  struct Push {
    TriggerSource source;
    std::string event;
    std::optional<std::string> context;
    std::optional<Priority> priority;
  };

  std::mutex mutex;
  std::vector<Push> pushes;
  std::vector<std::string> heard;
  std::vector<std::uint64_t> mutes;
  int unmutes = 0;
  std::vector<std::pair<std::string, json::Value>> gsi_posts;
  std::vector<std::string> config_bodies;
  std::string push_error;  // when not empty, push_event fails with it
  bool heard_triggers = false;
  std::uint64_t gsi_events = 2;
  ConfigUpdate next_update;
  std::string config = R"({"persona_id":"naturalist","disclosure_badge":false})";
  std::deque<std::string> history;
  Broadcast<std::string> broadcast{256};

  std::expected<void, std::string> push_event(TriggerSource source, std::string event,
                                              std::optional<std::string> context,
                                              std::optional<Priority> priority) override {
    std::lock_guard lock(mutex);
    pushes.push_back(Push{source, std::move(event), std::move(context), priority});
    if (!push_error.empty()) return std::unexpected(push_error);
    return {};
  }
  std::expected<bool, std::string> handle_heard_text(std::string text) override {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(text));
    return heard_triggers;
  }
  void mute_for(std::uint64_t seconds) override {
    std::lock_guard lock(mutex);
    mutes.push_back(seconds);
  }
  void unmute() override {
    std::lock_guard lock(mutex);
    ++unmutes;
  }
  json::Value status() override {
    json::Object o;
    o.set("ready", false);
    o.set("writer", nullptr);
    return json::Value(std::move(o));
  }
  std::string config_text() override {
    std::lock_guard lock(mutex);
    return config;
  }
  // How long the device list and a settings change take, as on a slow sound server.
  std::atomic<int> device_delay_ms{0};

  ConfigUpdate update_config(std::string_view body) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(device_delay_ms.load()));
    std::lock_guard lock(mutex);
    config_bodies.emplace_back(body);
    return next_update;
  }
  // How long GET /content's reply is made, so that a client that does not read it soon
  // holds up the server's write.
  std::size_t content_padding = 0;
  json::Value content() override {
    json::Object o;
    if (content_padding > 0) o.set("padding", std::string(content_padding, 'p'));
    return json::Value(std::move(o));
  }
  // How much longer the device list takes besides.
  std::atomic<int> list_delay_ms{0};
  std::atomic<int> lists_running{0};
  json::Value devices() override {
    ++lists_running;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(device_delay_ms.load() + list_delay_ms.load()));
    --lists_running;
    json::Object o;
    o.set("input", json::Array{});
    o.set("output", json::Array{});
    return json::Value(std::move(o));
  }
  bool has_game(std::string_view game) override { return game == "cs2" || game == "dota2"; }
  std::uint64_t handle_game_state(std::string_view game, const json::Value& document) override {
    std::lock_guard lock(mutex);
    gsi_posts.emplace_back(std::string(game), document);
    return gsi_events;
  }

  void emit(std::string entry) {
    std::lock_guard lock(mutex);
    history.push_back(entry);
    if (history.size() > 200) history.pop_front();
    broadcast.send(std::move(entry));
  }
  OpenedFeed open_feed(std::size_t count, const boost::asio::any_io_executor& ex) override {
    struct Feed final : ActivityFeed {
      explicit Feed(Broadcast<std::string>::Receiver r) : rx(std::move(r)) {}
      boost::asio::awaitable<FeedItem> next() override {
        auto got = co_await rx.recv();
        using K = Broadcast<std::string>::Received::Kind;
        if (got.kind == K::value) co_return FeedItem{FeedItem::Kind::entry, std::move(*got.value)};
        if (got.kind == K::lagged) co_return FeedItem{FeedItem::Kind::lagged, {}, got.missed};
        co_return FeedItem{FeedItem::Kind::closed, {}};
      }
      Broadcast<std::string>::Receiver rx;
    };
    std::lock_guard lock(mutex);
    const std::size_t n = std::min(count, history.size());
    return OpenedFeed{{history.end() - static_cast<std::ptrdiff_t>(n), history.end()},
                      std::make_unique<Feed>(broadcast.subscribe(ex))};
  }
};

// A running server on a free loopback port, served by two threads.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<ApiSession> session,
                         std::optional<std::string> token = std::nullopt, ServerLimits limits = {})
      : work_(boost::asio::make_work_guard(io_)) {
    auto bound = ApiServer::bind(io_.get_executor(), ApiState{std::move(token), std::move(session)},
                                 0, limits);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message());
    server_ = *bound;
    boost::asio::co_spawn(
        io_, [s = server_]() -> boost::asio::awaitable<void> { (void)co_await s->serve(); },
        boost::asio::detached);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningServer() {
    server_->stop();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  std::uint16_t port() const { return server_->port(); }
  ApiServer& server() { return *server_; }
  // Waits (bounded) until `n` event streams have joined; false when they did not.
  bool wait_for_event_clients(std::size_t n) const {
    for (int i = 0; i < 2000 && server_->event_clients() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server_->event_clients() >= n;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // The CPU time the server's threads have used so far.
  std::chrono::nanoseconds cpu_time() {
    std::chrono::nanoseconds total{0};
    for (auto& t : threads_) {
      clockid_t clock{};
      timespec ts{};
      if (::pthread_getcpuclockid(t.native_handle(), &clock) == 0 &&
          ::clock_gettime(clock, &ts) == 0) {
        total += std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    return total;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<ApiServer> server_;
  std::vector<std::thread> threads_;
};

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool ok = false;  // a whole reply was read

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// One connection to the server; requests go out exactly as given.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : socket_(io_), port_(port) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    set_timeout(timeout);
  }
  void set_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }

  Reply read_reply(bool head_request = false) {
    namespace http = boost::beast::http;
    Reply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (head_request) parser.skip(true);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return reply;
    const auto& res = parser.get();
    reply.ok = true;
    reply.status = res.result_int();
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace_back(name, std::string(field.value()));
    }
    reply.body = res.body();
    return reply;
  }

  // A request with the given extra header lines ("name: value"), a Host naming the
  // server unless the lines give one, and a content length when there is a body.
  Reply request(std::string_view method, std::string_view target,
                const std::vector<std::string>& headers = {}, std::string_view body = {},
                bool with_length = true) {
    send(format(method, target, headers, body, with_length));
    return read_reply(method == "HEAD");
  }

  std::string format(std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers, std::string_view body,
                     bool with_length) const {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& h : headers) {
      if (h.size() >= 5 && (h.compare(0, 5, "Host:") == 0 || h.compare(0, 5, "host:") == 0))
        has_host = true;
    }
    if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    for (const auto& h : headers)
      text += h + "\r\n";
    if (with_length && (!body.empty() || method == "POST"))
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
  }

  // Reads whatever arrives within the time limit (raw bytes; for streams).
  std::string read_some() {
    std::string out;
    if (buffer_.size() > 0) {
      out.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      return out;
    }
    char data[65536];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(data), ec);
    if (!ec) out.assign(data, n);
    // A reset too: the server closed with some of the request unread.
    closed_ = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    return out;
  }
  bool closed() const { return closed_; }

  // The server's port (kept: a connection the server has closed has no remote end).
  std::uint16_t port() const { return port_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::uint16_t port_;
  boost::beast::flat_buffer buffer_;
  bool closed_ = false;
};

// The body of a chunked stream as it arrives: undoes the chunk framing.
class Dechunker {
 public:
  // Feeds raw bytes; returns the payload bytes complete so far.
  std::string feed(std::string_view bytes) {
    raw_ += bytes;
    std::string out;
    for (;;) {
      if (!in_head_done_) {
        const auto end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return out;
        head_ = raw_.substr(0, end);
        raw_.erase(0, end + 4);
        in_head_done_ = true;
      }
      const auto line = raw_.find("\r\n");
      if (line == std::string::npos) return out;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return out;
      out += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) ended_ = true;
    }
  }
  const std::string& head() const { return head_; }
  bool ended() const { return ended_; }

 private:
  std::string raw_;
  std::string head_;
  bool in_head_done_ = false;
  bool ended_ = false;
};

}  // namespace kestrelon::testing_api
