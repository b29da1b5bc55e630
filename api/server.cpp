#include "api/server.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/event_stream.hpp"
#include "api/routes.hpp"
#include "api/routes_handlers.hpp"
#include "core/blocking_pool.hpp"
#include "core/utf8.hpp"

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
// What the kernel may hold of our answers for one client that does not read them. Left
// to itself it grows each connection's buffer to megabytes, and a thousand clients that
// never read then put the whole computer's TCP memory under pressure, which slows every
// other connection; our answers are small, and a write that waits costs nothing.
constexpr int kSendBuffer = 256 * 1024;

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

using RequestHeader = http::request_header<>;

std::optional<std::string_view> header(const RequestHeader& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header(const RequestHeader& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

RequestHead head_of(const RequestHeader& req) {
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

bool is_timeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout;
}

// What a connection is doing, as the accept loop sees it when it must make room.
enum class Phase : int {
  busy,     // answering a request: closed to make room only when its answer has stalled
  idle,     // waiting for the first byte of a request: may be closed to make room
  closing,  // draining what the client still sends before the close: as idle
  reading,  // reading a head or a body: closed to make room when it is the slowest
  evicted,  // closed to make room: its task ends without starting a request
  stream,   // an event stream: as busy
};

using SteadyClock = std::chrono::steady_clock;

// The parts of the cap that one kind of connection may hold at most.
enum class Share : std::size_t {
  open_body,  // reading a game-state body
  stream,     // an event stream
};
constexpr std::size_t kShares = 2;

// One open connection: its stream, and the signal that stops whatever it waits for.
// Both are touched only on the connection's own strand; the phase, the time it went
// idle and how fast it is being read are read by the accept loop under the registry's
// mutex.
struct Connection {
  beast::tcp_stream stream;
  asio::cancellation_signal cancel;
  std::atomic<Phase> phase{Phase::busy};
  // The order in which connections went idle (a smaller number waited longer).
  std::atomic<std::uint64_t> idle_since{0};
  // While reading: when the read began and the bytes that came in since.
  std::atomic<SteadyClock::rep> read_since{0};
  std::atomic<std::uint64_t> read_bytes{0};
  // While a write waits for the client: when it began, the bytes the client took since,
  // and when its answer last moved (0 while no write waits).
  std::atomic<SteadyClock::rep> write_since{0};
  std::atomic<std::uint64_t> write_bytes{0};
  std::atomic<SteadyClock::rep> write_moved{0};
  // When its last whole request was answered; 0 before the first.
  std::atomic<SteadyClock::rep> last_request{0};
  // While reading a game-state body: the bytes still to come when the read began, and
  // when its time runs out.
  std::atomic<std::uint64_t> body_left{0};
  std::atomic<SteadyClock::rep> body_deadline{0};
  // The shares it holds a place in; guarded by the registry's mutex.
  std::array<bool, kShares> places{};
  // The socket's descriptor, for asking the kernel from another thread whether the client
  // has taken what was written.
  const int fd;
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), fd(stream.socket().native_handle()) {}

  // Whether the kernel still holds bytes of the answer that the client has not taken.
  bool unsent() const {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
  }

  // Whether the client has closed its end (an event stream reads nothing from it, so it
  // would be noticed only at the next write).
  bool client_gone() const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // How many seconds more than its deadline allows a game-state body would take at the
  // rate it has come in so far: the more, the slower its reader.
  double body_overrun(SteadyClock::rep now) const {
    const double rate = read_rate(now);
    const double still =
        static_cast<double>(body_left.load()) - static_cast<double>(read_bytes.load());
    const double left =
        std::chrono::duration<double>(SteadyClock::duration(body_deadline.load() - now)).count();
    return std::max(0.0, still) / rate - left;
  }

  // Bytes a second since the read began (the bytes plus one, so that a read that has
  // just begun counts as fast rather than as empty).
  double read_rate(SteadyClock::rep now) const {
    const double seconds = std::max<double>(
        1e-3,
        std::chrono::duration<double>(SteadyClock::duration(now - read_since.load())).count());
    return static_cast<double>(read_bytes.load() + 1) / seconds;
  }

  void close() {
    cancel.emit(asio::cancellation_type::terminal);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

}  // namespace

// The game-state routes take bodies from anyone on the computer: only this share of the
// connection cap may be reading one at a time.
constexpr std::size_t kOpenBodyShare = 8;
// Event streams need no token either: they may hold half the cap, so that the rest stays
// open to everyone else.
constexpr std::size_t kStreamShare = 2;
// Device lists running or waiting for their lane at most; beyond them 503.
constexpr std::size_t kDeviceLaneDepth = 5;
// The slowest rate a game-state body's deadline allows for, after a head's time.
constexpr std::uint64_t kOpenBodyRate = 256 * 1024;

struct ApiServer::Impl {
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<const ApiState> state;
  std::shared_ptr<EventHub> hub;
  ServerLimits limits;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  mutable std::mutex mutex;
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::atomic<std::uint64_t> idle_count{0};
  // Places taken in each share; guarded by the mutex.
  std::array<std::size_t, kShares> taken{};
  // Device lists running or waiting for the lane.
  std::atomic<std::size_t> device_requests{0};
  // The device list's own lane: any number of clients asking for it wait for each other
  // there, never holding up a settings change (or the session's work) on the shared pool.
  BlockingPool device_lane{1};

  Impl(const asio::any_io_executor& ex, ApiState s, ServerLimits l)
      : executor(ex),
        acceptor(ex),
        state(with_pool(std::move(s))),
        hub(std::make_shared<EventHub>(state->session)),
        limits(l) {}

  std::size_t open() const {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  std::size_t share_limit(Share share) const {
    const std::size_t part = share == Share::stream ? kStreamShare : kOpenBodyShare;
    return std::max<std::size_t>(1, limits.max_connections / part);
  }

  static std::shared_ptr<const ApiState> with_pool(ApiState s) {
    if (!s.blocking) s.blocking = std::make_shared<BlockingPool>(2);
    return std::make_shared<const ApiState>(std::move(s));
  }
};

namespace {

using Impl = ApiServer::Impl;

SteadyClock::rep steady_now() {
  return SteadyClock::now().time_since_epoch().count();
}

// Notes each step of a write that waits for the client, so that an answer the client
// does not take can be told from one on its way.
struct MarkProgress {
  Connection* c;
  std::size_t seen = 0;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t sent) {
    if (sent != seen) {
      seen = sent;
      c->write_bytes.store(sent);
      c->write_moved.store(steady_now());
    }
    return ec ? 0 : 64 * 1024;
  }
};

// Writes the buffers within the write time; false when the client is gone or too slow.
template <class Buffers>
asio::awaitable<bool> write_waiting(Connection& c, const Impl& impl, const Buffers& buffers) {
  c.stream.expires_after(impl.limits.write_time);
  const auto now = steady_now();
  c.write_since.store(now);
  c.write_bytes.store(0);
  c.write_moved.store(now);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, MarkProgress{&c}, use_tuple);
  (void)n;
  c.write_moved.store(0);
  co_return !ec;
}

asio::awaitable<bool> write_all(Connection& c, const Impl& impl, std::string_view bytes) {
  // An answer nearly always fits the socket's send buffer: it is sent at once, and only
  // what the kernel did not take waits for the socket (and its deadline).
  boost::system::error_code ec;
  const std::size_t sent = c.stream.socket().write_some(asio::buffer(bytes), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  bytes.remove_prefix(std::min(sent, bytes.size()));
  if (bytes.empty()) co_return true;
  const auto rest = asio::buffer(bytes);
  co_return co_await write_waiting(c, impl, rest);
}

// Runs the parser over what the buffer already holds, as the first step of Beast's own
// read does, without a trip through the executor; need_more when the socket must be read.
template <class Parser>
boost::system::error_code parse_buffered(beast::flat_buffer& buffer, Parser& parser,
                                         bool header_only) {
  boost::system::error_code ec = http::error::need_more;
  while (buffer.size() > 0 && !(header_only ? parser.is_header_done() : parser.is_done())) {
    ec = {};
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return http::error::need_more;
  }
  if (header_only ? parser.is_header_done() : parser.is_done()) return {};
  return http::error::need_more;
}

// Marks the connection as reading (the accept loop may close the slowest reader to make
// room) with `buffered` bytes already in; false when it was closed to make room.
bool begin_reading(Connection& c, std::size_t buffered) {
  c.read_since.store(steady_now());
  c.read_bytes.store(buffered);
  Phase busy = Phase::busy;
  return c.phase.compare_exchange_strong(busy, Phase::reading);
}

// Takes the connection back from reading; false when it was closed to make room.
bool end_reading(Connection& c) {
  Phase reading = Phase::reading;
  return c.phase.compare_exchange_strong(reading, Phase::busy);
}

// Reads from the socket until the parser has the head (or the whole message) or fails,
// within `limit`, counting what arrives so that a slow sender can be told from a fast
// one. A connection closed to make room meanwhile gives operation_aborted.
template <class Parser>
asio::awaitable<boost::system::error_code> read_message(Connection& c, beast::flat_buffer& buffer,
                                                        Parser& parser, bool header_only,
                                                        std::chrono::milliseconds limit) {
  if (!begin_reading(c, buffer.size())) co_return asio::error::operation_aborted;
  c.stream.expires_after(limit);
  boost::system::error_code ec = http::error::need_more;
  while (ec == http::error::need_more) {
    auto [read_ec, n] = co_await c.stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      }
      break;
    }
    if (read_ec) {
      ec = read_ec;
      break;
    }
    buffer.commit(n);
    c.read_bytes.fetch_add(n);
    ec = parse_buffered(buffer, parser, header_only);
  }
  if (!end_reading(c)) co_return asio::error::operation_aborted;
  co_return ec;
}

// Ends a connection whose client may still be sending: stop our side, read and drop
// what arrives for a short while, then close. Nothing read is kept; at the cap the
// connection may be closed sooner to make room.
asio::awaitable<void> linger_close(Connection& c, Impl& impl) {
  boost::system::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.idle_since.store(impl.idle_count.fetch_add(1) + 1);
  Phase busy = Phase::busy;
  if (!c.phase.compare_exchange_strong(busy, Phase::closing)) co_return;
  c.stream.expires_after(kLingerTime);
  std::vector<char> sink(64 * 1024);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [read_ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) break;
    drained += n;
  }
  c.stream.socket().close(ec);
}

