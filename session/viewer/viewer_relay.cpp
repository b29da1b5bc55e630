/*
 * Polls the viewer queue in a coroutine, turns each trigger id that is not already in flight into
 * a moment for the director, and reports outcomes back in short background tasks.
 * apply_viewer_triggers compares the session's queue with the one the running relay uses, and
 * starts, keeps, stops or replaces the relay. Loop, retrying acknowledgements and status snapshot
 * share one ViewerRelayState: an id enters seen_ids when a page brings it and leaves when its
 * acknowledgement succeeds or the relay is taken down. The last queue stays in ack_queue, so
 * reports can still go out after the relay has stopped.
 */
#include "session/viewer/viewer_relay.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/module_log.hpp"
#include "core/prompt.hpp"
#include "core/utf8.hpp"
#include "providers/viewer_queue.hpp"
#include "session/session_text.hpp"

namespace kestrelon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kPollWaitSeconds = 25;
// Limits both a streak of failed polls and the retries of one acknowledgement. Both compare with
// less-than, so a failure at exactly 120 s is already outside.
constexpr Duration kTransientWindow = 120s;
// Waits after reported poll errors double up to the cap: 2, 4, 8, 16, 30, 30 s.
constexpr Duration kErrorFirstDelay = 2s;
constexpr Duration kErrorMaxDelay = 30s;
constexpr Duration kReconnectFirstDelay = 1s;
constexpr Duration kReconnectMaxDelay = 10s;
constexpr Duration kAckFirstDelay = 500ms;
constexpr Duration kAckMaxDelay = 10s;
// Counts attempts, not retries: four attempts have three waits between them, 0.5, 1 and 2 s.
constexpr int kAckPersistentAttempts = 4;

spdlog::logger& viewer_log() {
  static spdlog::logger& logger = module_logger("kestrelon_api::viewer");
  return logger;
}

// Gives a task its own share of the session, which must already be owned by a shared_ptr.
std::shared_ptr<Session> shared(Session& session) {
  return session.shared_from_this();
}

std::string ascii_lower_trimmed(std::string_view text) {
  return utf8::ascii_lower(utf8::trim(text));
}

// Null both for an empty handle and for a handle that is not a ViewerRelay, so callers test only
// the result.
std::shared_ptr<ViewerRelay> running_relay(const std::shared_ptr<ViewerRelayHandle>& handle) {
  return std::dynamic_pointer_cast<ViewerRelay>(handle);
}

void set_last_error(ViewerRelayState& state, std::string text) {
  state.last_error.with([&](std::optional<std::string>& e) { e = std::move(text); });
}

// The parameters are taken by value because the coroutine goes on after its caller has returned;
// references would dangle across the await. One attempt is made, and a failure is only logged.
asio::awaitable<void> fail_ack_on_stop(std::string id, AckReport report,
                                       std::shared_ptr<ViewerQueue> queue) {
  auto sent = co_await queue->ack(id, report);
  if (!sent)
    viewer_log().warn("fail-ack on stop failed trigger={} error={}", id, sent.error().text());
}

asio::awaitable<void> clip_followup_ack(std::string id, AckReport report,
                                        std::shared_ptr<ViewerQueue> queue) {
  auto sent = co_await queue->ack(id, report);
  if (!sent)
    viewer_log().warn("clip follow-up ack failed trigger={} error={}", id, sent.error().text());
}

