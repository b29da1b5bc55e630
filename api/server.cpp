#include "api/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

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
#include <boost/asio/this_coro.hpp>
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
#include "core/clock.hpp"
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
// What the kernel may hold for one client in each direction (it doubles what is set, for
// its own bookkeeping). Left to itself it grows each connection's buffers to megabytes,
// and a thousand clients that pipeline requests and never read the answers then put the
// whole computer's TCP memory under pressure, which slows every other connection. Our
// answers and the bodies we take are small, a larger one simply takes a few more trips,
// and a write or a read that waits costs nothing. Set on the listener, so that every
// connection has them from its first byte (the receive window is fixed at the handshake).
constexpr int kSendBuffer = 16 * 1024;
constexpr int kReceiveBuffer = 16 * 1024;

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

// The connections that may be closed to make room, each kind in the order it came.
// Only connections whose requests have shown nothing (no API token in a head, no game
// token in a game-state body that authenticated) are ever in one: a connection that has
// shown a token is never closed to make room.
enum class Queue : std::size_t {
  // At the cap: first those without a request under way (waiting for one, reading its
  // head, or closing), then those with one (its body, the route, the answer), so that a
  // body that follows its head a moment later never goes before a head sent quickly.
  waiting,
  answering,
  // The event streams' share, by how long each has had its place: in its first moments
  // (not closed for another: it has yet to take its replay), then open to making room,
  // then kept (an overlay stays for the whole broadcast, and a crowd that opens again
  // whatever is closed must not be able to cycle the share onto it).
  new_stream,
  stream,
  kept_stream,
  small_body,  // the share of game-state bodies of a game's size
  large_body,  // the share of larger game-state bodies, and those of unknown size
};
constexpr std::size_t kQueues = 7;

struct Connection;

// A connection's place in one queue; guarded by the registry's mutex.
struct QueueHook {
  Connection* prev = nullptr;
  Connection* next = nullptr;
  bool linked = false;
};

