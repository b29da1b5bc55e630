/*
 * Opens a WebSocket over a plain or TLS stream and hands it out as a sender and a receiver that
 * share one connection object. A connect parses the URL, creates a strand, builds the matching
 * implementation and runs the handshake on that strand. Later reads, writes and closes are each
 * spawned there as a coroutine that holds a reference to the connection, so its socket and idle
 * state are not touched by two steps at once. Timers and posted handlers hold weak references
 * instead, and so do not prolong the connection's life.
 */
#include "net/websocket.hpp"

#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/connect.hpp"

namespace kestrelon::net {

namespace websocket = beast::websocket;

// Hides the stream type, so that sender and receiver need not be templates over plain and TLS
// streams.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual asio::awaitable<NetResult<void>> write(bool text, std::string data) = 0;
  virtual asio::awaitable<NetResult<WsMessage>> read() = 0;
  virtual asio::awaitable<NetResult<void>> close() = 0;
  virtual void owe_answer(bool owed) = 0;
};

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One connection over the stream type Next. It must be owned by a shared_ptr, since each step
// takes shared_from_this and each delayed handler weak_from_this.
template <class Next>
class WsImpl final : public WsConnection, public std::enable_shared_from_this<WsImpl<Next>> {
 public:
  template <class... A>
  WsImpl(Strand strand, WsOptions options, std::shared_ptr<asio::ssl::context> tls, A&&... args)
      : strand_(strand),
        options_(std::move(options)),
        tls_(std::move(tls)),
        ws_(strand, std::forward<A>(args)...),
        idle_timer_(strand) {}

