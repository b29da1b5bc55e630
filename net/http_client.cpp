/*
 * Sends one HTTP/1.1 request per connection and returns the reply as soon as its header is in,
 * leaving the body to be pulled in pieces; it also builds multipart form bodies. HttpClient::send
 * checks the request, chooses a plain or TLS stream and lets ResponseImpl connect, write and read
 * the header. The response then owns the connection, and the caller reads on through read_some or
 * read_all. The same time limits cover the exchange and the body, and failures come back as text
 * in the result.
 */
#include "net/http_client.hpp"

#include <array>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/connect.hpp"

namespace kestrelon::net {

namespace http = beast::http;

// Shared between the client and its running requests, so that a request can outlive the client
// that started it.
struct HttpClient::Impl {
  ClientOptions options;
  // Built on first use: an unusable trust store then fails the request, not the
  // construction of the provider.
  NetResult<std::shared_ptr<asio::ssl::context>> tls() {
    std::lock_guard lock(mutex);
    // A failed build is tried again on the next request, while a good context is kept and shared.
    // The lock is held during the build, so requests arriving together do not build it twice.
    if (!tls_ || !*tls_) tls_ = make_client_tls(options.extra_ca_pem);
    return *tls_;
  }
  std::mutex mutex;
  std::optional<NetResult<std::shared_ptr<asio::ssl::context>>> tls_;
};

namespace {

template <class Stream>
class ResponseImpl final : public Response {
 public:
  // The extra arguments construct the stream: the executor alone for plain TCP, the executor and
  // the context for TLS.
  template <class... A>
  ResponseImpl(Limits limits, std::shared_ptr<asio::ssl::context> tls, A&&... args)
      : tls_(std::move(tls)), stream_(std::forward<A>(args)...), limits_(limits) {
    // Beast's default body limit would otherwise end a long reply with an error.
    parser_.body_limit(boost::none);
    // The parser reads at most what the buffer has room for, and it never grows while
    // the body passes through: without room a long body arrives 512 bytes a read.
    buffer_.reserve(kReadSize);
  }
  // Closes the socket without a TLS shutdown and ignores errors, so dropping a half-read response
  // simply abandons the rest of its body.
  ~ResponseImpl() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  std::uint16_t status() const override {
    return static_cast<std::uint16_t>(parser_.get().result_int());
  }
  std::string header(std::string_view name) const override {
    // Field names match without regard to case, and the first of several equal names wins. A
    // missing header and an empty one look the same to the caller.
    auto it = parser_.get().find(beast::string_view(name.data(), name.size()));
    if (it == parser_.get().end()) return {};
    return std::string(it->value());
  }

  // Stops after the header; body bytes that arrived with it stay in buffer_ for read_some. The
  // limit is armed anew before each step, because the time already set would otherwise run on from
  // the step before.
  asio::awaitable<NetResult<void>> exchange(const Url& url, http::request<http::string_body>& req) {
    if (auto r = co_await open_stream(stream_, url, limits_); !r) co_return r;
    limits_.arm(stream_);
    auto [wec, wn] = co_await http::async_write(stream_, req, kUse);
    (void)wn;
    if (wec) co_return std::unexpected(describe("send", wec, limits_));
    limits_.arm(stream_);
    auto [rec, rn] = co_await http::async_read_header(stream_, buffer_, parser_, kUse);
    (void)rn;
    if (rec) co_return std::unexpected(describe("read reply", rec, limits_));
    co_return NetResult<void>{};
  }