// Sends one report until it is accepted or the retry rule gives up. Only success takes the id out
// of seen_ids; after giving up the id stays, so a redelivery is not spoken a second time by this
// relay. The state is null when no relay was running at the time of the report.
asio::awaitable<void> ack_viewer_task(std::string id, AckReport report,
                                      std::shared_ptr<ViewerQueue> queue,
                                      std::shared_ptr<Session> session,
                                      std::shared_ptr<ViewerRelayState> state) {
  const Clock& clock = session->runtime.clock;
  const MonoTime start = clock.now();
  Duration delay = kAckFirstDelay;
  for (int attempt = 1;; ++attempt) {
    auto sent = co_await queue->ack(id, report);
    if (sent) {
      viewer_log().info("viewer trigger acked trigger={} ok={} reason={} attempt={}", id, report.ok,
                        report.reason.value_or(""), attempt);
      if (state) state->seen_ids.with([&](std::set<std::string>& ids) { ids.erase(id); });
      co_return;
    }
    const ProviderError& e = sent.error();
    viewer_log().warn("viewer trigger ack failed trigger={} attempt={} error={}", id, attempt,
                      e.text());
    // The kind of the latest failure picks the rule, while the attempt count covers all failures:
    // a 400 after four 503s gives up at once. The time is checked before the sleep, so the last
    // wait may end past the window: 0.5 + 1 + 2 + 4 + 8 + 10 × 10 is 115.5 s, one more wait
    // follows, and the failure at 125.5 s is final.
    const bool retry =
        is_transient(e) ? clock.now() - start < kTransientWindow : attempt < kAckPersistentAttempts;
    if (!retry) {
      const std::string text = e.text();
      if (state) set_last_error(*state, "ack: " + text);
      emit(*session, activity_entry_new(ActivityKind::error,
                                        fmt::format("Viewer trigger ack failed: {}", text)));
      co_return;
    }
    co_await clock.sleep(delay);
    delay = std::min<Duration>(delay * 2, kAckMaxDelay);
  }
}

// An awaitable does not run until it is spawned, so the request starts only through this call.
void spawn_ack(Session& session, asio::awaitable<void> task) {
  spawn_session_task(shared(session), "Viewer trigger ack", std::move(task));
}

}  // namespace

