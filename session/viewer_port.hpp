// The session's side of the viewer relay (session/viewer): the handle of a running relay,
// the outcome of a viewer-paid line that goes back to the hosted queue, and the session's
// viewer state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/status.hpp"

namespace kestrelon {

class ViewerQueue;  // providers/viewer_queue.hpp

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

// The relay that runs now, and where acknowledgements go while none does: the queue the
// last relay was started for, so that a line that ends after its relay stopped is still
// acknowledged.
struct ViewerRelays {
  std::shared_ptr<ViewerRelayHandle> running;
  std::shared_ptr<ViewerQueue> ack_queue;
};

// The session's viewer state. The key set-up sets `queue` and raises the `viewer` flag;
// the main loop then starts, keeps or replaces the relay to match it.
// Thread-safe. `relays` is one lock for the running relay and the acknowledgement queue,
// so that an acknowledgement never picks its queue between a relay's end and the next
// one's start; it is taken before a relay state's own locks, never under `director` nor
// around it, and never together with `queue`.
struct ViewerPort {
  // The configured hosted queue; none while viewer triggers are off.
  RwSlot<std::shared_ptr<ViewerQueue>> queue;
  Guarded<ViewerRelays> relays;
};

}  // namespace kestrelon
