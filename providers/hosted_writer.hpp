// The Writer over the hosted service, with the device token: one streaming request per
// line to "/v1/write", its events turned into text pieces.
//
// Immutable after construction; several writes may run at once. The HTTPS client (30 s
// per request, body included) is shared by all calls.
#pragma once

#include <memory>
#include <string>

#include "providers/hosted_messages.hpp"
#include "net/http_client.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

struct HostedConfig {
  std::string base_url = relay_base_url();
  std::string token;
  net::ClientOptions client;
};

// The standard client options of the hosted calls with the given whole-request limit.
net::ClientOptions hosted_client(std::chrono::milliseconds timeout);

// The value of the Authorization header for the device token.
std::string bearer(std::string_view token);

class HostedWriter final : public Writer {
 public:
  // The configuration's client options are used as given; the factory passes
  // hosted_client(30 s).
  explicit HostedWriter(HostedConfig config);
  std::string_view name() const override { return "hosted"; }
  Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest request) override;

 private:
  HostedConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace kestrelon