// Reads and drops the rest of a body that no route wants, so that the connection can
// carry the next request; false when it cannot be read within the limits.
asio::awaitable<bool> discard_body(Connection& c, const Impl& impl, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head) {
  if (head.is_done()) co_return true;
  http::request_parser<http::buffer_body> sink(std::move(head));
  sink.body_limit(kMaxBodyBytes);
  std::array<char, 16 * 1024> scratch;
  if (!begin_reading(c, buffer.size())) co_return false;
  c.stream.expires_after(impl.limits.body_time);
  while (!sink.is_done()) {
    sink.get().body().data = scratch.data();
    sink.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(c.stream, buffer, sink, use_tuple);
    c.read_bytes.fetch_add(n);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      end_reading(c);
      co_return false;
    }
  }
  co_return end_reading(c);
}

asio::awaitable<void> serve_events(Connection& c, const Impl& impl, bool chunked) {
  const StreamWrite write =
      [&c, &impl, chunked](const std::vector<SharedText>& pieces) -> asio::awaitable<bool> {
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p->size();
    std::string chunk_head = fmt::format("{:x}\r\n", total);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size() + 2);
    if (chunked) buffers.push_back(asio::buffer(chunk_head));
    for (const auto& p : pieces)
      buffers.push_back(asio::buffer(*p));
    if (chunked) buffers.push_back(asio::buffer("\r\n", 2));
    co_return co_await write_waiting(c, impl, buffers);
  };
  co_await stream_events(impl.hub, write, impl.limits.keep_alive);
  if (chunked) co_await write_all(c, impl, "0\r\n\r\n");
}

