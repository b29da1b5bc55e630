// The wire forms of the hosted service: its base URL, the mapping of its refusals to a
// ProviderError, the write stream's events and the speech socket's messages.
//
// Thread safety: pure functions (relay_base_url reads the environment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/product.hpp"
#include "providers/provider_error.hpp"
#include "providers/records.hpp"
#include "providers/speech_frames.hpp"

namespace kestrelon {

inline constexpr std::string_view kRelayUnreachable =
    "Kestrelon Cloud couldn't be reached; try again in a minute";

// KESTRELON_RELAY_URL (trimmed, trailing "/" removed) when it leaves something, else the
// built-in URL. Read anew on every call.
std::string relay_base_url();
// The same rule for a given value of the variable (nothing: unset).
std::string relay_base_url_from(std::optional<std::string_view> env_value);

ProviderError map_relay_error(std::uint16_t status, std::string_view body);
// The same, for callers that hand the body over.
inline ProviderError relay_status_error(std::uint16_t status, std::string body) {
  return map_relay_error(status, body);
}

// Keys in byte order: max_tokens, system, temperature, user.
std::string hosted_write_body(const WriteRequest& request);

// One event of the write stream: a text piece, Protocol for an error, or nothing.
std::optional<ProviderResult<std::string>> hosted_event_item(std::string_view data);

// Messages to the speech socket.
std::string hosted_begin_message(std::string_view voice);
std::string hosted_text_message(std::string_view text);
std::string hosted_render_body(std::string_view voice, std::string_view text);
inline constexpr std::string_view kHostedFinishMessage = R"({"type":"finish"})";
inline constexpr std::string_view kHostedCancelMessage = R"({"type":"cancel"})";

// A text frame before "ready": the sample rate once ready, an error, or nothing.
struct HostedReady {
  std::uint32_t sample_rate;
};
std::variant<std::monostate, HostedReady, ProviderError> hosted_read_ready(std::string_view text);

// A text frame during the utterance.
FrameOutcome hosted_read_frame(std::string_view text, std::uint32_t sample_rate);

}  // namespace kestrelon