  // Gives the next piece of the body, or an empty optional at its end. A piece is never an empty
  // string.
  asio::awaitable<NetResult<std::optional<std::string>>> read_some() override {
    while (!done_) {
      if (parser_.is_done()) {
        done_ = true;
        break;
      }
      // The parser moves this pointer and size forward as it fills the chunk, so both are reset
      // before every read.
      parser_.get().body().data = chunk_.data();
      parser_.get().body().size = chunk_.size();
      limits_.arm(stream_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kUse);
      (void)n;
      // Only says that the chunk is full, which is normal here: the piece is handed out and the
      // next call offers the space again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // Keeps later calls from reading on a broken stream; they report the end, so the caller
        // has to act on this first error.
        done_ = true;
        co_return std::unexpected(describe("read body", ec, limits_));
      }
      // size now holds the space left over: with 65000 of 65536 bytes still free, 536 were read. A
      // read that brought only framing gives 0 and goes round again.
      std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
    co_return std::optional<std::string>();
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  Stream stream_;
  Limits limits_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  static constexpr std::size_t kReadSize = 65536;
  std::array<char, kReadSize> chunk_{};
  bool done_ = false;
};

}  // namespace

asio::awaitable<NetResult<std::string>> Response::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    // Pieces already collected are dropped, so the caller gets the whole body or an error.
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    all += **piece;
  }
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const {
  return impl_->options;
}

asio::awaitable<NetResult<std::unique_ptr<Response>>> HttpClient::send(Request request) const {
  // Keeps the options and TLS context alive across the waits below. The coroutine starts only when
  // awaited, so the client itself must live until then.
  auto impl = impl_;
  Limits limits{std::nullopt, impl->options.idle};
  // Counted from before the connect and carried into the response, so it also limits how long the
  // caller may take to read the body.
  if (impl->options.timeout) limits.deadline = Clock::now() + *impl->options.timeout;
  try {
    auto url = parse_url(request.url);
    if (!url) co_return std::unexpected(url.error());
    if (url->websocket()) co_return std::unexpected(std::string("not an http URL"));
    // Peer checks are skipped only when the option is on and the host is a loopback one.
    if (impl->options.trust_loopback && is_loopback_host(url->host)) limits.verify_peer = false;
    for (const auto& h : request.headers) {
      if (!valid_header_value(h.value)) {
        co_return std::unexpected(fmt::format("invalid value for header `{}`", h.name));
      }
    }
    auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) co_return std::unexpected("unknown method " + request.method);
    http::request<http::string_body> req{verb, url->target, 11};
    req.set(http::field::host, url->host_header());
    req.set(http::field::user_agent, "kestrelon/0.1");
    // set replaces a field of the same name, so the caller can override Host and User-Agent, and
    // the last of two equal names is kept.
    for (const auto& h : request.headers)
      req.set(h.name, h.value);
    req.body() = std::move(request.body);
    // These methods announce a Content-Length even for an empty body; a GET without a body sends
    // none. The body has to be in place first, as its size is taken here.
    if (!req.body().empty() || verb == http::verb::post || verb == http::verb::put ||
        verb == http::verb::patch) {
      req.prepare_payload();
    }
    auto executor = co_await asio::this_coro::executor;
    if (url->secure()) {
      auto tls = impl->tls();
      if (!tls) co_return std::unexpected(tls.error());
      auto ctx = *tls;
      auto r = std::make_unique<ResponseImpl<TlsStream>>(limits, ctx, executor, *ctx);
      if (auto ok = co_await r->exchange(*url, req); !ok) co_return std::unexpected(ok.error());
      co_return std::unique_ptr<Response>(std::move(r));
    }
    auto r = std::make_unique<ResponseImpl<PlainStream>>(limits, nullptr, executor);
    if (auto ok = co_await r->exchange(*url, req); !ok) co_return std::unexpected(ok.error());
    co_return std::unique_ptr<Response>(std::move(r));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

Multipart::Multipart() {
  std::random_device rd;
  // Three 32-bit random numbers as 24 hex digits. The parts are not searched for the boundary, so
  // its randomness is what keeps it from turning up inside one.
  boundary_ = fmt::format("kestrelon-{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

// Leaves the header line open, so that add_file can append the filename; the caller has to end it.
void Multipart::open_part(std::string_view name) {
  body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary_, name);
}

void Multipart::add_field(std::string_view name, std::string_view value) {
  open_part(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void Multipart::add_file(std::string_view name, std::string_view filename,
                         std::string_view content_type, std::string_view bytes) {
  open_part(name);
  body_ += fmt::format("; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", filename, content_type);
  body_ += bytes;
  body_ += "\r\n";
}

// The boundary must match the one in the body, so take both from the same object.
std::string Multipart::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// The closing delimiter goes onto a copy, so parts can still be added after a call.
std::string Multipart::body() const {
  return body_ + "--" + boundary_ + "--\r\n";
}

}  // namespace kestrelon::net
