// The Speaker over Cartesia's speech service with the user's own key: streamed
// utterances over its WebSocket, whole renders over HTTPS. Delivery tags in the text
// steer emotion, speed and volume and never reach the transcript.
//
// Thread safety: the speaker is immutable and may serve several utterances and renders at once. The
// two halves of one utterance share its connection and may be driven by two tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

struct CartesiaConfig {
  std::string key;
  std::string model = "sonic-3.6";
  std::string version = "2026-08-14";
  std::string ws_url = "wss://api.cartesia.ai/tts/websocket";
  std::uint32_t sample_rate = 24000;
  bool flush = false;
  // Where renders go, and the network options (the idle limit, extra trust for tests).
  std::string bytes_url = "https://api.cartesia.ai/tts/bytes";
  net::ClientOptions client;
  // The whole-request limit of a render; none by default (a render may be long).
  std::optional<std::chrono::milliseconds> render_timeout;
};

// "true" or "1" exactly.
bool cartesia_flush_from(const char* env_value);

// A configuration from a key alone; MissingKey "cartesia" when the key is blank. Reads
// KESTRELON_CARTESIA_FLUSH now.
ProviderResult<CartesiaConfig> cartesia_config_new(std::string_view key);

class CartesiaSpeaker final : public Speaker {
 public:
  explicit CartesiaSpeaker(CartesiaConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return "cartesia"; }
  std::uint32_t sample_rate() const override { return config_.sample_rate; }
  Task<ProviderResult<SpeechStream>> speak(std::string_view voice) override;
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view voice,
                                                         std::string_view text) override;
  const CartesiaConfig& config() const { return config_; }

 private:
  CartesiaConfig config_;
};

}  // namespace kestrelon
