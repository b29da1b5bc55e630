/*
 * Prepares the account requests and sends them as two separate steps. Builders use post for calls
 * with a JSON body and an optional bearer token, or bare for calls with a token and no body.
 * Sending goes through relay_send, which reduces a reply to a 2xx body or an error; the three
 * relay_request methods differ in how they then read that body.
 */
#include "providers/hosted_account.hpp"

#include "net/url.hpp"
#include "providers/hosted_messages.hpp"
#include "providers/hosted_writer.hpp"

namespace kestrelon {

namespace {

net::Header bearer_header(std::string_view token) {
  return net::Header{"Authorization", bearer(token)};
}

// Turns a failed read into a Protocol error with the reader's text. The argument is taken by value
// so that a good result can be moved out.
template <class T>
ProviderResult<T> protocol_unless(json::Result<T> read) {
  if (!read) return std::unexpected(ProviderError::protocol(read.error().text()));
  return std::move(*read);
}

}  // namespace

// The paths below begin with "/", so a base that kept its own would give "//v1/me".
HostedAccountClient::HostedAccountClient(std::string base_url, net::ClientOptions options)
    : base_url_(net::without_trailing_slashes(std::move(base_url))), client_(std::move(options)) {}

net::Request HostedAccountClient::post(std::string path, const json::Object& body,
                                       std::optional<std::string_view> token) const {
  net::Request r{.method = "POST",
                 .url = base_url_ + path,
                 .headers = {net::Header{"Content-Type", "application/json"}},
                 .body = json::write(json::Value(body))};
  // Registering, starting the e-mail sign-in and redeeming a key pass nullopt and so send no
  // Authorization header.
  if (token) r.headers.push_back(bearer_header(*token));
  return r;
}

net::Request HostedAccountClient::bare(std::string method, std::string path,
                                       std::string_view token) const {
  return net::Request{.method = std::move(method),
                      .url = base_url_ + path,
                      .headers = {bearer_header(token)},
                      .body = {}};
}

net::Request HostedAccountClient::register_request(std::string_view device_name) const {
  json::Object body;
  body.set("device_name", json::Value(device_name));
  return post("/v1/register", body, std::nullopt);
}

net::Request HostedAccountClient::email_start_request(std::string_view email) const {
  json::Object body;
  body.set("email", json::Value(email));
  return post("/v1/email/start", body, std::nullopt);
}

// The first three parameters share one type, so swapped arguments still compile; their order is
// code, device name, e-mail.
net::Request HostedAccountClient::email_verify_request(
    std::string_view code, std::string_view device_name, std::string_view email,
    bool marketing_opt_in, std::optional<std::string_view> token) const {
  json::Object body;
  body.set("code", json::Value(code));
  body.set("device_name", json::Value(device_name));
  body.set("email", json::Value(email));
  body.set("marketing_opt_in", json::Value(marketing_opt_in));
  return post("/v1/email/verify", body, token);
}

net::Request HostedAccountClient::redeem_request(std::string_view device_name,
                                                 std::string_view restore_key) const {
  json::Object body;
  body.set("device_name", json::Value(device_name));
  body.set("restore_key", json::Value(restore_key));
  return post("/v1/redeem", body, std::nullopt);
}

net::Request HostedAccountClient::rotate_restore_key_request(std::string_view token) const {
  return bare("POST", "/v1/restore-key/rotate", token);
}

net::Request HostedAccountClient::status_request(std::string_view token) const {
  return bare("GET", "/v1/me", token);
}

net::Request HostedAccountClient::devices_request(std::string_view token) const {
  return bare("GET", "/v1/devices", token);
}

// The id is one path segment, so that an id holding "/" or ".." cannot turn the revoke
// into a call on another path.
net::Request HostedAccountClient::revoke_device_request(std::string_view token,
                                                        std::string_view device_id) const {
  return bare("DELETE", "/v1/devices/" + net::encode_segment(device_id), token);
}

// The client is held by reference across the suspensions and must outlive the task; the request is
// moved in.
Task<ProviderResult<std::string>> relay_send(const net::HttpClient& client, net::Request request) {
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(ProviderError::http(reply.error()));
  // The body is read before the status is judged, because map_relay_error needs it. A refusal
  // whose body cannot be read is therefore reported as Http.
  auto body = co_await (*reply)->read_all();
  if (!body) co_return std::unexpected(ProviderError::http(body.error()));
  const auto status = (*reply)->status();
  // Both ends belong to the accepted range; a 3xx status that arrives here counts as a refusal.
  if (status < 200 || status > 299) co_return std::unexpected(map_relay_error(status, *body));
  co_return std::move(*body);
}

ProviderResult<json::Value> relay_json_body(std::string_view body) {
  return protocol_unless(json::parse(body));
}

Task<ProviderResult<json::Value>> HostedAccountClient::relay_request_json(
    net::Request request) const {
  auto body = co_await relay_send(client_, std::move(request));
  // The error is wrapped anew because the two result types differ.
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return relay_json_body(*body);
}

Task<ProviderResult<Bound>> HostedAccountClient::relay_request_bound(net::Request request) const {
  auto body = co_await relay_send(client_, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Stricter than relay_request_json: a body that is JSON but does not fit the record is a
  // Protocol error.
  co_return protocol_unless(read_bound(*body));
}

Task<ProviderResult<CloudAccount>> HostedAccountClient::relay_request_account(
    net::Request request) const {
  auto body = co_await relay_send(client_, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // An account that does not fit its record fails in the same way, as Protocol, even after a 2xx.
  co_return protocol_unless(read_cloud_account(*body));
}

}  // namespace kestrelon
