/*
 * Speaks text through the hosted service, either as a live utterance over a WebSocket or as one
 * whole render over HTTP. speak checks the URL and the token, connects, sends "begin" and waits
 * for "ready"; then it splits the connection, giving the sender to a HostedSpeechSession and the
 * receiver to the audio stream. Each incoming message goes through hosted_frame, which makes a
 * chunk, an error or nothing of it. The owe_answer and answer_complete calls tell the socket when
 * silence from the relay counts as idle time.
 */
#include "providers/hosted_speaker.hpp"

#include <variant>

#include "core/json.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "providers/audio_decode.hpp"
#include "providers/hosted_messages.hpp"
#include "providers/http_send.hpp"
#include "providers/ws_speech_audio.hpp"

namespace kestrelon {

namespace {

// The writing half of one utterance. finished_ goes one way: once finish or cancel has set it,
// push_text is refused and a further finish succeeds without sending.
class HostedSpeechSession final : public SpeechSession {
 public:
  explicit HostedSpeechSession(net::WsSender sender) : sender_(std::move(sender)) {}

  Task<ProviderResult<void>> push_text(std::string_view text) override {
    if (finished_) co_return std::unexpected(ProviderError::protocol("utterance already finished"));
    // An empty piece succeeds without a message, and so leaves no answer owed.
    if (text.empty()) co_return ProviderResult<void>{};
    sender_.owe_answer();
    auto sent = co_await sender_.send_text(hosted_text_message(text));
    if (!sent) co_return std::unexpected(ProviderError::websocket(sent.error()));
    co_return ProviderResult<void>{};
  }

  Task<ProviderResult<void>> finish() override {
    if (finished_) co_return ProviderResult<void>{};
    // Set before the send is awaited, so a push or a second finish that arrives meanwhile is
    // already held back. It stays set if the send fails.
    finished_ = true;
    sender_.owe_answer();
    auto sent = co_await sender_.send_text(std::string(kHostedFinishMessage));
    if (!sent) co_return std::unexpected(ProviderError::websocket(sent.error()));
    co_return ProviderResult<void>{};
  }

  // Does not look at finished_ first, so an utterance whose text is complete can still be
  // cancelled. The result of the send is dropped, and the close follows even when the message
  // could not go out.
  Task<void> cancel() override {
    finished_ = true;
    co_await sender_.send_text(std::string(kHostedCancelMessage));
    co_await sender_.close();
  }

 private:
  net::WsSender sender_;
  bool finished_ = false;
};

// The relay sends audio as binary frames of float samples and everything else as text.
FrameOutcome hosted_frame(net::WsMessage& m, std::uint32_t rate) {
  if (m.kind == net::WsMessage::Kind::Binary) {
    // Binary data does not end the utterance; the final chunk comes from a "done" text. Bytes that
    // do not fill a four-byte sample are left out, so a ten-byte frame gives two samples.
    return FrameOutcome::audio(AudioChunk{f32le_samples(m.data), rate, false}, false);
  }
  return hosted_read_frame(m.data, rate);
}

}  // namespace

// Swaps the scheme by cutting off the matched prefix, 8 or 7 characters long. The base must not
// end in a slash, or the path would start with two; the constructor sees to that. A base without a
// known scheme passes through, and speak then reports it as a WebSocket error if it does not
// parse.
std::string hosted_speak_url(std::string_view base) {
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    url = std::string(base);
  }
  return url + "/v1/speak";
}

// options_ is made from config_, not from the parameter, which has been moved from by then. This
// relies on config_ being declared before options_ in the class.
HostedSpeaker::HostedSpeaker(HostedConfig config)
    : config_(std::move(config)),
      options_(config_.client.value_or(hosted_client(kHostedRenderLimit))) {
  while (!config_.base_url.empty() && config_.base_url.back() == '/')
    config_.base_url.pop_back();
  client_ = std::make_shared<net::HttpClient>(options_);
}

