/*
 * Turns a write request into JSON text, and the data of one stream event into a text piece, an
 * error or nothing. The Record specialisations map JSON keys to struct members, and
 * json::from_text uses them when anthropic_event_item parses an event. They stand outside the
 * unnamed namespace, since a template can only be specialised in a namespace that encloses it.
 */
#include "providers/anthropic_events.hpp"

#include <cmath>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

namespace {

// Both members are optional so that a delta of another kind still parses and can be passed over by
// its type.
struct Delta {
  std::optional<std::string> type;
  std::optional<std::string> text;
};
struct ApiError {
  std::string message;
};
struct SseEvent {
  std::string type;
  std::optional<Delta> delta;
  std::optional<ApiError> error;
};

}  // namespace

template <>
struct json::Record<Delta> {
  static constexpr std::string_view name = "Delta";
  static constexpr auto fields =
      std::tuple{json::optional("type", &Delta::type), json::optional("text", &Delta::text)};
};
template <>
struct json::Record<ApiError> {
  static constexpr std::string_view name = "ApiError";
  static constexpr auto fields = std::tuple{json::required("message", &ApiError::message)};
};
template <>
struct json::Record<SseEvent> {
  static constexpr std::string_view name = "SseEvent";
  static constexpr auto fields =
      std::tuple{json::required("type", &SseEvent::type), json::optional("delta", &SseEvent::delta),
                 json::optional("error", &SseEvent::error)};
};

namespace {
// JSON has no form for NaN or infinity, so these become null.
json::Value temperature_value(float t) {
  return std::isfinite(t) ? json::Value(t) : json::Value();
}
}  // namespace

std::string anthropic_request_body(std::string_view model, const WriteRequest& request) {
  // Each object's keys are set in byte order, the order the writer test compares as exact text.
  json::Object message;
  message.set("content", json::Value(request.user));
  message.set("role", json::Value("user"));
  // The cache mark belongs to a content block, which is why the system prompt goes out as an array
  // with one text block and not as a plain string.
  json::Object cache;
  cache.set("type", json::Value("ephemeral"));
  json::Object system;
  system.set("cache_control", json::Value(std::move(cache)));
  system.set("text", json::Value(request.system));
  system.set("type", json::Value("text"));
  json::Object body;
  body.set("max_tokens", json::Value(request.max_tokens));
  body.set("messages", json::Value(json::Array{json::Value(std::move(message))}));
  body.set("model", json::Value(model));
  body.set("stream", json::Value(true));
  body.set("system", json::Value(json::Array{json::Value(std::move(system))}));
  body.set("temperature", temperature_value(request.temperature));
  return json::write(json::Value(std::move(body)));
}

std::optional<ProviderResult<std::string>> anthropic_event_item(std::string_view data) {
  auto event = json::from_text<SseEvent>(data);
  // Also taken by an error event whose error object lacks the required message: it is dropped,
  // while one with no error object gives "unknown error".
  if (!event) return std::nullopt;
  if (event->type == "content_block_delta") {
    // An empty text still counts as a piece; only a missing one is skipped.
    if (event->delta && event->delta->type == "text_delta" && event->delta->text) {
      return ProviderResult<std::string>(std::move(*event->delta->text));
    }
    return std::nullopt;
  }
  if (event->type == "error") {
    return ProviderResult<std::string>(std::unexpected(
        ProviderError::protocol(event->error ? event->error->message : "unknown error")));
  }
  return std::nullopt;
}

}  // namespace kestrelon
