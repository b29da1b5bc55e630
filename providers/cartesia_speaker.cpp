/*
 * Speaks text through Cartesia in two ways: a streamed utterance over a WebSocket and a whole
 * render over an HTTP POST. For a stream, speak checks the settings, connects, and splits the
 * connection into a session that sends requests and a reader that turns incoming frames into audio
 * through cartesia_frame. The session puts one context id on its requests, keeps the delivery of
 * the last tagged piece, and refuses text once finish or cancel has run. render shares only the
 * configuration with this path.
 */
#include "providers/cartesia_speaker.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "providers/cartesia_messages.hpp"
#include "providers/delivery_tags.hpp"
#include "providers/http_send.hpp"
#include "providers/ws_speech_audio.hpp"

namespace kestrelon {

namespace {

// Goes with the flush and the final request, which carry no text, so they do not repeat the
// delivery of the last tags.
const Delivery kPlain{};

class CartesiaSpeechSession final : public SpeechSession {
 public:
  CartesiaSpeechSession(CartesiaConfig config, std::string voice, std::string context_id,
                        net::WsSender sender)
      : config_(std::move(config)),
        voice_(std::move(voice)),
        context_id_(std::move(context_id)),
        sender_(std::move(sender)) {}

  Task<ProviderResult<void>> push_text(std::string_view text) override {
    if (finished_) co_return std::unexpected(ProviderError::protocol("utterance already finished"));
    // Stored before the empty check: a piece that is only "[whispers]" sends nothing, yet sets the
    // delivery of the untagged pieces after it.
    if (auto d = delivery_from_tags(text)) delivery_ = *d;
    std::string stripped = strip_tags(text);
    if (stripped.empty()) co_return ProviderResult<void>{};
    // Marked before the send is awaited, so a reader in another task already counts its idle limit
    // while the text goes out.
    sender_.owe_answer();
    // The added space keeps successive pieces of one context apart: "there" and "again" go out as
    // "there " and "again ".
    auto sent = co_await sender_.send_text(request(stripped + " ", true, delivery_, false));
    if (!sent) co_return std::unexpected(ProviderError::websocket(sent.error()));
    ++pieces_sent_;
    // The count rises only after a successful send, so the one flush follows the first piece that
    // really went out.
    if (config_.flush && pieces_sent_ == 1) {
      auto flushed = co_await sender_.send_text(request("", true, kPlain, true));
      if (!flushed) co_return std::unexpected(ProviderError::websocket(flushed.error()));
    }
    co_return ProviderResult<void>{};
  }

  Task<ProviderResult<void>> finish() override {
    if (finished_) co_return ProviderResult<void>{};
    // Set before the await, so text pushed during the send is refused and a second finish sends
    // nothing.
    finished_ = true;
    sender_.owe_answer();
    auto sent = co_await sender_.send_text(request("", false, kPlain, false));
    if (!sent) co_return std::unexpected(ProviderError::websocket(sent.error()));
    co_return ProviderResult<void>{};
  }

  Task<void> cancel() override {
    // Makes a later push_text fail and a later finish succeed without sending; no final request
    // goes out.
    finished_ = true;
    co_await sender_.close();
  }

 private:
  std::string request(std::string_view transcript, bool more, const Delivery& d, bool flush) const {
    CartesiaRequestParts parts{config_.model, voice_, context_id_, config_.sample_rate};
    return cartesia_request_text(parts, transcript, more, d, flush);
  }

  CartesiaConfig config_;
  std::string voice_;
  std::string context_id_;
  net::WsSender sender_;
  Delivery delivery_;
  std::uint32_t pieces_sent_ = 0;
  bool finished_ = false;
};

// Cartesia sends its frames as text; a binary one is read as text all the same.
FrameOutcome cartesia_frame(net::WsMessage& m, std::uint32_t rate) {
  // Moves the data out of a text message, so the message must not be read again afterwards.
  std::string text =
      m.kind == net::WsMessage::Kind::Text ? std::move(m.data) : json::repair_utf8(m.data);
  return cartesia_read_frame(text, rate);
}

std::string context_id_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is written as "ks-0".
  return fmt::format("ks-{}", ns < 0 ? 0 : ns);
}

}  // namespace

