/*
 * Sends one POST and turns whatever happens into either a reply or a short error text. The URL is
 * split and the header values are checked before a socket is opened; then a coroutine connects,
 * writes and reads on an io_context that lives only for the call. The coroutine and its caller
 * share one Exchange: the caller fills in target, request and options, and the coroutine stores
 * the outcome. An outcome still empty when the context stops means that the time ran out.
 */
#include "hotkeyd/http_post.hpp"

#include "core/product.hpp"
#include "core/utf8.hpp"
#include "hotkeyd/daemon_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kestrelon {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "kestrelon_hotkeyd::http";

struct Target {
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

// http://host[:port][/path][?query]; the host may be a bracketed IPv6 address.
std::expected<Target, std::string> parse_target(const std::string& url) {
  const std::string_view u(url);
  const auto colon = u.find("://");
  if (colon == std::string_view::npos) return std::unexpected("invalid URL: no scheme");
  const std::string scheme = utf8::ascii_lower(u.substr(0, colon));
  if (scheme != "http") return std::unexpected("unsupported URL scheme '" + scheme + "'");
  std::string_view rest = u.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("invalid URL: user names are not supported");
  }
  Target t;
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid URL: bad IPv6 host");
    // The brackets are dropped for the address parse: [::1]:80 gives host ::1 and port 80, while
    // host_header keeps the authority as written.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid URL: bad port");
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::unexpected("invalid URL: no host");
  if (port.empty()) port = "80";
  // The length and digit tests come first, so stoul sees one to five digits and cannot throw;
  // 65535 passes, 65536 does not.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return std::unexpected("invalid URL: bad port");
  }
  t.host = std::string(host);
  t.port = std::string(port);
  t.host_header = std::string(authority);
  t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

// Field values may hold visible characters, blanks and tabs; a line break would end the
// header early and smuggle in another.
bool valid_field_value(const std::string& v) {
  // unsigned char keeps UTF-8 bytes from 0x80 up from comparing as negative, which would refuse
  // them as control characters.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Passed to the coroutine by reference, so it must outlive the io_context that holds the
// coroutine.
struct Exchange {
  Target target;
  http::request<http::string_body> request;
  HttpPostOptions options;
  std::optional<std::expected<HttpReply, std::string>> outcome;
};

// The time-out text is the same as the one http_post builds for an empty outcome, so the caller
// sees one message whichever limit fires first.
std::string failure(const char* step, const boost::system::error_code& ec,
                    const HttpPostOptions& options) {
  if (ec == beast::error::timeout) {
    return "request timed out after " + std::to_string(options.limit.count()) + " ms";
  }
  return std::string(step) + ": " + ec.message();
}

asio::awaitable<void> run_exchange(Exchange& x) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  beast::tcp_stream stream(ex);
  // One deadline set once and not renewed between steps: with 3000 ms, a connect that takes 2000
  // leaves 1000 for the write and the read.
  stream.expires_after(x.options.limit);
  boost::system::error_code ec;
  // Errors land in ec instead of being thrown, so ec has to be tested after each step, before the
  // next one overwrites it.
  auto redirect = asio::redirect_error(asio::use_awaitable, ec);
  // An address needs no name lookup (the local API's is one); a lookup runs on a thread
  // of the resolver's own.
  boost::system::error_code not_numeric;
  const auto address = asio::ip::make_address(x.target.host, not_numeric);
  if (!not_numeric) {
    const auto port = static_cast<unsigned short>(std::stoul(x.target.port));
    co_await stream.async_connect(tcp::endpoint(address, port), redirect);
  } else {
    auto endpoints = co_await resolver.async_resolve(x.target.host, x.target.port, redirect);
    if (ec) {
      x.outcome = std::unexpected(failure("resolving host", ec, x.options));
      co_return;
    }
    co_await stream.async_connect(endpoints, redirect);
  }
  if (ec) {
    x.outcome = std::unexpected(failure("connecting", ec, x.options));
    co_return;
  }
  co_await http::async_write(stream, x.request, redirect);
  if (ec) {
    x.outcome = std::unexpected(failure("sending request", ec, x.options));
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> head;
  // With a limit in force, a large Content-Length would fail the header read itself, and the
  // status would be lost.
  head.body_limit(boost::none);
  co_await http::async_read_header(stream, buffer, head, redirect);
  if (ec) {
    x.outcome = std::unexpected(failure("reading reply", ec, x.options));
    co_return;
  }
  HttpReply reply;
  reply.status = head.get().result_int();
  // A reply without a Content-Length passes this test; the limit on the second parser then stops
  // the read if the body grows too long.
  const bool too_long = head.content_length() && *head.content_length() > x.options.body_limit;
  if ((reply.status < 200 || reply.status > 299) && !too_long) {
    // Takes over the header already parsed. The read goes on with the same buffer, which may
    // already hold the first bytes of the body.
    http::response_parser<http::string_body> full(std::move(head));
    full.body_limit(x.options.body_limit);
    co_await http::async_read(stream, buffer, full, redirect);
    if (ec == beast::error::timeout) {
      x.outcome = std::unexpected(failure("reading reply", ec, x.options));
      co_return;
    }
    // A body that is too long or cut short is no body: the caller falls back to the
    // status.
    if (!ec) reply.body = std::move(full.get().body());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  x.outcome = std::move(reply);
}

}  // namespace

std::expected<HttpReply, std::string> http_post(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body, const HttpPostOptions& options) {
  auto target = parse_target(url);
  if (!target) return std::unexpected(target.error());
  Exchange x;
  x.target = std::move(*target);
  x.options = options;
  x.request.method(http::verb::post);
  x.request.target(x.target.path);
  x.request.version(11);
  x.request.set(http::field::host, x.target.host_header);
  x.request.set(http::field::user_agent, kHotkeyProgram);
  x.request.set(http::field::accept, "*/*");
  x.request.set(http::field::connection, "close");
  for (const auto& [name, value] : headers) {
    if (!valid_field_value(value)) {
      return std::unexpected("header " + name + " holds a character not allowed in a header");
    }
    // set replaces a field of the same name, so a caller's header overrides the defaults above,
    // and the last of two equal names wins.
    x.request.set(name, value);
  }
  x.request.body() = body;
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  x.request.prepare_payload();

  // Declared after x, so destroyed before it: a coroutine still suspended after a time-out goes
  // away with io while its Exchange is alive.
  asio::io_context io;
  std::exception_ptr thrown;
  asio::co_spawn(io, run_exchange(x), [&](std::exception_ptr e) { thrown = e; });
  // The stream's deadline bounds connect, write and read; this bounds the name lookup
  // as well.
  io.run_for(options.limit + std::chrono::milliseconds(100));
  // An exception that leaves the coroutine arrives in the completion handler; it is rethrown here
  // only to get at its text.
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("request failed: ") + e.what());
    }
  }
  if (!x.outcome) {
    x.outcome =
        std::unexpected("request timed out after " + std::to_string(options.limit.count()) + " ms");
  }
  if (daemon_log_enabled(LogLevel::Debug, kLogTarget)) {
    daemon_log(
        LogLevel::Debug, kLogTarget,
        "POST " + url + ": " +
            (*x.outcome ? "status " + std::to_string((*x.outcome)->status) : x.outcome->error()));
  }
  return std::move(*x.outcome);
}

}  // namespace kestrelon
