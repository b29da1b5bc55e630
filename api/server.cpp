#include "api/server.hpp"

#include "core/blocking_pool.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/event_stream.hpp"
#include "api/routes.hpp"

namespace kestrelon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Large enough for any sane request head (a long query with a token included).
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// How long and how much a closing connection drains of what the client still sends, so
// that the client reads our answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

std::shared_ptr<spdlog::logger> server_log() {
  static const std::shared_ptr<spdlog::logger> log = [] {
    constexpr const char* kName = "kestrelon_api::server";
    if (auto existing = spdlog::get(kName)) return existing;
    auto made = spdlog::default_logger()->clone(kName);
    try {
      spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      if (auto existing = spdlog::get(kName)) return existing;
    }
    return made;
  }();
  return log;
}

// The Date header, formatted once a second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64] = {};
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

std::string serialize(const Response& r, bool keep_alive, bool http10, bool head_only) {
  std::string out;
  out.reserve(256 + (head_only ? 0 : r.body.size()));
  auto to = std::back_inserter(out);
  const auto reason = http::obsolete_reason(http::int_to_status(r.status));
  fmt::format_to(to, "HTTP/1.1 {} {}\r\n", r.status,
                 std::string_view(reason.data(), reason.size()));
  if (!r.content_type.empty()) fmt::format_to(to, "content-type: {}\r\n", r.content_type);
  if (r.cache_control) fmt::format_to(to, "cache-control: {}\r\n", *r.cache_control);
  if (r.allow) fmt::format_to(to, "allow: {}\r\n", *r.allow);
  if (r.cors) {
    out +=
        "access-control-allow-origin: *\r\n"
        "vary: origin, access-control-request-method, access-control-request-headers\r\n";
  }
  if (r.preflight) {
    out +=
        "access-control-allow-methods: *\r\n"
        "access-control-allow-headers: *\r\n";
  }
  if (r.stream) {
    if (!http10) out += "transfer-encoding: chunked\r\n";
  } else {
    fmt::format_to(to, "content-length: {}\r\n", r.body.size());
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (http10) {
    out += "connection: keep-alive\r\n";
  }
  fmt::format_to(to, "date: {}\r\n\r\n", http_date());
  if (!head_only && !r.stream) out += r.body;
  return out;
}

std::optional<std::string_view> header(const http::request<http::string_body>& req,
                                       http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header(const http::request<http::string_body>& req,
                                       std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

RequestHead head_of(const http::request<http::string_body>& req) {
  RequestHead head;
  const auto method = req.method_string();
  head.method = std::string_view(method.data(), method.size());
  const auto target_bs = req.target();
  const std::string_view target(target_bs.data(), target_bs.size());
  const std::size_t q = target.find('?');
  head.path = target.substr(0, q);
  if (q != std::string_view::npos) head.query = target.substr(q + 1);
  head.host = header(req, http::field::host);
  head.authorization = header(req, http::field::authorization);
  head.token_header = header(req, std::string_view("x-kestrelon-token"));
  head.content_type = header(req, http::field::content_type);
  return head;
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  (void)n;
  co_return !ec;
}

// Ends a connection whose client may still be sending: stop our side, read and drop
// what arrives for a short while, then close.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kLingerTime);
  std::vector<char> sink(64 * 1024);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto result = co_await (socket.async_read_some(asio::buffer(sink), use_tuple) ||
                            timer.async_wait(use_tuple));
    if (result.index() != 0) break;
    auto [read_ec, n] = std::get<0>(result);
    if (read_ec) break;
    drained += n;
  }
  socket.close(ec);
}

// Reads the rest of a body that no route wants, so that the connection can carry the
// next request; false when it cannot be read within the limit.
asio::awaitable<bool> discard_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser) {
  if (parser.is_done()) co_return true;
  parser.body_limit(kMaxBodyBytes);
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
  (void)n;
  co_return !ec;
}