bool cartesia_flush_from(const char* env_value) {
  if (!env_value) return false;
  std::string_view v(env_value);
  return v == "true" || v == "1";
}

ProviderResult<CartesiaConfig> cartesia_config_new(std::string_view key) {
  // Trimming serves the check only. The key is stored as given, so " ck \n" passes here and speak
  // refuses it as a header value.
  if (utf8::trim(key).empty()) return std::unexpected(ProviderError::missing_key("cartesia"));
  CartesiaConfig config;
  config.key = std::string(key);
  config.flush = cartesia_flush_from(std::getenv("KESTRELON_CARTESIA_FLUSH"));
  return config;
}

Task<ProviderResult<SpeechStream>> CartesiaSpeaker::speak(std::string_view voice_view) {
  // The copies live in the coroutine, so nothing after the connect depends on the caller's view.
  std::string voice(voice_view);
  CartesiaConfig config = config_;
  // The parsed result is dropped; this and the header checks only make a bad setting fail before a
  // socket is opened.
  if (auto url = net::parse_url(config.ws_url); !url) {
    co_return std::unexpected(ProviderError::websocket(url.error()));
  }
  if (!net::valid_header_value(config.key)) {
    co_return std::unexpected(ProviderError::protocol("bad api key header"));
  }
  if (!net::valid_header_value(config.version)) {
    co_return std::unexpected(ProviderError::protocol("bad version header"));
  }
  std::vector<net::Header> headers;
  headers.push_back(net::Header{"X-API-Key", config.key});
  headers.push_back(net::Header{"Cartesia-Version", config.version});
  net::WsOptions options;
  options.client = config.client;
  // The socket is opened beside the writer and may wait long for its first text.
  options.idle_only_while_owed = true;
  auto pair = co_await net::ws_connect(config.ws_url, std::move(headers), std::move(options));
  if (!pair) co_return std::unexpected(ProviderError::websocket(pair.error().message));
  // Read before config is moved into the session below.
  std::uint32_t rate = config.sample_rate;
  SpeechStream stream;
  stream.session = std::make_unique<CartesiaSpeechSession>(std::move(config), std::move(voice),
                                                           context_id_now(), pair->sender);
  stream.audio = ws_speech_audio(pair->receiver, rate, cartesia_frame);
  co_return stream;
}

Task<ProviderResult<std::vector<std::uint8_t>>> CartesiaSpeaker::render(std::string_view voice,
                                                                        std::string_view text) {
  Delivery delivery;
  if (auto d = delivery_from_tags(text)) {
    delivery = *d;
  } else if (auto e = emotion_from_tags(text)) {
    // Without a full delivery in the tags, their emotion alone is used and the other fields keep
    // their defaults.
    delivery.emotion = *e;
  }
  net::Request req;
  req.method = "POST";
  req.url = config_.bytes_url;
  req.headers.push_back(net::Header{"X-API-Key", config_.key});
  req.headers.push_back(net::Header{"Cartesia-Version", config_.version});
  req.headers.push_back(net::Header{"Content-Type", "application/json"});
  req.body =
      cartesia_render_body(config_.model, voice, config_.sample_rate, strip_tags(text), delivery);
  // A client of its own, with the render's own limit (none unless set).
  net::ClientOptions options = config_.client;
  options.timeout = config_.render_timeout;
  net::HttpClient client(options);
  auto response = co_await send_checked(client, std::move(req), &ProviderError::status_error);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await (*response)->read_all();
  if (!body) co_return std::unexpected(ProviderError::http(body.error()));
  co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

}  // namespace kestrelon
