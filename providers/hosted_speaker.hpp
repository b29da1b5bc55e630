// The Speaker over the hosted service: streamed utterances over its "/v1/speak"
// WebSocket, whole renders over "/v1/render".
//
// Thread safety: immutable and shared; every speak opens its own connection, whose two halves may
// be driven by two tasks. The HTTPS client (60 s per render unless the configuration says
// otherwise) is used by render only; the speech socket has no whole-request limit.
#pragma once

#include <memory>
#include <string>

#include "providers/hosted_writer.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

class HostedSpeaker final : public Speaker {
 public:
  explicit HostedSpeaker(HostedConfig config);
  std::string_view name() const override { return "hosted"; }
  std::uint32_t sample_rate() const override { return 24000; }
  Task<ProviderResult<SpeechStream>> speak(std::string_view voice) override;
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view voice,
                                                         std::string_view text) override;
  // The client options of renders; the speech socket takes the same without a
  // whole-request limit.
  const net::ClientOptions& client_options() const { return options_; }

 private:
  HostedConfig config_;
  net::ClientOptions options_;
  std::shared_ptr<net::HttpClient> client_;
};

// The speech socket's URL for a base URL: https -> wss, http -> ws, else unchanged.
std::string hosted_speak_url(std::string_view base_url);

}  // namespace kestrelon