Task<ProviderResult<SpeechStream>> HostedSpeaker::speak(std::string_view voice_view) {
  // Copied because the name is needed again after the handshake is awaited, when the caller's text
  // may be gone.
  std::string voice(voice_view);
  std::string url = hosted_speak_url(config_.base_url);
  if (auto parsed = net::parse_url(url); !parsed) {
    co_return std::unexpected(ProviderError::websocket(parsed.error()));
  }
  std::string auth = bearer(config_.token);
  // A line break in the token could end the header early. The error is a fixed text, so the token
  // does not show in it.
  if (!net::valid_header_value(auth)) {
    co_return std::unexpected(ProviderError::protocol("bad token header"));
  }
  std::vector<net::Header> headers;
  headers.push_back(net::Header{"authorization", std::move(auth)});
  net::WsOptions options;
  options.client = options_;
  // A limit on the whole request would cut off a long utterance, so the socket keeps just the
  // other limits.
  options.client.timeout.reset();
  // The socket is opened beside the writer and may wait long for its first text.
  options.idle_only_while_owed = true;
  auto pair = co_await net::ws_connect(url, std::move(headers), std::move(options));
  if (!pair) {
    // A status means that the server answered the upgrade with an ordinary HTTP reply, which is
    // mapped like any other refusal. Without one the connection itself failed.
    if (pair.error().status) {
      co_return std::unexpected(
          map_relay_error(*pair.error().status, json::repair_utf8(pair.error().body)));
    }
    co_return std::unexpected(ProviderError::websocket(pair.error().message));
  }
  // The relay owes its "ready" to the begin message.
  pair->sender.owe_answer();
  if (auto sent = co_await pair->sender.send_text(hosted_begin_message(voice)); !sent) {
    co_return std::unexpected(ProviderError::websocket(sent.error()));
  }
  std::uint32_t rate = 24000;
  // Waits through messages that are neither "ready" nor an error, such as a notice that the
  // request is queued. Failure to read, a close and an error each end the call.
  for (;;) {
    auto m = co_await pair->receiver.read();
    if (!m) co_return std::unexpected(ProviderError::websocket(m.error()));
    if (m->kind == net::WsMessage::Kind::Closed) {
      co_return std::unexpected(ProviderError::websocket("relay closed before ready"));
    }
    if (m->kind != net::WsMessage::Kind::Text) continue;  // audio before "ready" is dropped
    auto ready = hosted_read_ready(m->data);
    if (auto* e = std::get_if<ProviderError>(&ready)) co_return std::unexpected(std::move(*e));
    if (auto* r = std::get_if<HostedReady>(&ready)) {
      rate = r->sample_rate;
      // The "begin" message is answered now, so the wait for the first text does not count as idle
      // time.
      pair->receiver.answer_complete();
      break;
    }
  }
  SpeechStream stream;
  stream.session = std::make_unique<HostedSpeechSession>(pair->sender);
  // The rate from "ready" is fixed here for each chunk of this utterance.
  stream.audio = ws_speech_audio(pair->receiver, rate, hosted_frame);
  co_return stream;
}

Task<ProviderResult<std::vector<std::uint8_t>>> HostedSpeaker::render(std::string_view voice,
                                                                      std::string_view text) {
  net::Request req;
  req.method = "POST";
  req.url = config_.base_url + "/v1/render";
  req.headers.push_back(net::Header{"Authorization", bearer(config_.token)});
  req.headers.push_back(net::Header{"Content-Type", "application/json"});
  req.body = hosted_render_body(voice, text);
  // The local copy shares ownership, so the HTTP client lives until the awaits below are done.
  auto client = client_;
  auto response = co_await send_checked(*client, std::move(req), &relay_status_error);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The reply is collected whole, so a connection lost midway gives an Http error and no partial
  // audio.
  auto body = co_await (*response)->read_all();
  if (!body) co_return std::unexpected(ProviderError::http(body.error()));
  co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

}  // namespace kestrelon
