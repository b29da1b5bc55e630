/*
 * Sends one streaming request per write and wraps the checked response in an SseTextStream that
 * reads its events with anthropic_event_item. A request that fails in send_checked is the error of
 * write itself; later trouble can only appear through the stream.
 */
#include "providers/anthropic_writer.hpp"

#include "providers/anthropic_events.hpp"
#include "providers/http_send.hpp"
#include "providers/sse_reader.hpp"

namespace kestrelon {

// client_ is built from config_, not from the moved-from parameter; this relies on config_ being
// declared first.
AnthropicWriter::AnthropicWriter(AnthropicConfig config)
    : config_(std::move(config)), client_(std::make_shared<net::HttpClient>(config_.client)) {}

Task<ProviderResult<std::unique_ptr<TextStream>>> AnthropicWriter::write(WriteRequest request) {
  net::Request req;
  req.method = "POST";
  req.url = config_.base_url + "/v1/messages";
  req.headers.push_back(net::Header{"x-api-key", config_.key});
  req.headers.push_back(net::Header{"anthropic-version", "2023-06-01"});
  req.headers.push_back(net::Header{"content-type", "application/json"});
  req.body = anthropic_request_body(config_.model, request);
  // The local copy keeps the client alive across the await even if the writer is destroyed
  // meanwhile.
  auto client = client_;
  auto response = co_await send_checked(*client, std::move(req), &ProviderError::status_error);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::make_unique<SseTextStream>(std::move(*response), &anthropic_event_item);
}

}  // namespace kestrelon