// The relay task's own end: a strand that every step of the task runs on, so that the
// cancellation signal is emitted where the awaited operation lives.
struct ViewerRelay::Runner {
  explicit Runner(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  // Outlives the relay object: the completion handler and the posted cancel each hold the Runner.
  asio::cancellation_signal signal;
  // Set by the first cancel, so the signal is emitted once; the loop itself does not read it.
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

ViewerRelay::ViewerRelay(std::shared_ptr<ViewerQueue> q, std::shared_ptr<ViewerRelayState> s,
                         std::shared_ptr<Runner> runner)
    : queue(std::move(q)), state(std::move(s)), runner_(std::move(runner)) {}

// The loop holds the session, queue and state but not this object, so dropping the last reference
// gets here and ends the polling.
ViewerRelay::~ViewerRelay() {
  cancel();
}

ViewerStatus ViewerRelay::status() const {
  return viewer_status_snapshot(*this);
}

void ViewerRelay::cancel() {
  if (runner_->stop.exchange(true)) return;
  // A cancellation signal is not thread-safe, so the emit is posted to the loop's strand instead
  // of being made on the caller's thread. Terminal is the kind a co_spawn coroutine reacts to by
  // default.
  asio::post(runner_->strand,
             [runner = runner_] { runner->signal.emit(asio::cancellation_type::terminal); });
}

bool ViewerRelay::finished() const {
  return runner_->finished.load();
}

bool is_transient(const ProviderError& e) {
  // Other statuses, such as 401 or 500, count as persistent.
  if (e.kind == ProviderError::Kind::Http) return true;
  return e.kind == ProviderError::Kind::Status &&
         (e.status == 502 || e.status == 503 || e.status == 504);
}

AckReport ack_report(ViewerAck ack) {
  // Filled by position, so the order here must follow the members of AckReport.
  return AckReport{ack.ok, std::move(ack.narration_text), ack.audio_seconds,
                   std::move(ack.clip_path), std::move(ack.reason)};
}

// ---------------------------------------------------------------------------------------
// Moments

SessionResult<void> enqueue_viewer_trigger(Session& session, const QueuedTrigger& trigger) {
  // The viewer's persona counts only if the loaded content has it; " Beta " is looked up as
  // "beta". An empty or unknown name falls back to the session's persona as it is now.
  std::string override_id;
  {
    const std::string candidate = ascii_lower_trimmed(trigger.persona);
    if (!candidate.empty() && content_snapshot(session)->personas.contains(candidate)) {
      override_id = candidate;
    } else {
      override_id = session.settings.read([](const SessionSettings& s) { return s.persona_id; });
    }
  }
  std::optional<std::string> detail;
  // A context of nothing but white space gives no detail at all.
  const std::string_view context = trim_unicode_white(trigger.context);
  if (!context.empty()) {
    const std::string before =
        trigger.moment == "custom"
            ? fmt::format("The viewer {} wants a line about: \"", trigger.display_name)
            : fmt::format("{} adds: \"", trigger.display_name);
    detail = quoted_within_cap(before, context, "\"");
  }
  auto built = build_moment_item(session, TriggerSource::viewer, trigger.moment, std::move(detail),
                                 Priority::high);
  // Returns before the entry is emitted and the item pushed, which keeps a refused trigger out of
  // both the feed and the queue.
  if (!built) return std::unexpected(std::move(built.error()));
  built->item.persona_override = override_id;
  MomentItem item =
      attach_request(std::move(built->item), ViewerRequest{trigger.id, trigger.display_name});

  // The viewer's text is capped as a moment's is.
  const std::string asked =
      fmt::format("{} asked {} for {}", trigger.display_name, trigger.persona, trigger.moment);
  // Takes the context as it was sent, not trimmed: three spaces appear in quotes here although
  // they gave no detail above.
  auto entry = activity_entry_new(
      ActivityKind::trigger, trigger.context.empty()
                                 ? quoted_within_cap(asked, "", "")
                                 : quoted_within_cap(asked + " \u2014 \"", trigger.context, "\""));
  // Read while item is still whole; the push below moves it away.
  entry.event = item.event_id;
  entry.persona_id = override_id;
  entry.requested_by = trigger.display_name;
  entry.request_id = trigger.id;
  // Published before the push, so the feed shows the request ahead of anything that comes of it.
  emit(session, std::move(entry));

  session.director.with([&](Director& d) { director_push(d, std::move(item), built->events); });
  // Notified after the push and outside the director's lock, so a woken loop finds the item and
  // need not wait for the lock.
  session.loop.wake.notify();
  return {};
}

// ---------------------------------------------------------------------------------------
// The relay task

asio::awaitable<void> viewer_relay_loop(std::shared_ptr<Session> session,
                                        std::shared_ptr<ViewerQueue> queue,
                                        std::shared_ptr<ViewerRelayState> state) {
  Session& s = *session;
  const std::string channel(queue->channel());
  // One delay serves both kinds of failure; each branch doubles it up to its own cap.
  Duration delay = kErrorFirstDelay;
  bool reported = false;
  std::optional<MonoTime> streak_start;
  emit(s, activity_entry_new(ActivityKind::config,
                             fmt::format("Viewer triggers: polling {}", channel)));
  for (;;) {
    auto page = co_await queue->poll(kPollWaitSeconds);
    // A cancelled poll may still come back with a result: it is not handled.
    if (auto cs = co_await asio::this_coro::cancellation_state;
        cs.cancelled() != asio::cancellation_type::none)
      co_return;
    if (page) {
      // The exchange lets only the change from disconnected to connected reach the feed, not every
      // page.
      if (!state->connected.exchange(true))
        emit(s, activity_entry_new(ActivityKind::status,
                                   fmt::format("Viewer triggers connected: {}", channel)));
      state->reconnecting.store(false);
      state->muted.store(page->muted);
      state->last_error.with([](std::optional<std::string>& e) { e.reset(); });
      // A good page forgets the failures before it: the back-off restarts, the next error is
      // published again and a new streak gets the full window.
      delay = kErrorFirstDelay;
      reported = false;
      streak_start.reset();
      for (const QueuedTrigger& trigger : page->triggers) {
        // Testing and marking are one step under the lock, so a repeated id is skipped within a
        // page as well as across pages.
        const bool fresh = state->seen_ids.with(
            [&](std::set<std::string>& ids) { return ids.insert(trigger.id).second; });
        if (!fresh) continue;
        if (auto queued = enqueue_viewer_trigger(s, trigger); !queued) {
          const std::string text = format_session_error(queued.error());
          viewer_log().warn("viewer trigger rejected trigger={} error={}", trigger.id, text);
          // The id stays in seen_ids until this report gets through, so a redelivery in the
          // meantime is not tried again.
          ack_viewer_trigger(s, trigger.id,
                             AckReport{false, {}, 0, std::nullopt, "rejected: " + text});
        }
      }
      continue;
    }

    const ProviderError& e = page.error();
    const bool transient = is_transient(e);
    const MonoTime now = s.runtime.clock.now();
    // Set only on the first transient failure in a row, which also makes the dereference in the
    // next condition valid.
    if (transient && !streak_start) streak_start = now;
    if (transient && now - *streak_start < kTransientWindow) {
      // Entering the reconnecting state logs once and restarts the delay at 1 s, whatever an
      // earlier error left in it.
      if (!state->reconnecting.exchange(true)) {
        viewer_log().info("viewer triggers: relay unavailable, reconnecting channel={} error={}",
                          channel, e.text());
        delay = kReconnectFirstDelay;
      }
      state->connected.store(false);
      co_await s.runtime.clock.sleep(delay);
      delay = std::min<Duration>(delay * 2, kReconnectMaxDelay);
      continue;
    }
    // A persistent failure ends the streak, so a later outage gets a fresh 120 s. A transient one
    // past the window keeps its start and goes on taking this branch.
    if (!transient) streak_start.reset();
    state->connected.store(false);
    state->reconnecting.store(false);
    set_last_error(*state, e.text());
    // One entry per run of errors, until a page succeeds; last_error is refreshed each time.
    if (!reported) {
      emit(s,
           activity_entry_new(ActivityKind::error, fmt::format("Viewer triggers: {}", e.text())));
      reported = true;
    }
    co_await s.runtime.clock.sleep(delay);
    delay = std::min<Duration>(delay * 2, kErrorMaxDelay);
  }
}

std::shared_ptr<ViewerRelay> spawn_viewer_relay(Session& session,
                                                std::shared_ptr<ViewerQueue> queue) {
  auto state = std::make_shared<ViewerRelayState>();
  auto runner = std::make_shared<ViewerRelay::Runner>(session.runtime.executor);
  // The completion handler owns the runner, which keeps the strand and signal alive until the loop
  // has ended.
  asio::co_spawn(runner->strand, viewer_relay_loop(shared(session), queue, state),
                 asio::bind_cancellation_slot(runner->signal.slot(), [runner](std::exception_ptr) {
                   // Cancellation ends the loop with an
                   // exception out of its await.
                   runner->finished.store(true);
                 }));
  return std::make_shared<ViewerRelay>(std::move(queue), std::move(state), std::move(runner));
}

void apply_viewer_triggers(Session& session) {
  std::shared_ptr<ViewerQueue> q = session.viewer.queue.get();
  // Yields the relay to take down, or null when starting or keeping one was all there was to do.
  // The rest runs after this lock is released because it takes the director's lock.
  std::shared_ptr<ViewerRelay> old =
      session.viewer.relays.with([&](ViewerRelays& relays) -> std::shared_ptr<ViewerRelay> {
        // A null queue does not overwrite the old one; lines still being spoken at a stop need it
        // for their reports.
        if (q) relays.ack_queue = q;
        std::shared_ptr<ViewerRelay> relay = running_relay(relays.running);
        if (!relay) {
          if (q) relays.running = spawn_viewer_relay(session, q);
          return nullptr;
        }
        // Compares the objects, not the channels: a new queue object for the same channel restarts
        // the relay.
        if (relay->queue == q) return nullptr;
        relays.running.reset();
        relay->cancel();
        return relay;
      });
  if (!old) return;

  std::set<std::string> ids =
      old->state->seen_ids.with([](std::set<std::string>& s) { return std::exchange(s, {}); });
  std::vector<MomentItem> removed =
      session.director.with([](Director& d) { return take_request_items(d); });
  for (const std::string& id : ids) {
    const bool queued = std::any_of(removed.begin(), removed.end(), [&](const MomentItem& item) {
      return item.request && item.request->request_id == id;
    });
    // An id that is in flight but no longer queued, such as a line being spoken, is left for
    // whoever finishes it to report.
    if (!queued) continue;
    spawn_ack(
        session,
        fail_ack_on_stop(
            id, AckReport{false, {}, 0, std::nullopt, std::string("viewer_triggers_disabled")},
            old->queue));
  }
  emit(session, activity_entry_from_str(ActivityKind::config, "Viewer triggers: off"));

  if (!q) return;
  // Started only after the old paid items were taken out, so the sweep cannot catch a moment of
  // the new relay.
  auto fresh = spawn_viewer_relay(session, q);
  // The lock was free in between, so another relay may have been stored; it is swapped out and
  // cancelled rather than left polling beside this one.
  std::shared_ptr<ViewerRelayHandle> stale = session.viewer.relays.with(
      [&](ViewerRelays& relays) { return std::exchange(relays.running, fresh); });
  if (auto relay = running_relay(stale)) relay->cancel();
}

// ---------------------------------------------------------------------------------------
// Acknowledgements

void ack_viewer_trigger(Session& session, const std::string& request_id, AckReport report) {
  std::shared_ptr<ViewerQueue> queue;
  std::shared_ptr<ViewerRelayState> state;
  session.viewer.relays.with([&](const ViewerRelays& relays) {
    // Under the lock only the count and the pointers are taken; the task is spawned afterwards.
    // The count rises when the report is made, not when it is delivered.
    if (auto relay = running_relay(relays.running)) {
      (report.ok ? relay->state->served : relay->state->failed).fetch_add(1);
      queue = relay->queue;
      state = relay->state;
    } else {
      // Without a relay there are no counters and no seen_ids to update, so state stays null.
      queue = relays.ack_queue;
    }
  });
  if (!queue) {
    viewer_log().warn("no viewer queue to ack against trigger={}", request_id);
    return;
  }
  spawn_ack(session, ack_viewer_task(request_id, std::move(report), std::move(queue),
                                     shared(session), std::move(state)));
}

void spawn_clip_followup_ack(Session& session, std::string request_id, AckReport report) {
  std::shared_ptr<ViewerQueue> queue = session.viewer.relays.with([](const ViewerRelays& relays) {
    auto relay = running_relay(relays.running);
    return relay ? relay->queue : relays.ack_queue;
  });
  if (!queue) return;
  spawn_ack(session, clip_followup_ack(std::move(request_id), std::move(report), std::move(queue)));
}

ViewerStatus viewer_status_snapshot(const ViewerRelay& relay) {
  ViewerStatus status;
  status.channel = std::string(relay.queue->channel());
  status.connected = relay.state->connected.load();
  status.reconnecting = relay.state->reconnecting.load();
  status.muted = relay.state->muted.load();
  // Nests last_error inside seen_ids, the order that all code taking both must keep. The flags and
  // counters are read one by one, so the snapshot need not show a single instant.
  relay.state->seen_ids.with([&](const std::set<std::string>& ids) {
    // Includes triggers whose acknowledgement was given up.
    status.inflight = ids.size();
    status.last_error =
        relay.state->last_error.with([](const std::optional<std::string>& e) { return e; });
  });
  status.served = relay.state->served.load();
  status.failed = relay.state->failed.load();
  return status;
}

void install_viewer_hooks(SessionHooks& hooks) {
  // Lets session code reach this module through the hooks alone; they must be installed before the
  // session is created from its options.
  hooks.apply_viewer_triggers = [](Session& session) { apply_viewer_triggers(session); };
  hooks.ack_viewer_trigger = [](Session& session, const std::string& id, ViewerAck ack) {
    ack_viewer_trigger(session, id, ack_report(std::move(ack)));
  };
}

}  // namespace kestrelon
