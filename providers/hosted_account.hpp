// The account calls of the hosted service: registering this computer as a device,
// signing in by e-mail code or restore key, rotating the restore key, the account's
// status and its devices. The UI commands prepare each call with the builders below and
// send it with relay_request_json or relay_request_bound.
//
// Thread safety: a HostedAccountClient is immutable; each command builds its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "providers/hosted_account_records.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

using namespace std::chrono_literals;

// The sending step shared by the account calls and the viewer queue: the body of a 2xx
// reply; Http when the request cannot be sent or its body read; map_relay_error for a
// refusal.
Task<ProviderResult<std::string>> relay_send(const net::HttpClient& client, net::Request request);

// Reads a 2xx body as any JSON value; Protocol when it is not JSON (an empty body too).
ProviderResult<json::Value> relay_json_body(std::string_view body);

class HostedAccountClient {
 public:
  // The base URL of relay_base_url; trailing "/" are removed.
  explicit HostedAccountClient(std::string base_url,
                               net::ClientOptions options = {
                                   .timeout = 20s, .idle = 20s, .extra_ca_pem = {}});

  const std::string& base_url() const { return base_url_; }

  // Prepared requests of the account calls; `token` is the stored device token.
  net::Request register_request(std::string_view device_name) const;
  net::Request email_start_request(std::string_view email) const;
  // Carries the bearer when a device token is stored.
  net::Request email_verify_request(std::string_view code, std::string_view device_name,
                                    std::string_view email, bool marketing_opt_in,
                                    std::optional<std::string_view> token) const;
  net::Request redeem_request(std::string_view device_name, std::string_view restore_key) const;
  net::Request rotate_restore_key_request(std::string_view token) const;
  net::Request status_request(std::string_view token) const;
  net::Request devices_request(std::string_view token) const;
  net::Request revoke_device_request(std::string_view token, std::string_view device_id) const;

  // Sends a prepared request and reads a 2xx body as any JSON value.
  Task<ProviderResult<json::Value>> relay_request_json(net::Request request) const;
  // ... as a Bound.
  Task<ProviderResult<Bound>> relay_request_bound(net::Request request) const;
  // ... as a CloudAccount (the account-status call).
  Task<ProviderResult<CloudAccount>> relay_request_account(net::Request request) const;

 private:
  net::Request post(std::string path, const json::Object& body,
                    std::optional<std::string_view> token) const;
  net::Request bare(std::string method, std::string path, std::string_view token) const;

  std::string base_url_;
  net::HttpClient client_;
};

}  // namespace kestrelon