// Waits for the first byte of the next request within the idle time; false when the
// client left, stayed silent, the server stops or the connection was closed to make room.
// While it waits the connection is idle: the accept loop may close it for a new one.
asio::awaitable<bool> await_request(Connection& c, Impl& impl, beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  c.stream.expires_after(impl.limits.idle_time);
  c.idle_since.store(impl.idle_count.fetch_add(1) + 1);
  Phase busy = Phase::busy;
  if (!c.phase.compare_exchange_strong(busy, Phase::idle)) co_return false;
  auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(4096), use_tuple);
  // Taken back before anything is read from the buffer: from here on nobody closes it.
  Phase idle = Phase::idle;
  if (!c.phase.compare_exchange_strong(idle, Phase::busy)) co_return false;
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Routes that may block on the sound server run on the blocking pool, the device list on
// its own lane.
asio::awaitable<Response> route_response(Impl& impl, const Plan& plan, const RequestHead& head,
                                         std::string_view body) {
  const ApiState& state = *impl.state;
  if (!route_blocks(plan.route)) co_return run_route(state, plan, head, body);
  // Named first: GCC 12 can destroy a temporary in a co_await expression twice.
  auto blocking = [&state, &plan, &head, body] { return run_route(state, plan, head, body); };
  if (plan.route != Route::devices) co_return co_await state.blocking->run(std::move(blocking));
  // Clients that poll the device list wait for each other on its lane, a few at most.
  struct LanePlace {
    std::atomic<std::size_t>& count;
    ~LanePlace() { count.fetch_sub(1); }
  } place{impl.device_requests};
  if (impl.device_requests.fetch_add(1) >= kDeviceLaneDepth) {
    Response busy = api_detail::text_refusal(503, "Too many device lists are waiting; try again");
    busy.cors = plan.cors;
    co_return busy;
  }
  co_return co_await impl.device_lane.run(std::move(blocking));
}

