// The route handlers, shared between the router and the files that hold them.
// Internal to the API module.
//
// Thread safety: each handler runs on its request's task and reaches the session only
// through the ApiSession port, which is thread-safe; the helpers are pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/api_session.hpp"
#include "api/routes.hpp"
#include "core/json.hpp"

namespace kestrelon::api_detail {

// A compact JSON reply built as a map, so its keys come out in byte order.
Response json_reply(unsigned status, const json::Value& value);
// {"message":...,"status":"error"}
Response error_reply(unsigned status, std::string_view message);
// A plain-text refusal of the framework's body and query rules.
Response text_refusal(unsigned status, std::string text);

// The body's JSON syntax (400 on failure); duplicate keys are left to the record reader.
std::expected<json::Value, Response> parse_json_body(std::string_view body);
Response data_refusal(const json::Error& error);
Response query_refusal(std::string_view reason);

// Reads a record from a JSON body with the record's reader: malformed JSON is refused
// with 400, JSON that does not fit the record with 422 (the reader's text with its path
// and position). The syntax is looked at only when the reader fails, so a good body is
// parsed once.
template <class T, class Reader>
std::expected<T, Response> read_json_body(std::string_view body, Reader reader) {
  auto record = reader(body);
  if (record) return std::move(*record);
  if (auto syntax = parse_json_body(body); !syntax) return std::unexpected(syntax.error());
  return std::unexpected(data_refusal(record.error()));
}

Response handle_trigger_get(const ApiState& state, const RequestHead& head);
Response handle_trigger_post(const ApiState& state, std::string_view body);
Response handle_transcript(const ApiState& state, std::string_view body);
Response handle_mute(const ApiState& state, bool has_body, std::string_view body);
Response handle_unmute(const ApiState& state);
Response handle_post_config(const ApiState& state, std::string_view body);
Response handle_gsi(const ApiState& state, std::string_view game, std::string_view body);

}  // namespace kestrelon::api_detail
