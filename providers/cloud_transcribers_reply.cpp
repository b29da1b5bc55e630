/*
 * Parses a reply body as JSON and returns its trimmed "text", treating a missing or non-string one
 * as silence and not as an error.
 */
#include "providers/cloud_transcribers_reply.hpp"

#include "core/json.hpp"
#include "core/prompt.hpp"

namespace kestrelon {

ProviderResult<std::string> transcript_from_body(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(ProviderError::http(value.error().text()));
  const json::Value* text = value->find("text");
  if (!text || !text->is_string()) return std::string();
  // Copies the text out, since the parsed value ends with this call.
  return std::string(trim_unicode_white(text->as_string()));
}

}  // namespace kestrelon