// The routes that read a body without a token.
bool is_open_body_route(Route route) {
  return route == Route::game_state;
}

// A place in one of the shares of the cap, given back when the connection's task ends
// or sooner. Passed to the newcomer when its holder is closed to make room.
class SharePlace {
 public:
  SharePlace(Impl& impl, Connection& c, Share share) : impl_(impl), c_(c), share_(share) {}
  SharePlace(const SharePlace&) = delete;
  SharePlace& operator=(const SharePlace&) = delete;
  ~SharePlace() { give_back(); }

  // A free place, or that of the slowest reader among the holders, which is closed;
  // false when the share is full and none of its holders is a slow reader.
  bool take();
  void give_back() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(impl_.mutex);
    bool& place = c_.places[index()];
    if (place) --impl_.taken[index()];
    place = false;
  }

 private:
  std::size_t index() const { return static_cast<std::size_t>(share_); }
  Impl& impl_;
  Connection& c_;
  Share share_;
  bool held_ = false;
};

Response busy_refusal(bool cors) {
  Response r =
      api_detail::text_refusal(503, "Too many game-state bodies are being read; try again");
  r.cors = cors;
  return r;
}

// A game-state body's deadline: a head's time and then what the head announced at the
// slowest rate allowed (a body of unknown length: the largest), at most the body time.
std::chrono::milliseconds open_body_time(const ServerLimits& limits,
                                         boost::optional<std::uint64_t> declared) {
  const std::uint64_t bytes = declared ? *declared : kMaxBodyBytes;
  const auto fits = limits.header_time + std::chrono::milliseconds(bytes * 1000 / kOpenBodyRate);
  return std::min(limits.body_time, fits);
}

Response bad_request() {
  Response r;
  r.status = 400;
  return r;
}

using HeadParser = http::request_parser<http::empty_body>;

