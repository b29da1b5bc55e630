// The Writer over the Anthropic Messages API with the user's own key: one streaming
// request per line, its server-sent events turned into text pieces.
//
// Thread safety: immutable after construction; several writes may run at once, each with its own
// request and stream. The HTTPS client (20 s per request, body included) is shared by
// all calls of one writer.
#pragma once

#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

struct AnthropicConfig {
  std::string key;
  std::string model = "claude-haiku-4-5";
  std::string base_url = "https://api.anthropic.com";
  net::ClientOptions client = default_client();

  static net::ClientOptions default_client() {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    return o;
  }
};

class AnthropicWriter final : public Writer {
 public:
  explicit AnthropicWriter(AnthropicConfig config);
  std::string_view name() const override { return "anthropic"; }
  Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest request) override;

 private:
  AnthropicConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace kestrelon