// One open connection: its stream, and the signal that stops whatever it waits for.
// Both are touched only on the connection's own strand. Whether it was closed to make
// room and its places in the queues are guarded by the registry's mutex. Whether it has
// shown a token is set only on its own strand, with the mutex held as it leaves the
// queues, and read there without it: a connection that has shown the token takes no
// lock for the requests that follow.
struct Connection : std::enable_shared_from_this<Connection> {
  beast::tcp_stream stream;
  asio::cancellation_signal cancel;
  // Waiting for the first byte of a request (for idle_connections()).
  std::atomic<bool> waiting{false};
  bool shown = false;
  bool evicted = false;
  // When it took its place among the event streams.
  MonoTime stream_since{};
  std::array<QueueHook, kQueues> hooks{};
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  void close() {
    cancel.emit(asio::cancellation_type::terminal);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

// Connections in the order they joined, through the hooks they carry: adding, taking
// out and finding the first are O(1), so that making room never walks the registry.
class ArrivalQueue {
 public:
  explicit ArrivalQueue(Queue which) : which_(static_cast<std::size_t>(which)) {}
  void push_back(Connection& c) {
    QueueHook& h = c.hooks[which_];
    if (h.linked) return;
    h = QueueHook{tail_, nullptr, true};
    if (tail_) {
      tail_->hooks[which_].next = &c;
    } else {
      head_ = &c;
    }
    tail_ = &c;
    ++size_;
  }
  void remove(Connection& c) {
    QueueHook& h = c.hooks[which_];
    if (!h.linked) return;
    (h.prev ? h.prev->hooks[which_].next : head_) = h.next;
    (h.next ? h.next->hooks[which_].prev : tail_) = h.prev;
    h = QueueHook{};
    --size_;
  }
  Connection* front() const { return head_; }
  Connection* back() const { return tail_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t which_;
  Connection* head_ = nullptr;
  Connection* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// The game-state routes take bodies from anyone on the computer. A game's post is a few
// KB: bodies up to this size may be read by an eighth of the cap at a time (a bounded
// number of bytes in all); a larger body, or one of unknown size, by a few at a time.
constexpr std::uint64_t kSmallBodyBytes = 64 * 1024;
constexpr std::size_t kSmallBodyShare = 8;
constexpr std::size_t kLargeBodies = 4;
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
  // Where the accept loop runs (its owner's strand), once it runs; guarded by the mutex.
  // The acceptor is closed there: a cancellation its owner sends runs there too, and the
  // two must not meet on different threads.
  std::optional<asio::any_io_executor> accept_executor;
  std::unordered_set<std::shared_ptr<Connection>> connections;
  // Guarded by the mutex, as are the connections' hooks.
  std::array<ArrivalQueue, kQueues> queues{
      ArrivalQueue(Queue::waiting),     ArrivalQueue(Queue::answering),
      ArrivalQueue(Queue::new_stream),  ArrivalQueue(Queue::stream),
      ArrivalQueue(Queue::kept_stream), ArrivalQueue(Queue::small_body),
      ArrivalQueue(Queue::large_body)};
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

  ArrivalQueue& queue(Queue q) { return queues[static_cast<std::size_t>(q)]; }

  MonoTime now() const {
    return limits.clock ? limits.clock->now() : std::chrono::steady_clock::now();
  }

  // The places of a share; the open queue has none of its own (the cap bounds it).
  std::size_t share_limit(Queue q) const {
    if (q == Queue::large_body) return kLargeBodies;
    const std::size_t part = q == Queue::stream ? kStreamShare : kSmallBodyShare;
    return std::max<std::size_t>(1, limits.max_connections / part);
  }

  static std::shared_ptr<const ApiState> with_pool(ApiState s) {
    if (!s.blocking) s.blocking = std::make_shared<BlockingPool>(2);
    return std::make_shared<const ApiState>(std::move(s));
  }
};

namespace {

using Impl = ApiServer::Impl;

// Takes a connection out of every queue. Holds the registry's mutex.
void unqueue(Impl& impl, Connection& c) {
  for (auto& q : impl.queues)
    q.remove(c);
}

// Closes a connection to make room and takes it out of the registry; its own task ends on
// its strand. Holds the registry's mutex.
void evict(Impl& impl, Connection& c) {
  c.evicted = true;
  unqueue(impl, c);
  std::shared_ptr<Connection> owned = c.shared_from_this();
  impl.connections.erase(owned);
  auto ex = owned->stream.get_executor();
  asio::post(ex, [owned] { owned->close(); });
}

// Closes the connection that came first of a queue. False when the queue is empty. Holds
// the registry's mutex.
bool evict_first(Impl& impl, Queue q) {
  Connection* first = impl.queue(q).front();
  if (!first) return false;
  evict(impl, *first);
  return true;
}

// Moves the streams whose first moments have passed on to those that may make room, and
// those that have had their place long enough on to those that are kept. Each queue is in
// the order the streams took their places, so only the front of each is looked at. Holds
// the registry's mutex.
void age_streams(Impl& impl, MonoTime now) {
  ArrivalQueue& fresh = impl.queue(Queue::new_stream);
  ArrivalQueue& open = impl.queue(Queue::stream);
  ArrivalQueue& kept = impl.queue(Queue::kept_stream);
  for (Connection* c = fresh.front(); c && now - c->stream_since >= impl.limits.stream_grace;
       c = fresh.front()) {
    fresh.remove(*c);
    open.push_back(*c);
  }
  for (Connection* c = open.front(); c && now - c->stream_since >= impl.limits.stream_tenure;
       c = open.front()) {
    open.remove(*c);
    kept.push_back(*c);
  }
}

// A place among the event streams: a free one, or that of the youngest stream past its
// first moments and not yet kept, which is closed. False when there is none such: the
// new stream is closed without an answer, and a browser's event source tries again by
// itself. A stream makes room only among streams, never for a new connection at the cap.
// Holds the registry's mutex.
bool take_stream_place(Impl& impl, Connection& c) {
  impl.queue(Queue::waiting).remove(c);
  impl.queue(Queue::answering).remove(c);
  const MonoTime now = impl.now();
  const std::size_t held = impl.queue(Queue::new_stream).size() + impl.queue(Queue::stream).size() +
                           impl.queue(Queue::kept_stream).size();
  if (held >= impl.share_limit(Queue::stream)) {
    age_streams(impl, now);
    Connection* youngest = impl.queue(Queue::stream).back();
    if (!youngest) return false;
    evict(impl, *youngest);
  }
  c.stream_since = now;
  impl.queue(Queue::new_stream).push_back(c);
  return true;
}

// The connection's request has shown a token: from here on it is never closed to make
// room.
void mark_shown(Impl& impl, Connection& c) {
  if (c.shown) return;
  std::lock_guard lock(impl.mutex);
  if (c.evicted) return;
  c.shown = true;
  unqueue(impl, c);
}

// A place in a share of the cap: a free one, or that of the holder that came first, which
// is closed (a body is never turned away, and one that has just begun cannot lose its
// place to those that came after it); the event streams choose by age (above). A
// connection that has shown a token needs none. False when the connection was itself
// closed to make room meanwhile, or is a stream that finds no place.
bool take_place(Impl& impl, Connection& c, Queue q) {
  std::lock_guard lock(impl.mutex);
  if (c.evicted) return false;
  if (c.shown) return true;
  if (q == Queue::stream) return take_stream_place(impl, c);
  ArrivalQueue& share = impl.queue(q);
  if (share.size() >= impl.share_limit(q)) evict_first(impl, q);
  share.push_back(c);
  return true;
}

// Whether the connection has a request under way, for the order in which it makes room.
void set_under_way(Impl& impl, Connection& c, bool under_way) {
  if (c.shown) return;
  std::lock_guard lock(impl.mutex);
  if (c.evicted) return;
  impl.queue(under_way ? Queue::waiting : Queue::answering).remove(c);
  impl.queue(under_way ? Queue::answering : Queue::waiting).push_back(c);
}

void give_back_place(Impl& impl, Connection& c, Queue q) {
  std::lock_guard lock(impl.mutex);
  if (q == Queue::stream) {
    impl.queue(Queue::new_stream).remove(c);
    impl.queue(Queue::kept_stream).remove(c);
  }
  impl.queue(q).remove(c);
}

// Writes the buffers within the write time; false when the client is gone or too slow.
template <class Buffers>
asio::awaitable<bool> write_waiting(Connection& c, const Impl& impl, const Buffers& buffers) {
  c.stream.expires_after(impl.limits.write_time);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, use_tuple);
  (void)n;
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

// Reads from the socket until the parser has the head (or the whole message) or fails,
// within `limit`. A connection closed to make room meanwhile gives operation_aborted.
template <class Parser>
asio::awaitable<boost::system::error_code> read_message(Connection& c, beast::flat_buffer& buffer,
                                                        Parser& parser, bool header_only,
                                                        std::chrono::milliseconds limit) {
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
    ec = parse_buffered(buffer, parser, header_only);
  }
  co_return ec;
}

// Ends a connection whose client may still be sending: stop our side, read and drop
// what arrives for a short while, then close. Nothing read is kept; at the cap the
// connection may be closed sooner to make room.
asio::awaitable<void> linger_close(Connection& c, Impl& impl) {
  set_under_way(impl, c, false);
  boost::system::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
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
  c.stream.expires_after(impl.limits.body_time);
  while (!sink.is_done()) {
    sink.get().body().data = scratch.data();
    sink.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(c.stream, buffer, sink, use_tuple);
    (void)n;
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return false;
  }
  co_return true;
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
asio::awaitable<bool> await_request(Connection& c, Impl& impl, beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  c.stream.expires_after(impl.limits.idle_time);
  c.waiting.store(true);
  auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(4096), use_tuple);
  c.waiting.store(false);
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

// A place in a share of the cap, given back when the request ends or sooner.
class SharePlace {
 public:
  SharePlace(Impl& impl, Connection& c) : impl_(impl), c_(c) {}
  SharePlace(const SharePlace&) = delete;
  SharePlace& operator=(const SharePlace&) = delete;
  ~SharePlace() { give_back(); }

  bool take(Queue q) {
    queue_ = q;
    held_ = take_place(impl_, c_, q);
    return held_;
  }
  void give_back() {
    if (!held_) return;
    held_ = false;
    give_back_place(impl_, c_, queue_);
  }

 private:
  Impl& impl_;
  Connection& c_;
  Queue queue_ = Queue::stream;
  bool held_ = false;
};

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

// A request's transfer codings, as HTTP/1.1 frames a body: when there are any, chunked
// comes last and once (else where the body ends cannot be told: 400), and any other
// coding is one this server does not decode (501). None for a request it can read;
// either refusal closes the connection and the request changes nothing.
std::optional<Response> transfer_coding_refusal(const HeadParser& parser) {
  const auto& req = parser.get();
  auto [first, last] = req.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      const std::string_view coding = utf8::trim_ascii(list.substr(0, comma), " \t");
      if (!coding.empty()) codings.push_back(coding);
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  const auto is_chunked = [](std::string_view c) { return utf8::ascii_iequals(c, "chunked"); };
  const auto chunked = std::count_if(codings.begin(), codings.end(), is_chunked);
  Response refusal;
  if (codings.empty() || chunked != 1 || !is_chunked(codings.back()) || !parser.chunked()) {
    refusal = api_detail::text_refusal(
        400,
        "Failed to buffer the request body: chunked must be the last transfer coding, and "
        "given once");
  } else if (codings.size() > 1) {
    const std::string_view other = codings.front();
    refusal = api_detail::text_refusal(
        501, fmt::format("Failed to buffer the request body: the transfer coding `{}` is not "
                         "supported; send the body without it (chunked or with a Content-Length)",
                         other));
  } else {
    return std::nullopt;
  }
  refusal.cors = true;
  return refusal;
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
  SharePlace open_body(impl, c);
  std::chrono::milliseconds body_time = impl.limits.body_time;
  if (body_ec == http::error::need_more && is_open_body_route(plan.route)) {
    const auto declared = body_parser.content_length();
    if (!open_body.take(declared && *declared <= kSmallBodyBytes ? Queue::small_body
                                                                 : Queue::large_body)) {
      co_return std::nullopt;
    }
    body_time = open_body_time(impl.limits, declared);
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
  Response response = co_await route_response(impl, plan, now_head, body_parser.get().body());
  // A game-state body that carried the token shows it as a head would.
  if (impl.state->token && is_open_body_route(plan.route) && response.status == 200) {
    mark_shown(impl, c);
  }
  co_return response;
}

// What to do with the request whose head the parser holds: an answer made from the head
// alone, or the route to run. A head that shows the token marks its connection for good.
// Not a coroutine, so that what it holds stays out of answer_request's frame: the
// runtime keeps a thread's small frames for the next request, larger ones are allocated
// each time.
Plan plan_of(Connection& c, Impl& impl, const HeadParser& parser, Exchange& x) {
  Plan plan;
  if (auto refusal = transfer_coding_refusal(parser)) {
    x.keep_alive = false;
    plan.answer = std::move(refusal);
    return plan;
  }
  const auto& req = parser.get();
  // Two Host headers leave it open which server was meant; neither is taken.
  if (req.count(http::field::host) > 1) {
    plan.answer = bad_request();
    return plan;
  }
  const RequestHead head = head_of(req);
  plan = plan_request(*impl.state, head, impl.port);
  if (impl.state->token && !c.shown && token_matches(*impl.state, head)) mark_shown(impl, c);
  return plan;
}

// The answer to the request whose head the parser holds; none when the connection ends
// without one. A fault while answering is a 500 that closes the connection.
asio::awaitable<std::optional<Response>> answer_request(Connection& c, Impl& impl,
                                                        beast::flat_buffer& buffer,
                                                        HeadParser& parser, Exchange& x) {
  try {
    const Plan plan = plan_of(c, impl, parser, x);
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
    // A browser's event source tries again by itself when its stream breaks, never after
    // an answer other than 200: a stream is never refused with a status.
    SharePlace place(impl, c);
    if (!place.take(Queue::stream)) co_return false;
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
  if (!x.keep_alive) {
    co_await linger_close(c, impl);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve_requests(Connection& c, Impl& impl) {
  boost::system::error_code option_ec;
  c.stream.socket().set_option(tcp::no_delay(true), option_ec);
  // Writes try the socket at once (write_all); a full send buffer reports would_block.
  c.stream.socket().non_blocking(true, option_ec);
  beast::flat_buffer buffer;
  for (;;) {
    if (!co_await await_request(c, impl, buffer)) co_return;
    HeadParser parser;
    if (!co_await read_head(c, impl, buffer, parser)) co_return;
    set_under_way(impl, c, true);
    Exchange x = exchange_of(parser);
    const std::optional<Response> response = co_await answer_request(c, impl, buffer, parser, x);
    if (!response) co_return;
    if (!co_await write_answer(c, impl, *response, x)) co_return;
    set_under_way(impl, c, false);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<Impl> impl) {
  struct Unregister {
    Impl& impl;
    std::shared_ptr<Connection> c;
    ~Unregister() {
      std::lock_guard lock(impl.mutex);
      unqueue(impl, *c);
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
  if (!ec) impl->acceptor.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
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
  return static_cast<std::size_t>(std::count_if(impl_->connections.begin(),
                                                impl_->connections.end(),
                                                [](const auto& c) { return c->waiting.load(); }));
}

std::size_t ApiServer::event_clients() const {
  return impl_->hub->client_count();
}

std::size_t ApiServer::max_connections() const {
  return impl_->limits.max_connections;
}

void ApiServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::any_io_executor accept_ex = impl_->acceptor.get_executor();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->accept_executor) accept_ex = *impl_->accept_executor;
  }
  asio::post(accept_ex, [impl = impl_] {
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
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(impl->mutex);
    impl->accept_executor = here;
  }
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
      // At the cap the connection that came first of those that have shown nothing makes
      // room; with none, the new one is closed at once, before it holds anything (a
      // browser's event source tries again by itself).
      if (impl->connections.size() >= impl->limits.max_connections &&
          !evict_first(*impl, Queue::waiting) && !evict_first(*impl, Queue::answering)) {
        boost::system::error_code close_ec;
        c->stream.socket().close(close_ec);
        continue;
      }
      impl->connections.insert(c);
      impl->queue(Queue::waiting).push_back(*c);
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, serve_connection(c, impl),
                   asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
  }
}

}  // namespace kestrelon