// Reads the next request's head into `parser` (which reads no body with it: the route
// decides whether it reads one). False when the connection ends here: the client left or
// ran out of time (no answer), or sent a head the parser cannot read (one answer).
asio::awaitable<bool> read_head(Connection& c, Impl& impl, beast::flat_buffer& buffer,
                                HeadParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code read_ec = parse_buffered(buffer, parser, true);
  if (read_ec == http::error::need_more) {
    read_ec = co_await read_message(c, buffer, parser, true, impl.limits.header_time);
  }
  if (!read_ec) co_return true;
  const bool parse_error =
      read_ec.category() == http::make_error_code(http::error::bad_target).category() &&
      read_ec != http::error::end_of_stream && read_ec != http::error::partial_message;
  if (parse_error) {
    Response bad = bad_request();
    bad.status = read_ec == http::error::header_limit ? 431 : 400;
    if (co_await write_all(c, impl, serialize(bad, false, false, false))) {
      co_await linger_close(c, impl);
    }
  }
  co_return false;
}

// What the head says about the exchange as a whole.
struct Exchange {
  bool http10 = false;
  bool head_only = false;
  // Whether the connection may carry another request after this one.
  bool keep_alive = false;
  bool expects_continue = false;
  // A declared body larger than any route takes.
  bool over_limit = false;
};

Exchange exchange_of(const HeadParser& parser) {
  const auto& req = parser.get();
  const auto expect = header(req, http::field::expect);
  const auto declared = parser.content_length();
  Exchange x;
  x.http10 = req.version() < 11;
  x.head_only = req.method() == http::verb::head;
  x.keep_alive = req.keep_alive();
  x.expects_continue = expect && utf8::ascii_iequals(*expect, "100-continue");
  x.over_limit = declared && *declared > kMaxBodyBytes;
  return x;
}

// The answer of a request that is answered without reading its body: a refusal made from
// the head, or a route that takes none.
asio::awaitable<Response> answer_without_body(Connection& c, Impl& impl, beast::flat_buffer& buffer,
                                              HeadParser& parser, const Plan& plan, Exchange& x) {
  Response response;
  if (plan.answer) {
    response = *plan.answer;
  } else {
    const RequestHead now_head = head_of(parser.get());
    response = co_await route_response(impl, plan, now_head, {});
  }
  // A client that waits for our word before it sends its body, or one that announced
  // more than we take, does not get to send it on this connection; a body of a request
  // that reads none is read and dropped.
  if ((x.expects_continue && !parser.is_done()) || x.over_limit) {
    x.keep_alive = false;
  } else if (x.keep_alive && !response.stream && !co_await discard_body(c, impl, buffer, parser)) {
    x.keep_alive = false;
  }
  co_return response;
}

// Reads the body within the limits and answers it with the route; none when the
// connection ends without an answer (the body's time ran out, or the connection was
// closed to make room).
asio::awaitable<std::optional<Response>> answer_with_body(Connection& c, Impl& impl,
                                                          beast::flat_buffer& buffer,
                                                          HeadParser& parser, const Plan& plan,
                                                          Exchange& x) {
  if (x.over_limit) {
    x.keep_alive = false;
    co_return body_read_refusal(true, {});
  }
  if (parser.is_done()) {
    const RequestHead now_head = head_of(parser.get());
    co_return co_await route_response(impl, plan, now_head, {});
  }
  http::request_parser<http::string_body> body_parser(std::move(parser));
  body_parser.body_limit(kMaxBodyBytes);
  body_parser.eager(true);
  // A body that came with its head needs no place of the share.
  boost::system::error_code body_ec = parse_buffered(buffer, body_parser, false);
  SharePlace open_body(impl, c, Share::open_body);
  std::chrono::milliseconds body_time = impl.limits.body_time;
  if (body_ec == http::error::need_more && is_open_body_route(plan.route)) {
    if (!open_body.take()) {
      x.keep_alive = false;
      co_return busy_refusal(plan.cors);
    }
    const auto declared = body_parser.content_length();
    body_time = open_body_time(impl.limits, declared);
    c.body_left.store(declared ? *declared : kMaxBodyBytes);
    c.body_deadline.store(steady_now() +
                          std::chrono::duration_cast<SteadyClock::duration>(body_time).count());
  }
  if (body_ec == http::error::need_more) {
    if (x.expects_continue) co_await write_all(c, impl, "HTTP/1.1 100 Continue\r\n\r\n");
    body_ec = co_await read_message(c, buffer, body_parser, false, body_time);
  }
  open_body.give_back();
  if (body_ec) {
    if (is_timeout(body_ec) || body_ec == asio::error::operation_aborted) co_return std::nullopt;
    x.keep_alive = false;
    co_return body_read_refusal(body_ec == http::error::body_limit, body_ec.message());
  }
  const RequestHead now_head = head_of(body_parser.get().base());
  co_return co_await route_response(impl, plan, now_head, body_parser.get().body());
}

