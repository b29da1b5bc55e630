// The one error type of every provider, with the fixed texts that users see.
//
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kestrelon {

struct ProviderError {
  enum class Kind : std::uint8_t { MissingKey, Http, WebSocket, Status, Protocol, Cancelled };

  Kind kind = Kind::Protocol;
  // MissingKey: the provider's name; Http and WebSocket: the client's description;
  // Status: the reply body; Protocol: the message. Empty for Cancelled.
  std::string detail;
  // Status only.
  std::uint16_t status = 0;

  static ProviderError missing_key(std::string provider) {
    return {Kind::MissingKey, std::move(provider), 0};
  }
  static ProviderError http(std::string description) {
    return {Kind::Http, std::move(description), 0};
  }
  static ProviderError websocket(std::string description) {
    return {Kind::WebSocket, std::move(description), 0};
  }
  static ProviderError status_error(std::uint16_t status, std::string body) {
    return {Kind::Status, std::move(body), status};
  }
  static ProviderError protocol(std::string message) {
    return {Kind::Protocol, std::move(message), 0};
  }
  static ProviderError cancelled() { return {Kind::Cancelled, {}, 0}; }

  // The display form: "missing API key for {}", "http error: {}", "websocket error: {}",
  // "provider returned {}: {}", "protocol error: {}", "cancelled".
  std::string text() const;

  bool operator==(const ProviderError&) const = default;
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

}  // namespace kestrelon
