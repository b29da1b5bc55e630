// The Writer over the hosted service, with the device token: one streaming request per
// line to "/v1/write", its events turned into text pieces.
//
// Thread safety: immutable after construction; several writes may run at once. The HTTPS client (30
// s per request, body included, unless the configuration says otherwise) is shared by all calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "providers/hosted_messages.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

// The whole-request limits of the hosted calls: one line's write, one whole render.
inline constexpr std::chrono::milliseconds kHostedWriteLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kHostedRenderLimit = std::chrono::seconds(60);

// The standard client options of the hosted calls with the given whole-request limit.
net::ClientOptions hosted_client(std::chrono::milliseconds timeout);

struct HostedConfig {
  std::string base_url = relay_base_url();
  std::string token;
  // Absent: the standard options with each user's own limit (hosted_client with
  // kHostedWriteLimit for the writer, kHostedRenderLimit for the speaker's renders).
  std::optional<net::ClientOptions> client;
};

// The value of the Authorization header for the device token.
std::string bearer(std::string_view token);

class HostedWriter final : public Writer {
 public:
  explicit HostedWriter(HostedConfig config);
  std::string_view name() const override { return "hosted"; }
  Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest request) override;
  // The client options every write uses.
  const net::ClientOptions& client_options() const { return options_; }

 private:
  HostedConfig config_;
  net::ClientOptions options_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace kestrelon
