#include "providers/anthropic_writer.hpp"

#include "providers/anthropic_events.hpp"
#include "providers/sse_reader.hpp"

namespace kestrelon {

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
  auto client = client_;
  auto response = co_await client->send(std::move(req));
  if (!response) co_return std::unexpected(ProviderError::http(response.error()));
  auto status = (*response)->status();
  if (status < 200 || status > 299) {
    auto body = co_await (*response)->read_all();
    co_return std::unexpected(ProviderError::status_error(status, body ? *body : std::string()));
  }
  co_return std::make_unique<SseTextStream>(std::move(*response), &anthropic_event_item);
}

}  // namespace kestrelon
