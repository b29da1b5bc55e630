/*
 * Turns a write request into a streaming POST and hands back the reply as a text stream. The
 * constructor settles the options and the URL once; each write then builds its own request, lets
 * send_checked wait for the status, and wraps a 2xx reply in a stream that reads the body later.
 */
#include "providers/hosted_writer.hpp"

#include "net/url.hpp"
#include "providers/http_send.hpp"
#include "providers/sse_reader.hpp"

namespace kestrelon {

net::ClientOptions hosted_client(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  return o;
}

std::string bearer(std::string_view token) {
  return "Bearer " + std::string(token);
}

// config_ is declared before options_, so it is already filled when the options are chosen; a
// configured client replaces the defaults entirely, limit included.
HostedWriter::HostedWriter(HostedConfig config)
    : config_(std::move(config)),
      options_(config_.client.value_or(hosted_client(kHostedWriteLimit))) {
  // write appends a path that starts with a slash, so a base ending in "/" would otherwise give
  // "//v1/write".
  config_.base_url = net::without_trailing_slashes(std::move(config_.base_url));
  client_ = std::make_shared<net::HttpClient>(options_);
}

Task<ProviderResult<std::unique_ptr<TextStream>>> HostedWriter::write(WriteRequest request) {
  net::Request req;
  req.method = "POST";
  req.url = config_.base_url + "/v1/write";
  req.headers.push_back(net::Header{"Authorization", bearer(config_.token)});
  req.headers.push_back(net::Header{"Content-Type", "application/json"});
  req.body = hosted_write_body(request);
  // This copy in the coroutine frame keeps the client alive while send_checked, which only borrows
  // it, is suspended.
  auto client = client_;
  auto response = co_await send_checked(*client, std::move(req), &relay_status_error);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::make_unique<SseTextStream>(std::move(*response), &hosted_event_item);
}

}  // namespace kestrelon