  ~WsImpl() override {
    boost::system::error_code ec;
    // Drops the socket without a close frame; an orderly end needs close() first. The error code
    // overload keeps the destructor from throwing.
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Runs on the strand.
  asio::awaitable<std::expected<void, WsConnectError>> handshake(Url url,
                                                                 std::vector<Header> headers) {
    Limits limits{std::nullopt, options_.client.idle};
    if (auto r = co_await open_stream(ws_.next_layer(), url, limits); !r) {
      co_return std::unexpected(WsConnectError{r.error(), std::nullopt, {}});
    }
    // The headers are copied into the decorator, which the stream keeps. They are set after the
    // default user agent, so a caller's own User-Agent header replaces it.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "kestrelon/0.1");
      for (const auto& h : headers)
        req.set(h.name, h.value);
    }));
    websocket::response_type res;
    limits.arm(ws_.next_layer());
    auto [ec] = co_await ws_.async_handshake(res, url.host_header(), url.target, kUse);
    if (ec) {
      WsConnectError err{describe("websocket handshake", ec, limits), std::nullopt, {}};
      // Only a server that answered but declined the upgrade gives a status and body; any other
      // failure leaves the status empty.
      if (ec == websocket::error::upgrade_declined) {
        err.status = static_cast<std::uint16_t>(res.result_int());
        err.body = res.body();
      }
      co_return std::unexpected(std::move(err));
    }
    // Beast's WebSocket stream runs timeouts of its own, so the lower layer's timer has to be off
    // before they are set.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options_.client.idle;
    // With idle_only_while_owed our own timer keeps the limit (rearm_idle below).
    t.idle_timeout =
        options_.idle_only_while_owed ? websocket::stream_base::none() : options_.client.idle;
    // With pings off, Beast does not probe a quiet peer: a silence as long as idle_timeout ends
    // the connection, if that limit is set.
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A message above 16 MiB (16777216 bytes) fails the read instead of growing the buffer
    // further.
    ws_.read_message_max(16 * 1024 * 1024);
    co_return std::expected<void, WsConnectError>{};
  }

  // Each step runs as its own coroutine on the strand.
  asio::awaitable<NetResult<void>> write(bool text, std::string data) override {
    co_return co_await on_strand(do_write(this->shared_from_this(), text, std::move(data)));
  }
  asio::awaitable<NetResult<WsMessage>> read() override {
    co_return co_await on_strand(do_read(this->shared_from_this()));
  }
  asio::awaitable<NetResult<void>> close() override {
    co_return co_await on_strand(do_close(this->shared_from_this()));
  }
  void owe_answer(bool owed) override {
    // Posting lets the caller return at once, and makes the change of owed_ on the strand, where
    // rearm_idle reads it together with reading_.
    asio::post(strand_, [weak = this->weak_from_this(), owed] {
      if (auto self = weak.lock()) {
        self->owed_ = owed;
        self->rearm_idle();
      }
    });
  }

  // Runs a step on the strand. The caller's terminal cancellation is forwarded here
  // rather than by co_spawn, whose own forwarding posts a handler to the strand that
  // points into the spawn's state and can run after that state is gone: it cancels the
  // socket's pending operations through a weak reference instead.
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> step) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    // The slot is connected only when the caller set up cancellation; otherwise there is nothing
    // to forward.
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this(), strand = strand_](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        // The signal may be emitted outside the strand, so the socket call is posted there.
        // Cancelling ends the pending operations with an error, and the step then finishes by
        // itself.
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
          }
        });
      });
    }
    // The empty slot bound here is what switches off co_spawn's own forwarding. The caller resumes
    // after the step has ended, even when it was cancelled.
    T result = co_await asio::co_spawn(
        strand_, std::move(step),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // Removes the handler, so that a later cancellation does not hit operations of another step.
    if (slot.is_connected()) slot.clear();
    co_return result;
  }

  // Static, with self as a parameter: the reference lives in the coroutine's frame and keeps the
  // connection alive until the step ends. The other do_ functions work the same way.
  static asio::awaitable<std::expected<void, WsConnectError>> do_handshake(
      std::shared_ptr<WsImpl> self, Url url, std::vector<Header> headers) {
    co_return co_await self->handshake(std::move(url), std::move(headers));
  }

 private:
  static asio::awaitable<NetResult<void>> do_write(std::shared_ptr<WsImpl> self, bool text,
                                                   std::string data) {
    // The stream remembers this mode between messages, so it is set before each write.
    self->ws_.text(text);
    // The buffer only points at data, which is a by-value parameter and so lives in the frame for
    // the whole write.
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(data), kUse);
    (void)n;
    if (ec) co_return std::unexpected(self->describe_ws("send", ec));
    co_return NetResult<void>{};
  }

  static asio::awaitable<NetResult<WsMessage>> do_read(std::shared_ptr<WsImpl> self) {
    beast::flat_buffer buffer;
    self->reading_ = true;
    // Cleared before the timer is armed, so that an expiry from an earlier read does not fail this
    // one.
    self->idle_expired_ = false;
    self->rearm_idle();
    auto [ec, n] = co_await self->ws_.async_read(buffer, kUse);
    (void)n;
    self->reading_ = false;
    // With reading_ now false, this call just stops the clock.
    self->rearm_idle();
    // Tested ahead of ec, because our timer ends a read by cancelling the socket, which would
    // otherwise be reported as a plain cancelled operation.
    if (self->idle_expired_)
      co_return std::unexpected(std::string("receive: no frame from the peer in time"));
    // The end of the connection is a message, not an error. The last field is false after a proper
    // close frame and true when the stream simply ended.
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      co_return WsMessage{WsMessage::Kind::Closed, {}, ec != websocket::error::closed};
    }
    if (ec) co_return std::unexpected(self->describe_ws("receive", ec));
    WsMessage m;
    m.kind = self->ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  static void shut_after(std::weak_ptr<WsImpl> weak, boost::system::error_code ec) {
    // Cancelling the timer also runs this handler, with an error set; then the close finished
    // first and the socket is left alone.
    if (ec) return;
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(s->ws_).socket().close(ignored);
    }
  }

  static asio::awaitable<NetResult<void>> do_close(std::shared_ptr<WsImpl> self) {
    if (!self->ws_.is_open()) co_return std::unexpected(std::string("connection closed"));
    // A peer that never answers the close frame must not hold the caller: after
    // close_wait the socket is shut, which ends the close and any pending read.
    asio::steady_timer timer(self->strand_, self->options_.close_wait);
    // The weak reference matters because the handler can still be queued when the close has
    // returned and the connection is released.
    timer.async_wait(std::bind_front(&WsImpl::shut_after, std::weak_ptr<WsImpl>(self)));
    auto [ec] = co_await self->ws_.async_close(websocket::close_reason{}, kUse);
    timer.cancel();
    if (ec) co_return std::unexpected(self->describe_ws("close", ec));
    co_return NetResult<void>{};
  }

  // On the strand. With idle_only_while_owed: a read that waits while an answer is owed
  // ends after the idle limit (from the later of the read's start and the debt's);
  // anything else stops the clock.
  void rearm_idle() {
    // Cancelling cannot recall a handler that is already queued with success. The count tells it
    // apart: armed as 3, it finds 4 after another call here and returns without effect.
    ++idle_generation_;
    idle_timer_.cancel();
    // All three must hold for the clock to run. Each call starts the full limit afresh: with a
    // limit of 30 s, a read begun at 0 s and a debt made at 10 s, the read ends at 40 s.
    if (!options_.idle_only_while_owed || !reading_ || !owed_) return;
    idle_timer_.expires_after(options_.client.idle);
    idle_timer_.async_wait([weak = this->weak_from_this(),
                            generation = idle_generation_](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->idle_generation_ != generation) return;
      // Set before the cancel, so that do_read finds it when the read resumes.
      self->idle_expired_ = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
    });
  }

  std::string describe_ws(const char* step, const boost::system::error_code& ec) const {
    // Beast's own timeout gets the same wording as our idle timer, so callers see one text for
    // both.
    if (ec == beast::error::timeout) {
      return std::string(step) + ": no frame from the peer in time";
    }
    return std::string(step) + ": " + ec.message();
  }

  Strand strand_;
  WsOptions options_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  // Declared after tls_, and therefore destroyed before it.
  websocket::stream<Next> ws_;
  // The owed-answer idle limit; all on the strand.
  asio::steady_timer idle_timer_;
  std::uint64_t idle_generation_ = 0;
  bool owed_ = false;
  bool reading_ = false;
  bool idle_expired_ = false;
};

