/*
 * Opens a WebSocket, completes the Hello and Identify exchange on it, then runs requests by
 * writing one and reading until its own response turns up. obs_open() hands the Socket to an
 * ObsConnection only once the peer has accepted; on an earlier failure the Socket's destructor
 * closes the connection. Messages in both directions go through Socket, which sets the TCP
 * stream's expiry before each of them and again on control frames. That expiry and the `deadline`
 * field are shared, so operations must run one after another.
 */
#include "net/obs_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "net/obs_messages.hpp"

namespace kestrelon::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each step can turn
// its code into a text.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

template <class T>
using Outcome = std::expected<T, ObsFailure>;

// For failures after which the socket can't be used. Unreadable JSON and refused requests build
// their ObsFailure with false instead.
ObsFailure lost(std::string text) {
  return ObsFailure{std::move(text), true};
}

// Whole multiples are shown in MiB: 1048576 gives "1 MiB", while 1572864 (one and a half) gives
// "1572864 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A host that can stand in "ws://{host}:{port}" as it is: a name or an IPv4 address, or
// an IPv6 address in brackets. A bare IPv6 address (its colons would run into the port)
// and anything with URL punctuation or spaces do not form a URL.
std::optional<std::string> resolvable_host(const std::string& host) {
  // The resolver wants the bare address, so "[::1]" gives "::1"; colons are fine here because the
  // brackets keep them apart from the port. "[]" fails the size test and is refused by the loop
  // below.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (inner.find_first_of("[]/?#@ ") != std::string::npos) return std::nullopt;
    return inner;
  }
  if (host.empty()) return std::nullopt;
  // Read as unsigned, since bytes from 128 up could be negative as plain char and `c <= ' '` would
  // then refuse them.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 127 || c == ':' || c == '/' || c == '?' || c == '#' || c == '@' ||
        c == '[' || c == ']' || c == '%' || c == '\\') {
      return std::nullopt;
    }
  }
  return host;
}

}  // namespace

// The stream together with its time limits. The control callback captures `this`, so the object
// must stay at one address; it is handed on by unique_ptr, never moved itself.
struct ObsConnection::Socket {
  websocket::stream<beast::tcp_stream> ws;
  std::chrono::milliseconds read_wait;
  // Kept as a field because the control callback re-arms in the middle of an operation and must
  // respect the same cap. It is empty during the Hello and Identify exchange, where `read_wait`
  // alone bounds each message.
  std::optional<Clock::time_point> deadline;

  Socket(const asio::any_io_executor& executor, const ObsLimits& limits)
      : ws(executor), read_wait(limits.read) {
    ws.read_message_max(limits.max_message);
    // Every control frame (a ping above all) shows the peer is there: it restarts the
    // wait for the next message, as a skipped message does.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { arm(); });
  }
  ~Socket() {
    // Passing an error code keeps close() from throwing out of the destructor.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // The expiry is the earlier of now plus `read_wait` and the deadline. With 5s and a request
  // limit of 10s, a ping at 4s moves it from 5s to 9s, and one at 8s moves it to 10s, not 13s.
  void arm() {
    Clock::time_point t = Clock::now() + read_wait;
    if (deadline && *deadline < t) t = *deadline;
    beast::get_lowest_layer(ws).expires_at(t);
  }

  ObsFailure failure(const boost::system::error_code& ec, std::size_t max_message) const {
    if (ec == beast::error::timeout) return lost("OBS stopped answering");
    // A departing peer may show as a close frame, a plain end of stream, a reset or a failed
    // write; all four get the same text.
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
      return lost("OBS closed the connection");
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return lost("OBS sent a message larger than " + size_text(max_message));
    }
    return lost(ec.message());
  }

  // `text` is a value because asio::buffer() only points at it: the coroutine has to keep the
  // bytes alive until the write ends.
  asio::awaitable<Outcome<void>> send(std::string text, std::optional<Clock::time_point> until,
                                      std::size_t max_message) {
    deadline = until;
    arm();
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAsTuple);
    (void)n;
    if (ec) co_return std::unexpected(failure(ec, max_message));
    co_return Outcome<void>{};
  }

  // The next text message as JSON; binary messages are skipped.
  asio::awaitable<Outcome<json::Value>> next_message(std::optional<Clock::time_point> until,
                                                     std::size_t max_message) {
    for (;;) {
      deadline = until;
      arm();
      // A new buffer for each message, or the bytes of a skipped binary message would stand in
      // front of the next text.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
      (void)n;
      if (ec) co_return std::unexpected(failure(ec, max_message));
      if (!ws.got_text()) continue;
      const std::string text = beast::buffers_to_string(buffer.data());
      json::Result<json::Value> parsed = json::parse(text);
      // The whole message has been read by now, so the next read starts at a new one and the
      // connection stays usable.
      if (!parsed) co_return std::unexpected(ObsFailure{parsed.error().text(), false});
      co_return std::move(*parsed);
    }
  }
};

ObsConnection::ObsConnection(std::unique_ptr<Socket> socket, std::string version, ObsLimits limits)
    : socket_(std::move(socket)), version_(std::move(version)), limits_(limits) {}

