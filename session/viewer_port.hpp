// The session's side of the viewer relay (session/viewer): the handle of a running relay
// and the outcome of a viewer-paid line that goes back to the hosted queue.
#pragma once

#include <optional>
#include <string>

#include "core/status.hpp"

namespace kestrelon {

// The running viewer relay, as far as the status snapshot sees it. Thread-safe.
class ViewerRelayHandle {
 public:
  virtual ~ViewerRelayHandle() = default;
  virtual ViewerStatus status() const = 0;
  // Ends the relay's task at its next await; idempotent.
  virtual void cancel() = 0;
  // True once the task has ended.
  virtual bool finished() const = 0;
};

// The outcome of a viewer-paid line, reported back to the hosted queue.
struct ViewerAck {
  bool ok = false;
  std::string narration_text;
  double audio_seconds = 0;
  std::optional<std::string> clip_path;
  std::optional<std::string> reason;
};

}  // namespace kestrelon