template <class Impl>
asio::awaitable<std::expected<WsPair, WsConnectError>> finish_connect(std::shared_ptr<Impl> impl,
                                                                      Strand strand, Url url,
                                                                      std::vector<Header> headers) {
  // The caller runs on its own executor, so the handshake is spawned onto the strand. On failure
  // the last reference goes with this coroutine and its caller, and the socket closes.
  auto r = co_await asio::co_spawn(
      strand, Impl::do_handshake(impl, std::move(url), std::move(headers)), asio::use_awaitable);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::shared_ptr<WsConnection> conn = impl;
  co_return WsPair{WsSender(conn), WsReceiver(conn)};
}

}  // namespace

// A plain function, not a coroutine: it passes on the awaitable, and nothing is sent until that is
// awaited. The other forwarding calls below that return an awaitable do the same.
asio::awaitable<NetResult<void>> WsSender::send_text(std::string text) {
  return conn_->write(true, std::move(text));
}
asio::awaitable<NetResult<void>> WsSender::send_binary(std::string bytes) {
  return conn_->write(false, std::move(bytes));
}
asio::awaitable<NetResult<void>> WsSender::close() {
  return conn_->close();
}
asio::awaitable<NetResult<WsMessage>> WsReceiver::read() {
  return conn_->read();
}
// The debt is made on the sending side and cleared on the receiving side. It is a flag, not a
// count, so one answer_complete clears several calls of this.
void WsSender::owe_answer() {
  conn_->owe_answer(true);
}
void WsReceiver::answer_complete() {
  conn_->owe_answer(false);
}

asio::awaitable<std::expected<WsPair, WsConnectError>> ws_connect(std::string url_text,
                                                                  std::vector<Header> headers,
                                                                  WsOptions options) {
  try {
    auto url = parse_url(url_text);
    if (!url) co_return std::unexpected(WsConnectError{url.error(), std::nullopt, {}});
    // parse_url accepts http and https too, so those are refused here.
    if (!url->websocket()) {
      co_return std::unexpected(WsConnectError{"not a websocket URL", std::nullopt, {}});
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (url->secure()) {
      // Reads the extra certificates before options is moved into the connection below.
      auto tls = make_client_tls(options.client.extra_ca_pem);
      if (!tls) co_return std::unexpected(WsConnectError{tls.error(), std::nullopt, {}});
      auto ctx = *tls;
      // The context is passed twice: the shared pointer keeps it alive, and the reference builds
      // the TLS stream.
      auto impl = std::make_shared<WsImpl<TlsStream>>(strand, std::move(options), ctx, *ctx);
      co_return co_await finish_connect(impl, strand, std::move(*url), std::move(headers));
    }
    auto impl = std::make_shared<WsImpl<PlainStream>>(strand, std::move(options), nullptr);
    co_return co_await finish_connect(impl, strand, std::move(*url), std::move(headers));
  } catch (const std::exception& e) {
    // Turns exceptions thrown during setup into the same error type, with no status, so callers
    // have one way to handle failure.
    co_return std::unexpected(WsConnectError{e.what(), std::nullopt, {}});
  }
}

asio::awaitable<std::expected<WsPair, WsConnectError>> ws_connect(std::string url,
                                                                  std::vector<Header> headers) {
  return ws_connect(std::move(url), std::move(headers), WsOptions{});
}

}  // namespace kestrelon::net
