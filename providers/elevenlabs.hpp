// The ElevenLabs speaker: streamed utterances over the stream-input WebSocket (the key
// travels in the opening message, not the handshake) and one-shot renders over HTTPS.
//
// Delivery tags are not turned into settings: "eleven_v3" models read them from the
// text, for all others they are removed. Renders always use "eleven_v3".
//
// Both transports are bounded: WebSocket reads by the idle limit of the other speech
// streams, renders by a whole-request limit, so that a silent service cannot hold a
// line or a stinger render for ever.
//
// Thread safety: the speaker is immutable and serves several utterances and renders at
// once. The two halves of one utterance are driven by two tasks, each half by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "providers/elevenlabs_messages.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

using namespace std::chrono_literals;

inline constexpr std::string_view kElevenLabsBaseUrl = "wss://api.elevenlabs.io";
inline constexpr std::string_view kElevenLabsDefaultModel = "eleven_flash_v2_5";

struct ElevenLabsConfig {
  std::string key;  // kept as given
  std::string model;
  std::string base_url = std::string(kElevenLabsBaseUrl);  // "wss://" form, no trailing "/"
  std::uint32_t sample_rate = 24000;
  float stability = 0.5f;
  float similarity_boost = 0.8f;
  float style = 0.2f;
};

// Time limits and trust of the two transports; tests shorten them.
struct ElevenLabsTransport {
  net::WsOptions ws = {};                                                       // idle 20 s
  net::ClientOptions http = {.timeout = 60s, .idle = 20s, .extra_ca_pem = {}};  // renders
};

class ElevenLabsSpeaker final : public Speaker {
 public:
  explicit ElevenLabsSpeaker(ElevenLabsConfig config, ElevenLabsTransport transport = {});
  std::string_view name() const override { return "elevenlabs"; }
  std::uint32_t sample_rate() const override { return config_.sample_rate; }
  Task<ProviderResult<SpeechStream>> speak(std::string_view voice) override;
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view voice,
                                                         std::string_view text) override;

  const ElevenLabsConfig& config() const { return config_; }
  // The stream-input URL for a voice, and the render URL.
  std::string stream_url(std::string_view voice) const;
  std::string render_url(std::string_view voice) const;

 private:
  elevenlabs::VoiceSettings settings() const;

  ElevenLabsConfig config_;
  ElevenLabsTransport transport_;
};

}  // namespace kestrelon
