/*
 * Registers the voice's render endpoint at construction and its WebSocket route only when
 * on_utterance or refuse_upgrade is called. Renders take their replies from render_, while
 * audio_message builds frames for a handler to send.
 */
#include "testing/fake_elevenlabs.hpp"

#include <optional>

#include "core/base64.hpp"

namespace kestrelon::testing {

// The explicit length of 4 keeps the zero byte in the default PCM reply, which would otherwise end
// the string after one byte.
FakeElevenLabs::FakeElevenLabs(std::string voice)
    : voice_(std::move(voice)),
      render_(FakeReply::text(200, std::string("\x01\x00\xff\x7f", 4), "audio/pcm")),
      server_(FakeServerOptions{.tls = true, .identity = std::nullopt}) {
  server_.on_http("POST", "/v1/text-to-speech/" + voice_,
                  [this](const RecordedRequest&) { return render_.next(); });
}

const std::string& FakeElevenLabs::ca_pem() {
  return shared_tls_identity().ca_pem;
}

void FakeElevenLabs::on_utterance(Utterance handler) {
  server_.on_ws("/v1/text-to-speech/" + voice_ + "/stream-input", std::move(handler));
}

void FakeElevenLabs::refuse_upgrade(FakeReply reply) {
  server_.on_ws(
      "/v1/text-to-speech/" + voice_ + "/stream-input", [](WsPeer&) {},
      [reply](const RecordedRequest&) { return std::optional<FakeReply>(reply); });
}

void FakeElevenLabs::render_reply(FakeReply reply) {
  render_.set({std::move(reply)});
}

std::string FakeElevenLabs::audio_message(const std::vector<std::int16_t>& samples, bool is_final) {
  std::string bytes;
  for (auto s : samples) {
    // Going through uint16_t splits negative samples by bit pattern: -2 becomes 0xfffe and goes
    // out as fe ff, low byte first.
    const auto u = static_cast<std::uint16_t>(s);
    bytes += static_cast<char>(u & 0xff);
    bytes += static_cast<char>(u >> 8);
  }
  std::string msg = R"({"audio":")" + base64_encode(bytes) + "\"";
  if (is_final) msg += R"(,"isFinal":true)";
  return msg + "}";
}

}  // namespace kestrelon::testing