asio::awaitable<void> serve_events(tcp::socket& socket, const ApiState& state, bool chunked) {
  const StreamWrite write = [&socket, chunked](std::string data) -> asio::awaitable<bool> {
    if (!chunked) co_return co_await write_all(socket, data);
    std::string framed = fmt::format("{:x}\r\n", data.size());
    framed += data;
    framed += "\r\n";
    co_return co_await write_all(socket, framed);
  };
  co_await stream_events(*state.session, write);
  if (chunked) co_await write_all(socket, "0\r\n\r\n");
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ApiState> state,
                                       std::uint16_t port) {
  boost::system::error_code option_ec;
  socket.set_option(tcp::no_delay(true), option_ec);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is applied only once the route has decided to read the body, so
    // that an oversized post without the token is refused for the token.
    parser.body_limit(boost::none);
    auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    (void)read_n;
    if (read_ec) {
      // A request the parser cannot read gets one answer; a client that went away, none.
      const bool parse_error =
          read_ec.category() == http::make_error_code(http::error::bad_target).category() &&
          read_ec != http::error::end_of_stream && read_ec != http::error::partial_message;
      if (parse_error) {
        Response bad;
        bad.status = read_ec == http::error::header_limit ? 431 : 400;
        co_await write_all(socket, serialize(bad, false, false, false));
        co_await linger_close(socket);
      }
      co_return;
    }

    const auto& req = parser.get();
    const RequestHead head = head_of(req);
    const bool http10 = req.version() < 11;
    const bool head_only = req.method() == http::verb::head;
    bool keep_alive = req.keep_alive();
    const auto expect = header(req, http::field::expect);
    const bool expects_continue = expect && iequals(*expect, "100-continue");

    Response response;
    const Plan plan = plan_request(*state, head, port);
    try {
      if (plan.answer) {
        response = *plan.answer;
        // The client waits for our word before it sends a body; the connection cannot
        // be reused without knowing where that body would end.
        if (expects_continue && !parser.is_done()) {
          keep_alive = false;
        } else if (keep_alive && !co_await discard_body(socket, buffer, parser)) {
          keep_alive = false;
        }
      } else {
        bool refused = false;
        if (plan.read_body && !parser.is_done()) {
          const auto length = parser.content_length();
          if (length && *length > kMaxBodyBytes) {
            response = body_read_refusal(true, {});
            keep_alive = false;
            refused = true;
          } else {
            if (expects_continue) {
              co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            parser.body_limit(kMaxBodyBytes);
            auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, use_tuple);
            (void)body_n;
            if (body_ec) {
              response = body_read_refusal(body_ec == http::error::body_limit, body_ec.message());
              keep_alive = false;
              refused = true;
            }
          }
        } else if (!plan.read_body && keep_alive &&
                   !co_await discard_body(socket, buffer, parser)) {
          keep_alive = false;
        }
        if (!refused) {
          const std::string_view body =
              plan.read_body ? std::string_view(parser.get().body()) : std::string_view();
          if (route_blocks(plan.route)) {
            // Named first: GCC 12 can destroy a temporary in a co_await expression twice.
            auto blocking = [&state, &plan, &head, body] {
              return run_route(*state, plan, head, body);
            };
            response = co_await state->blocking->run(std::move(blocking));
          } else {
            response = run_route(*state, plan, head, body);
          }
        }
      }
    } catch (const std::exception&) {
      response = Response{};
      response.status = 500;
      keep_alive = false;
    }

    if (response.stream && !head_only) {
      // The stream owns the connection until it ends.
      Response stream_head = response;
      const bool chunked = !http10;
      if (!co_await write_all(socket, serialize(stream_head, chunked, http10, true))) co_return;
      co_await serve_events(socket, *state, chunked);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (!co_await write_all(socket, serialize(response, keep_alive, http10, head_only))) co_return;
    if (!keep_alive) {
      co_await linger_close(socket);
      co_return;
    }
  }
}

// A strand over the runtime's own executor type where it is an io_context, so that each
// step of a connection copies a plain strand rather than one wrapping a second
// type-erased executor.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

struct ApiServer::Impl {
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<const ApiState> state;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};

  Impl(const asio::any_io_executor& ex, ApiState s)
      : executor(ex), acceptor(ex), state(with_pool(std::move(s))) {}

  static std::shared_ptr<const ApiState> with_pool(ApiState s) {
    if (!s.blocking) s.blocking = std::make_shared<BlockingPool>(2);
    return std::make_shared<const ApiState>(std::move(s));
  }
};

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiServer::~ApiServer() = default;

std::expected<std::shared_ptr<ApiServer>, std::error_code> ApiServer::bind(
    const asio::any_io_executor& executor, ApiState state, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(executor, std::move(state));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::shared_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

std::uint16_t ApiServer::port() const {
  return impl_->port;
}

void ApiServer::stop() {
  impl_->stopped = true;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

asio::awaitable<std::expected<void, std::error_code>> ApiServer::serve() {
  Impl& impl = *impl_;
  asio::steady_timer pause(impl.executor);
  for (;;) {
    auto [ec, socket] =
        co_await impl.acceptor.async_accept(connection_strand(impl.executor), use_tuple);
    if (impl.stopped) co_return std::expected<void, std::error_code>{};
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
        co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
      }
      // Running out of descriptors or a client that gave up before we accepted it
      // passes; the listener carries on after a short pause.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), impl.state, impl.port), asio::detached);
  }
}

asio::awaitable<std::expected<void, std::error_code>> serve_api(ApiState state,
                                                                std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  const bool auth = state.token.has_value();
  auto server = ApiServer::bind(ex, std::move(state), port);
  if (!server) co_return std::unexpected(server.error());
  server_log()->info("local API listening addr=127.0.0.1:{} auth={}", (*server)->port(), auth);
  co_return co_await (*server)->serve();
}

}  // namespace kestrelon
