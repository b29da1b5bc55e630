// The obs-websocket 5 messages that the OBS link speaks, as pure functions: reading the
// server's Hello, the Identify and Request texts we send, matching a RequestResponse to
// its request, and the password proof of the Identify exchange.
//
// Every message is one JSON object with an integer `op` and an object `d`. Outgoing
// texts are compact with object keys in ascending byte order.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kestrelon::net {

// What the link needs of the server's greeting.
struct ObsHello {
  // The server's obs-websocket version, "?" when the greeting does not say
  // (no version, or an empty or non-text one).
  std::string version = "?";
  // The greeting asks for a password proof; salt and challenge are empty when missing.
  bool auth_required = false;
  std::string salt;
  std::string challenge;
};

// The greeting, or "expected Hello" for any message whose `op` is not the integer 0.
std::expected<ObsHello, std::string> read_obs_hello(const json::Value& message);

// The Identify text: rpcVersion 1, no event subscriptions, the proof when given.
std::string obs_identify_text(const std::optional<std::string>& authentication);

// True when the message is Identified (op 2).
bool is_obs_identified(const json::Value& message);

// The Request text of one request.
std::string obs_request_text(std::string_view request_type, std::string_view request_id,
                             const json::Value& request_data);

// The request id of the n-th request on a connection: "ks-1", "ks-2", ...
std::string obs_request_id(std::uint64_t n);

// The outcome when the message is the response to `request_id`: its responseData (null
// when absent), or "{type}: {comment}" ("request failed" without a comment) when OBS
// refused it. Nothing when the message is anything else (an event, another response).
std::optional<std::expected<json::Value, std::string>> match_obs_response(
    const json::Value& message, std::string_view request_id, std::string_view request_type);

// Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view salt,
                            std::string_view challenge);

}  // namespace kestrelon::net