// The answer to the request whose head the parser holds; none when the connection ends
// without one. A fault while answering is a 500 that closes the connection.
asio::awaitable<std::optional<Response>> answer_request(Connection& c, Impl& impl,
                                                        beast::flat_buffer& buffer,
                                                        HeadParser& parser, Exchange& x) {
  try {
    const auto& req = parser.get();
    // Two Host headers leave it open which server was meant; neither is taken.
    Plan plan;
    if (req.count(http::field::host) > 1) {
      plan.answer = bad_request();
    } else {
      plan = plan_request(*impl.state, head_of(req), impl.port);
    }
    if (plan.answer || !plan.read_body) {
      co_return co_await answer_without_body(c, impl, buffer, parser, plan, x);
    }
    co_return co_await answer_with_body(c, impl, buffer, parser, plan, x);
  } catch (const std::exception&) {
  }
  Response failed;
  failed.status = 500;
  x.keep_alive = false;
  co_return failed;
}

// Writes the answer; an event stream then owns the connection until it ends. True when
// the connection carries on to the next request.
asio::awaitable<bool> write_answer(Connection& c, Impl& impl, const Response& response,
                                   const Exchange& x) {
  if (response.stream && !x.head_only) {
    SharePlace place(impl, c, Share::stream);
    if (!place.take()) {
      Response busy = api_detail::text_refusal(503, "Too many event streams are open; try again");
      busy.cors = response.cors;
      if (co_await write_all(c, impl, serialize(busy, false, x.http10, false))) {
        co_await linger_close(c, impl);
      }
      co_return false;
    }
    Phase busy = Phase::busy;
    if (!c.phase.compare_exchange_strong(busy, Phase::stream)) co_return false;
    const bool chunked = !x.http10;
    if (!co_await write_all(c, impl, serialize(response, chunked, x.http10, true))) co_return false;
    co_await serve_events(c, impl, chunked);
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return false;
  }
  if (!co_await write_all(c, impl, serialize(response, x.keep_alive, x.http10, x.head_only))) {
    co_return false;
  }
  // A request refused for want of room did not carry anything.
  if (response.status != 503) c.last_request.store(steady_now());
  if (!x.keep_alive) {
    co_await linger_close(c, impl);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve_requests(Connection& c, Impl& impl) {
  boost::system::error_code option_ec;
  c.stream.socket().set_option(tcp::no_delay(true), option_ec);
  c.stream.socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), option_ec);
  // Writes try the socket at once (write_all); a full send buffer reports would_block.
  c.stream.socket().non_blocking(true, option_ec);
  beast::flat_buffer buffer;
  for (;;) {
    if (!co_await await_request(c, impl, buffer)) co_return;
    HeadParser parser;
    if (!co_await read_head(c, impl, buffer, parser)) co_return;
    Exchange x = exchange_of(parser);
    const std::optional<Response> response = co_await answer_request(c, impl, buffer, parser, x);
    if (!response) co_return;
    if (!co_await write_answer(c, impl, *response, x)) co_return;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<Impl> impl) {
  struct Unregister {
    Impl& impl;
    std::shared_ptr<Connection> c;
    ~Unregister() {
      std::lock_guard lock(impl.mutex);
      impl.connections.erase(c);
    }
  } unregister{*impl, c};
  co_await serve_requests(*c, *impl);
}

// A strand over the runtime's own executor type where it is an io_context, so that each
// step of a connection copies a plain strand rather than one wrapping a second
// type-erased executor.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// The soft descriptor limit, raised to the hard limit first (the kernel allows that to
// any process).
std::size_t soft_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// How fast a connection is being read or its answer taken, when it is closable as a
// slow reader: in bytes a second since the read or the waiting write began; an answer
// that has not moved for the stall time ranks below every reader (the longer stalled,
// the lower), and an event stream whose client has closed its end below all. None when
// it is neither reading nor waiting for the client to take an answer; a busy runtime may
// be late to see a write move, so the kernel is asked whether the client really left
// part of it untaken.
std::optional<double> reader_rate(const Connection& c, Phase phase, const Impl& impl,
                                  SteadyClock::rep now) {
  if (phase == Phase::reading) return c.read_rate(now);
  // A stream whose client has left goes before anything.
  if (phase == Phase::stream && c.client_gone()) return -std::numeric_limits<double>::infinity();
  const auto moved = c.write_moved.load();
  if ((phase != Phase::busy && phase != Phase::stream) || moved == 0 || !c.unsent()) {
    return std::nullopt;
  }
  const auto stall = std::chrono::duration_cast<SteadyClock::duration>(impl.limits.stall_time);
  if (now - moved >= stall.count()) return -static_cast<double>(now - moved);
  const double seconds = std::max<double>(
      1e-3,
      std::chrono::duration<double>(SteadyClock::duration(now - c.write_since.load())).count());
  return static_cast<double>(c.write_bytes.load() + 1) / seconds;
}

// The connection to close to make room, other than `tried`: the one that has waited
// longest for a request (or to be closed), passing over those that carried a whole
// request in the last seconds; else the slowest reader; else the one of those passed
// over that went idle last (a client that asks again and again is the likeliest to be
// back at once; one that asks now and then keeps its connection). Never one whose answer
// is on its way.
std::shared_ptr<Connection> room_candidate(const Impl& impl, const Connection* tried) {
  const auto now = steady_now();
  const auto recent =
      std::chrono::duration_cast<SteadyClock::duration>(impl.limits.recent_request).count();
  std::shared_ptr<Connection> waiting;
  std::shared_ptr<Connection> lately_used;
  std::shared_ptr<Connection> slowest;
  double slowest_rate = 0;
  const auto longer = [](const std::shared_ptr<Connection>& best, const Connection& c) {
    return !best || c.idle_since.load() < best->idle_since.load();
  };
  for (const auto& c : impl.connections) {
    if (c.get() == tried) continue;
    const Phase phase = c->phase.load();
    if (phase == Phase::idle || phase == Phase::closing) {
      const auto last = c->last_request.load();
      if (phase == Phase::idle && last != 0 && now - last < recent) {
        if (!lately_used || c->idle_since.load() > lately_used->idle_since.load()) lately_used = c;
      } else if (longer(waiting, *c)) {
        waiting = c;
      }
    } else if (!waiting) {
      const std::optional<double> rate = reader_rate(*c, phase, impl, now);
      if (rate && (!slowest || *rate < slowest_rate)) {
        slowest = c;
        slowest_rate = *rate;
      }
    }
  }
  if (waiting) return waiting;
  return slowest ? slowest : lately_used;
}

// Closes a connection chosen to make room and takes it out of the registry, when it is
// still closable; its own task ends on its strand. Holds the registry's mutex.
bool evict(Impl& impl, const std::shared_ptr<Connection>& chosen) {
  Phase seen = chosen->phase.load();
  const bool closable = seen == Phase::idle || seen == Phase::closing || seen == Phase::reading ||
                        reader_rate(*chosen, seen, impl, steady_now()).has_value();
  if (!closable || !chosen->phase.compare_exchange_strong(seen, Phase::evicted)) return false;
  impl.connections.erase(chosen);
  auto ex = chosen->stream.get_executor();
  asio::post(ex, [chosen] { chosen->close(); });
  return true;
}

// At the cap: closes the connection room_candidate() picks. False when every connection
// is being answered and its answer moves. Holds the registry's mutex.
bool make_room(Impl& impl) {
  std::shared_ptr<Connection> chosen = room_candidate(impl, nullptr);
  // A pick that moved on meanwhile (it took up a request, or its read ended) is passed
  // over once; the next pick is the last try.
  for (int attempt = 0; chosen && attempt < 2; ++attempt) {
    if (evict(impl, chosen)) return true;
    chosen = room_candidate(impl, chosen.get());
  }
  return false;
}

bool SharePlace::take() {
  std::lock_guard lock(impl_.mutex);
  const std::size_t i = index();
  if (impl_.taken[i] < impl_.share_limit(share_)) {
    ++impl_.taken[i];
  } else {
    // The share is full: its slowest reader goes, and its place passes to this one. A
    // body's reader is the slower the longer it would overrun its deadline at its rate.
    const auto now = steady_now();
    std::shared_ptr<Connection> slowest;
    double slowest_rate = 0;
    for (const auto& other : impl_.connections) {
      if (other.get() == &c_ || !other->places[i]) continue;
      const Phase phase = other->phase.load();
      std::optional<double> rate = reader_rate(*other, phase, impl_, now);
      if (rate && share_ == Share::open_body && phase == Phase::reading) {
        rate = -other->body_overrun(now);
      }
      // A stream makes room only once its answer has stalled: a new stream must not cut
      // off one that reads.
      if (rate && share_ == Share::stream && *rate >= 0) rate.reset();
      if (rate && (!slowest || *rate < slowest_rate)) {
        slowest = other;
        slowest_rate = *rate;
      }
    }
    if (!slowest || !evict(impl_, slowest)) return false;
    slowest->places[i] = false;
  }
  c_.places[i] = true;
  held_ = true;
  return true;
}

}  // namespace

