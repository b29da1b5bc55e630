// Viewer-paid lines: the relay task that long-polls the hosted queue and turns each new
// paid trigger into a high-priority moment, and every acknowledgement sent back for
// such a trigger, whoever decided it (the main loop, mute, the relay, clip export).
//
// Tasks: at most one relay task per session (cancelled when the queue goes away or is
// replaced), and one short task per acknowledgement, run as one of the session's own
// tasks (session_stop ends it, a failure is published). All run on the session's
// executor; every function here that spawns must be called where that executor may be
// used. Nothing here waits for the network on the caller's task.
//
// Locks: `director` is never taken while `viewer.relays` is held; `viewer.relays` before
// a state's `seen_ids`; `seen_ids` before `last_error`. None is held across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/guarded.hpp"
#include "providers/provider_error.hpp"
#include "providers/viewer_queue_records.hpp"
#include "session/session.hpp"
#include "session/viewer_port.hpp"

namespace kestrelon {

class ViewerQueue;

// Shared by the relay task, its acknowledgement tasks and the status snapshot; every
// relay start makes a fresh one, so its counters begin at zero.
struct ViewerRelayState {
  Guarded<std::optional<std::string>> last_error;
  // Taken from a page and not yet acknowledged with success: a redelivery of one of
  // these is not a second moment.
  Guarded<std::set<std::string>> seen_ids;
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> muted{false};
};

// A running relay: its queue, its state, and the handle to cancel its task.
class ViewerRelay final : public ViewerRelayHandle {
 public:
  struct Runner;
  ViewerRelay(std::shared_ptr<ViewerQueue> queue, std::shared_ptr<ViewerRelayState> state,
              std::shared_ptr<Runner> runner);
  ~ViewerRelay() override;

  ViewerStatus status() const override;
  // Ends the task at its next await (a poll or a sleep); a page already received is
  // handled whole first. Idempotent; callable from any thread.
  void cancel() override;
  // True once the task has ended.
  bool finished() const override;

  const std::shared_ptr<ViewerQueue> queue;
  const std::shared_ptr<ViewerRelayState> state;

 private:
  std::shared_ptr<Runner> runner_;
};

// A poll or acknowledgement failure worth waiting out: a transport error or a 502, 503
// or 504 from the service.
bool is_transient(const ProviderError& e);

// Starts, keeps, stops or replaces the relay to match `viewer_queue` (main loop, flag
// `viewer`).
void apply_viewer_triggers(Session& session);
std::shared_ptr<ViewerRelay> spawn_viewer_relay(Session& session,
                                                std::shared_ptr<ViewerQueue> queue);
// The relay task's body; ends only by cancellation.
boost::asio::awaitable<void> viewer_relay_loop(std::shared_ptr<Session> session,
                                               std::shared_ptr<ViewerQueue> queue,
                                               std::shared_ptr<ViewerRelayState> state);

// Queues the trigger as a high moment with its persona override and request; on failure
// nothing is queued or published.
SessionResult<void> enqueue_viewer_trigger(Session& session, const QueuedTrigger& trigger);

// Counts the report in the running relay (served or failed) and sends it in the
// background with retries. Returns at once, never fails.
void ack_viewer_trigger(Session& session, const std::string& request_id, AckReport report);
// One attempt of a second report for an already acknowledged trigger (a clip of a paid
// line); not counted, not retried.
void spawn_clip_followup_ack(Session& session, std::string request_id, AckReport report);

// Called with the session's `viewer` mutex held.
ViewerStatus viewer_status_snapshot(const ViewerRelay& relay);

AckReport ack_report(ViewerAck ack);

// The session hooks of this module: apply_viewer_triggers and ack_viewer_trigger.
void install_viewer_hooks(SessionHooks& hooks);

}  // namespace kestrelon
