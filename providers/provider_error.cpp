/*
 * Renders an error as display text according to its kind; only Status also shows the number, and
 * Cancelled ignores detail.
 */
#include "providers/provider_error.hpp"

#include <fmt/format.h>

namespace kestrelon {

std::string ProviderError::text() const {
  switch (kind) {
    case Kind::MissingKey:
      return fmt::format("missing API key for {}", detail);
    case Kind::Http:
      return fmt::format("http error: {}", detail);
    case Kind::WebSocket:
      return fmt::format("websocket error: {}", detail);
    case Kind::Status:
      return fmt::format("provider returned {}: {}", status, detail);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", detail);
    case Kind::Cancelled:
      return "cancelled";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "cancelled";
}

}  // namespace kestrelon
