/*
 * Speaks text through ElevenLabs in two ways. The speak call opens a WebSocket, sends the opening
 * message and splits the connection: the session keeps the sending half for text pieces, and the
 * audio stream reads frames from the receiving half. The render call makes one HTTP request for a
 * whole text and returns a WAV file. Both ask for raw PCM at the configured rate, which carries no
 * rate of its own, so the same number must go into the URL and to the code that reads the audio.
 */
#include "providers/elevenlabs.hpp"

#include <fmt/format.h>

#include "core/wav.hpp"
#include "net/url.hpp"
#include "providers/http_send.hpp"
#include "providers/render_reply.hpp"
#include "providers/ws_speech_audio.hpp"

namespace kestrelon {

namespace {

// The sending half of one utterance. Once finished_ is set, by finish or cancel, further text is
// refused, while another finish succeeds without sending.
class ElevenLabsSpeechSession final : public SpeechSession {
 public:
  ElevenLabsSpeechSession(net::WsSender sender, bool keep_tags)
      : sender_(std::move(sender)), keep_tags_(keep_tags) {}

  Task<ProviderResult<void>> push_text(std::string_view text) override {
    if (finished_) co_return std::unexpected(ProviderError::protocol("utterance already finished"));
    const std::string prepared = elevenlabs::prepare_piece(text, keep_tags_);
    // A piece with nothing left after preparation succeeds without a message, and no answer is
    // marked as owed for it.
    if (prepared.empty()) co_return ProviderResult<void>{};
    // The connection counts idle time only while an answer is owed, so each message that expects
    // audio must be marked; marking it before the send means the wait is covered from the start.
    sender_.owe_answer();
    auto sent = co_await sender_.send_text(elevenlabs::piece_message(prepared));
    if (!sent) co_return std::unexpected(ProviderError::websocket(sent.error()));
    co_return ProviderResult<void>{};
  }

  Task<ProviderResult<void>> finish() override {
    if (finished_) co_return ProviderResult<void>{};
    // Set before the send suspends, so that a push or a second finish in the meantime sees it. It
    // stays set if the send fails, so the end is not tried again.
    finished_ = true;
    sender_.owe_answer();
    auto sent = co_await sender_.send_text(elevenlabs::end_message());
    if (!sent) co_return std::unexpected(ProviderError::websocket(sent.error()));
    co_return ProviderResult<void>{};
  }

  // A failure to close is dropped, since the utterance is being given up anyway.
  Task<void> cancel() override {
    finished_ = true;
    (void)co_await sender_.close();
  }

 private:
  net::WsSender sender_;
  bool keep_tags_;
  bool finished_ = false;
};

// Only text frames carry anything; a message that does not read fails the audio.
FrameOutcome elevenlabs_frame(net::WsMessage& m, std::uint32_t rate) {
  if (m.kind != net::WsMessage::Kind::Text) return FrameOutcome::skip();
  auto msg = elevenlabs::read_server_msg(m.data);
  if (!msg) return FrameOutcome::fail(ProviderError::protocol(msg.error().text()), false);
  return elevenlabs::frame_outcome(*msg, rate);
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match everywhere and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

ElevenLabsSpeaker::ElevenLabsSpeaker(ElevenLabsConfig config, ElevenLabsTransport transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

elevenlabs::VoiceSettings ElevenLabsSpeaker::settings() const {
  return {config_.stability, config_.similarity_boost, config_.style};
}

// The voice and model ids go in as single path segments and query values: an id holding
// "/", "?" or "&" would otherwise reach another endpoint or add parameters.
std::string ElevenLabsSpeaker::stream_url(std::string_view voice) const {
  return fmt::format(
      "{}/v1/text-to-speech/{}/stream-input?model_id={}&output_format=pcm_{}"
      "&auto_mode=true",
      config_.base_url, net::encode_segment(voice), net::encode_segment(config_.model),
      config_.sample_rate);
}

// A plain ws:// base (accepted for loopback hosts only) renders over plain http.
std::string ElevenLabsSpeaker::render_url(std::string_view voice) const {
  return fmt::format(
      "{}/v1/text-to-speech/{}?output_format=pcm_{}",
      replace_all(replace_all(config_.base_url, "wss://", "https://"), "ws://", "http://"),
      net::encode_segment(voice), config_.sample_rate);
}

Task<ProviderResult<SpeechStream>> ElevenLabsSpeaker::speak(std::string_view voice) {
  // Built first, so that the borrowed voice is not needed once the connection is being made.
  std::string url = stream_url(voice);
  std::vector<net::Header> no_headers;
  // The socket is opened beside the writer and may wait long for its first text.
  net::WsOptions options = transport_.ws;
  options.idle_only_while_owed = true;
  auto pair = co_await net::ws_connect(std::move(url), std::move(no_headers), std::move(options));
  if (!pair) co_return std::unexpected(ProviderError::websocket(pair.error().message));
  // Must be the first message: it carries the key, which the connection itself was made without,
  // and the voice settings that apply to the text.
  auto opened =
      co_await pair->sender.send_text(elevenlabs::opening_message(config_.key, settings()));
  if (!opened) co_return std::unexpected(ProviderError::websocket(opened.error()));
  SpeechStream stream;
  stream.session = std::make_unique<ElevenLabsSpeechSession>(std::move(pair->sender),
                                                             elevenlabs::keeps_tags(config_.model));
  stream.audio = ws_speech_audio(std::move(pair->receiver), config_.sample_rate, elevenlabs_frame);
  co_return stream;
}

Task<ProviderResult<std::vector<std::uint8_t>>> ElevenLabsSpeaker::render(std::string_view voice,
                                                                          std::string_view text) {
  net::Request request{.method = "POST",
                       .url = render_url(voice),
                       .headers = {net::Header{"xi-api-key", config_.key},
                                   net::Header{"content-type", "application/json"}},
                       .body = elevenlabs::render_body(text, settings())};
  const net::HttpClient client(transport_.http);
  auto reply = co_await send_checked(client, std::move(request), &ProviderError::status_error);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto body = co_await (*reply)->read_all();
  if (!body) co_return std::unexpected(ProviderError::http(body.error()));
  // A 2xx status does not prove that the body is audio. Without this check an error text would be
  // wrapped as samples and played as noise.
  if (!is_pcm16_reply(*body))
    co_return std::unexpected(not_audio(name(), *body, (*reply)->header("content-type")));
  co_return wav_from_pcm16(*body, config_.sample_rate, 1);
}

}  // namespace kestrelon
