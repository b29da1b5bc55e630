// What an adapter's thread needs of the live session: pushing a moment and telling the
// activity feed. The session's implementation holds the session weakly, so a thread
// that outlives the session only finds its pushes refused.
//
// Implementations are thread-safe: every adapter thread calls its own share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/activity.hpp"

namespace kestrelon {

class AdapterSink {
 public:
  virtual ~AdapterSink() = default;
  // Pushes a moment from a game (source game_adapter, the event's own priority); on
  // failure the session error's text.
  virtual std::expected<void, std::string> push_moment(std::string_view event_id,
                                                       std::optional<std::string> context) = 0;
  // Publishes an activity entry of this kind and text.
  virtual void emit(ActivityKind kind, std::string message) = 0;
};

}  // namespace kestrelon
