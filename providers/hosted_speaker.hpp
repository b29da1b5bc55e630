// The Speaker over the hosted service: streamed utterances over its "/v1/speak"
// WebSocket, whole renders over "/v1/render".
//
// Immutable and shared; every speak opens its own connection, whose two halves may be
// driven by two tasks. The HTTPS client (60 s per render) is used by render only.
#pragma once

#include <memory>
#include <string>

#include "providers/hosted_writer.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

class HostedSpeaker final : public Speaker {
 public:
  // The factory passes hosted_client(60 s) as the configuration's client options.
  explicit HostedSpeaker(HostedConfig config);
  std::string_view name() const override { return "hosted"; }
  std::uint32_t sample_rate() const override { return 24000; }
  Task<ProviderResult<SpeechStream>> speak(std::string_view voice) override;
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view voice,
                                                         std::string_view text) override;

 private:
  HostedConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

// The speech socket's URL for a base URL: https -> wss, http -> ws, else unchanged.
std::string hosted_speak_url(std::string_view base_url);

}  // namespace kestrelon
