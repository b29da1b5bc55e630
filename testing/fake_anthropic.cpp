/*
 * Answers POST /v1/messages with the next reply from script_, which replies() and reply_text()
 * fill. text_delta and error_event build the JSON of single events, and reply_text strings such
 * events into one full stream.
 */
#include "testing/fake_anthropic.hpp"

#include <nlohmann/json.hpp>

namespace kestrelon::testing {

FakeAnthropic::FakeAnthropic(FakeServerOptions options) : server_(std::move(options)) {
  server_.on_http("POST", "/v1/messages",
                  [this](const RecordedRequest&) { return script_.next(); });
}

std::string FakeAnthropic::text_delta(std::string_view text) {
  // Building through json escapes quotes and line feeds in the text, so the event stays on one
  // line.
  nlohmann::json j = {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", std::string(text)}}}};
  return j.dump();
}

std::string FakeAnthropic::error_event(std::string_view message) {
  nlohmann::json j = {{"type", "error"},
                      {"error", {{"type", "overloaded_error"}, {"message", std::string(message)}}}};
  return j.dump();
}

void FakeAnthropic::reply_text(const std::vector<std::string>& pieces,
                               std::chrono::milliseconds delay) {
  std::vector<std::string> events;
  events.push_back(R"({"type":"message_start","message":{"id":"msg_1"}})");
  events.push_back(R"({"type":"content_block_start","index":0})");
  // Two pieces give six events; with no pieces the stream still has its four framing events.
  for (const auto& p : pieces)
    events.push_back(text_delta(p));
  events.push_back(R"({"type":"content_block_stop","index":0})");
  events.push_back(R"({"type":"message_stop"})");
  replies({sse_reply(events, delay)});
}

}  // namespace kestrelon::testing
