// The wire forms of the Anthropic Messages stream: the request body and the reading of
// one event's data text into a text piece, an error item or nothing.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/provider_error.hpp"
#include "providers/records.hpp"

namespace kestrelon {

// Keys in byte order: max_tokens, messages, model, stream, system, temperature.
std::string anthropic_request_body(std::string_view model, const WriteRequest& request);

// One event: a text delta's text, Protocol for an "error" event, nothing for anything
// else (including data that is not a readable event).
std::optional<ProviderResult<std::string>> anthropic_event_item(std::string_view data);

}  // namespace kestrelon