// Defined here because destroying the unique_ptr needs the complete Socket type, which the header
// only declares.
ObsConnection::~ObsConnection() = default;

asio::awaitable<std::expected<json::Value, ObsFailure>> ObsConnection::request(std::string type,
                                                                               json::Value data) {
  // The limit counts from when the coroutine first runs, not from the call that created it.
  co_return co_await request_until(std::move(type), std::move(data),
                                   Clock::now() + limits_.request);
}

asio::awaitable<std::expected<json::Value, ObsFailure>> ObsConnection::request_until(
    std::string type, json::Value data, Clock::time_point until) {
  // The number is used up even if the request fails, so a late response to an abandoned request is
  // not taken for the answer to a later one.
  const std::string id = obs_request_id(next_id_++);
  std::string text = obs_request_text(type, id, data);
  Outcome<void> sent = co_await socket_->send(std::move(text), until, limits_.max_message);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  for (;;) {
    Outcome<json::Value> message = co_await socket_->next_message(until, limits_.max_message);
    if (!message) co_return std::unexpected(std::move(message.error()));
    // An empty optional means the message is not the response to this id, and reading goes on
    // under the same `until`. A refusal is an error inside the optional and leaves the connection
    // usable.
    auto matched = match_obs_response(*message, id, type);
    if (!matched) continue;
    if (!*matched) co_return std::unexpected(ObsFailure{std::move(matched->error()), false});
    co_return std::move(**matched);
  }
}

std::string obs_url(const std::string& host, std::uint16_t port) {
  return "ws://" + host + ":" + std::to_string(port);
}

asio::awaitable<std::expected<std::unique_ptr<ObsConnection>, std::string>> obs_open(
    std::string host, std::uint16_t port, std::optional<std::string> password, ObsLimits limits) {
  const std::string url = obs_url(host, port);
  const std::optional<std::string> name = resolvable_host(host);
  if (!name) co_return std::unexpected(url + ": invalid URL host");

  auto executor = co_await asio::this_coro::executor;
  // Lookup, TCP connect and upgrade share this one point in time: with 3s and a lookup of 2s, 1s
  // is left for the other two together.
  const Clock::time_point deadline = Clock::now() + limits.connect;
  auto socket = std::make_unique<ObsConnection::Socket>(executor, limits);
  const std::string timeout_text = "timeout connecting to " + url;

  // Name resolution has no timer of its own: a watchdog cancels it at the deadline.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer watchdog(executor);
  watchdog.expires_at(deadline);
  // The handler owns a share of the resolver because it may run after this coroutine has ended:
  // cancelling the timer still queues it, with an error that makes it do nothing.
  watchdog.async_wait([resolver](const boost::system::error_code& ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(*name, std::to_string(port), kAsTuple);
  watchdog.cancel();
  if (rec) {
    // A cancelled lookup reports only that it was aborted, so the clock decides whether to call it
    // a timeout.
    if (Clock::now() >= deadline) co_return std::unexpected(timeout_text);
    co_return std::unexpected(url + ": " + rec.message());
  }

  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(socket->ws);
  tcp_layer.expires_at(deadline);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsTuple);
  (void)endpoint;
  if (cec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (cec) co_return std::unexpected(url + ": " + cec.message());
  tcp_layer.expires_at(deadline);
  // Unlike the lookup, this uses the host as given, brackets included: "[::1]:4455".
  const std::string host_header = host + ":" + std::to_string(port);
  auto [hec] = co_await socket->ws.async_handshake(host_header, "/", kAsTuple);
  if (hec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (hec) co_return std::unexpected(url + ": " + hec.message());

  Outcome<json::Value> first = co_await socket->next_message(std::nullopt, limits.max_message);
  if (!first) co_return std::unexpected(std::move(first.error().text));
  std::expected<ObsHello, std::string> hello = read_obs_hello(*first);
  if (!hello) co_return std::unexpected(std::move(hello.error()));

  std::optional<std::string> proof;
  if (hello->auth_required) {
    // An empty password counts as none, and the attempt ends before Identify is sent. When the
    // server asks for no proof, a given password is left unused.
    if (!password || password->empty()) {
      co_return std::unexpected(
          std::string("OBS requires a password (Tools \u203a WebSocket Server Settings)"));
    }
    proof = obs_auth_string(*password, hello->salt, hello->challenge);
  }
  std::string identify = obs_identify_text(proof);
  Outcome<void> sent = co_await socket->send(std::move(identify), std::nullopt, limits.max_message);
  if (!sent) co_return std::unexpected(std::move(sent.error().text));
  Outcome<json::Value> answer = co_await socket->next_message(std::nullopt, limits.max_message);
  if (!answer) co_return std::unexpected(std::move(answer.error().text));
  // Reached only when the peer answers with some other message. One that hangs up on a wrong
  // password has already failed the read above, with the text for a closed connection.
  if (!is_obs_identified(*answer)) {
    co_return std::unexpected(std::string("OBS rejected the connection (wrong password?)"));
  }
  co_return std::make_unique<ObsConnection>(std::move(socket), std::move(hello->version), limits);
}

}  // namespace kestrelon::net