std::size_t connection_cap(std::size_t wanted, std::size_t fd_limit) {
  return std::max<std::size_t>(1, std::min(wanted, fd_limit / 4));
}

ApiServer::ApiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiServer::~ApiServer() = default;

std::expected<std::shared_ptr<ApiServer>, std::error_code> ApiServer::bind(
    const asio::any_io_executor& executor, ApiState state, std::uint16_t port,
    ServerLimits limits) {
  limits.max_connections = connection_cap(limits.max_connections, soft_descriptor_limit());
  auto impl = std::make_shared<Impl>(executor, std::move(state), limits);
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

std::size_t ApiServer::open_connections() const {
  return impl_->open();
}

std::size_t ApiServer::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->connections.begin(), impl_->connections.end(),
                    [](const auto& c) { return c->phase.load() == Phase::idle; }));
}

std::size_t ApiServer::event_clients() const {
  return impl_->hub->client_count();
}

std::size_t ApiServer::max_connections() const {
  return impl_->limits.max_connections;
}

void ApiServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->hub->stop();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mutex);
    open.assign(impl_->connections.begin(), impl_->connections.end());
  }
  for (auto& c : open) {
    auto ex = c->stream.get_executor();
    asio::post(ex, [c] { c->close(); });
  }
}

asio::awaitable<std::expected<void, std::error_code>> ApiServer::serve() {
  std::shared_ptr<Impl> impl = impl_;
  impl->hub->start(impl->executor);
  asio::steady_timer pause(impl->executor);
  for (;;) {
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(connection_strand(impl->executor), use_tuple);
    if (impl->stopped) co_return std::expected<void, std::error_code>{};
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
    auto c = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(impl->mutex);
      if (impl->connections.size() >= impl->limits.max_connections && !make_room(*impl)) {
        // Beyond the cap a connection is closed at once, before it holds anything.
        boost::system::error_code close_ec;
        c->stream.socket().close(close_ec);
        continue;
      }
      impl->connections.insert(c);
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, serve_connection(c, impl),
                   asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
  }
}

}  // namespace kestrelon
