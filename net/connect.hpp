// Opening connections for the HTTP and WebSocket clients. Internal to the network layer
// (pulls in Beast and Asio SSL).
//
// Thread safety: each function works on the one stream it is given, on that stream's
// executor; one operation at a time per stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/tls.hpp"
#include "net/url.hpp"

namespace kestrelon::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// The time limits of one exchange: an optional whole-request deadline and the idle limit
// for each wait.
struct Limits {
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds idle;
  bool verify_peer = true;

  Clock::time_point next() const {
    auto t = Clock::now() + idle;
    return deadline && *deadline < t ? *deadline : t;
  }
  template <class Stream>
  void arm(Stream& s) const {
    beast::get_lowest_layer(s).expires_at(next());
  }
};

// A description of a failed step, with timeouts told apart from other faults.
inline std::string describe(const char* step, const boost::system::error_code& ec,
                            const Limits& limits) {
  if (ec == beast::error::timeout) {
    if (limits.deadline && Clock::now() >= *limits.deadline) return "request timed out";
    return std::string(step) + ": no answer from the peer in time";
  }
  return std::string(step) + ": " + ec.message();
}

template <class Stream>
asio::awaitable<NetResult<void>> open_stream(Stream& stream, const Url& url, const Limits& limits) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kUse);
  if (rec) co_return std::unexpected(describe("resolve", rec, limits));
  limits.arm(stream);
  auto [cec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kUse);
  if (cec) co_return std::unexpected(describe("connect", cec, limits));
  (void)endpoint;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (limits.verify_peer) {
      if (auto r = prepare_tls(stream, url.host); !r) co_return r;
    } else {
      stream.set_verify_mode(asio::ssl::verify_none);
    }
    limits.arm(stream);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUse);
    if (hec) co_return std::unexpected(describe("TLS handshake", hec, limits));
  }
  co_return NetResult<void>{};
}

}  // namespace kestrelon::net
