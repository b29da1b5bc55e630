// Moments, heard speech, mute and the game-state posts.
#include <utility>

#include <fmt/format.h>

#include "core/event_match.hpp"
#include "core/prompt.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "session/session.hpp"
#include "session/session_text.hpp"
#include "session/viewer_port.hpp"

namespace kestrelon {

namespace {

// Turns an event id into words for a sentence: "double_kill" becomes "double kill". Multi-byte
// UTF-8 characters pass through whole, since none of their bytes can equal either separator.
std::string spaced_name(std::string_view id) {
  std::string name(id);
  for (char& c : name)
    if (c == '_' || c == '-') c = ' ';
  return name;
}

}  // namespace

// Builds a moment without queueing it. The content and events go back with the item, so the caller
// describes and queues it against the same definitions it was built from. Fails only when there is
// no active preset to read.
SessionResult<BuiltMoment> build_moment_item(Session& session, TriggerSource source,
                                             std::string_view event_id,
                                             std::optional<std::string> context,
                                             std::optional<Priority> priority) {
  auto active = active_preset(session);
  if (!active) return std::unexpected(SessionError::content(std::move(active.error())));
  const EventDefs& events = active->preset.events;
  // Looked up under the caller's own id, before an unknown one is replaced by "custom", and used
  // only when the caller gave no priority.
  const Priority fallback = effective_priority(active->preset, event_id);
  const bool known = event_id == "custom" || events.contains(std::string(event_id));
  // Nothing past the detail's cap can reach the detail: longer texts are cut first, so a
  // huge name or context is never copied or formatted whole.
  if (context && context->size() > kMaxMomentTextChars)
    context = std::string(utf8::first_chars(*context, kMaxMomentTextChars));

  MomentItem item;
  item.priority = priority.value_or(fallback);
  if (known) {
    item.event_id = std::string(event_id);
    item.detail = std::move(context);
  } else {
    // An id the preset does not define is kept as text: "first_blood" with the context "Nice shot"
    // becomes a custom moment reading: The player flagged a "first blood" moment. Nice shot
    const std::string name = spaced_name(utf8::first_chars(event_id, kMaxMomentTextChars));
    item.event_id = "custom";
    if (context && !trim_unicode_white(*context).empty()) {
      item.detail = fmt::format("The player flagged a \"{}\" moment. {}", name, *context);
    } else {
      item.detail = fmt::format("The player flagged a \"{}\" moment.", name);
    }
  }
  // Name and context were each cut to the cap separately, so the sentence that joins them can
  // still exceed it.
  if (item.detail) item.detail = std::string(utf8::first_chars(*item.detail, kMaxMomentTextChars));
  item.queued_at = session.runtime.clock.now();
  item.id = new_uuid();
  item.source = source;
  return BuiltMoment{std::move(item), std::move(active->content), events};
}

// Builds, announces, queues, then wakes the loop. When the build fails, nothing is logged or
// queued and the error goes to the caller.
SessionResult<void> push_event(Session& session, TriggerSource source, std::string_view event_id,
                               std::optional<std::string> context,
                               std::optional<Priority> priority) {
  auto built = build_moment_item(session, source, event_id, std::move(context), priority);
  if (!built) return std::unexpected(std::move(built.error()));
  // The entry is rendered and emitted while the item is still whole, because the push below moves
  // it away. It also puts the trigger in the log ahead of any line the moment leads to.
  auto entry = activity_entry_new(ActivityKind::trigger, render_moment(built->item, built->events));
  entry.event = built->item.event_id;
  emit(session, std::move(entry));
  session.director.with(
      [&](Director& d) { director_push(d, std::move(built->item), built->events); });
  // Comes after the push, so the loop that wakes finds the moment in the queue.
  session.loop.wake.notify();
  return {};
}

// Returns true when the speech became a moment, false when it was ignored, and an error when the
// preset or the push failed.
SessionResult<bool> handle_heard_text(Session& session, std::string_view raw) {
  // Trimmed a second time because the cut can leave white space at the new end.
  const std::string_view text =
      utf8::trim(utf8::first_chars(trim_unicode_white(raw), kMaxMomentTextChars));
  // Counts bytes, not characters: "ok" is dropped here.
  if (text.size() < 3) return false;
  const std::string lower = utf8::ascii_lower(text);
  // Compares the whole text: "Thanks" is dropped, "thanks for the help" goes on.
  if (lower == "thank you" || lower == "thanks" || lower == "hmm" || lower == "you") return false;

  auto active = active_preset(session);
  if (!active) return std::unexpected(SessionError::content(std::move(active.error())));
  const std::optional<std::string> matched = match_transcript(active->preset, text);
  std::string context = quoted_within_cap("The player says: \"", text, "\"");
  // A match counts at any length, so a two-word phrase can fire its event; the word minimum below
  // applies only to unmatched speech.
  if (matched) {
    if (auto pushed =
            push_event(session, TriggerSource::mic, *matched, std::move(context), std::nullopt);
        !pushed)
      return std::unexpected(std::move(pushed.error()));
    return true;
  }
  // Unmatched speech needs four words: "what a great shot" becomes a custom moment, "nice shot" is
  // ignored.
  if (count_words(text) < 4) return false;
  if (auto pushed =
          push_event(session, TriggerSource::mic, "custom", std::move(context), std::nullopt);
      !pushed)
    return std::unexpected(std::move(pushed.error()));
  return true;
}

// Mutes the director first and stops the output second, so that a new line is not let through
// between the two. The items the director hands back are answered here if they carry a viewer
// request.
void mute_for(Session& session, std::uint64_t seconds) {
  std::vector<MomentItem> paid = session.director.with(
      [&](Director& d) { return director_mute(d, saturating_seconds(seconds)); });
  // The acknowledgements go out after the director's lock is released, and only if the hook is
  // installed.
  if (session.runtime.hooks.ack_viewer_trigger) {
    for (MomentItem& item : paid) {
      if (!item.request) continue;
      ViewerAck ack;
      ack.reason = "streamer_muted";
      session.runtime.hooks.ack_viewer_trigger(session, item.request->request_id, std::move(ack));
    }
  }
  // The local pointer keeps the stream alive through the stop even if another thread replaces it
  // in the slot.
  if (std::shared_ptr<OutputStream> out = session.output.stream.get()) stop_output(*out);
  emit(session, activity_entry_new(ActivityKind::status, fmt::format("Muted for {}s", seconds)));
}

// Clears the hold before waking the loop, which then looks at the queue again without waiting for
// the old hold to run out.
void unmute(Session& session) {
  session.director.with([](Director& d) { d.hold_until.reset(); });
  emit(session, activity_entry_from_str(ActivityKind::status, "Unmuted"));
  session.loop.wake.notify();
}

// Returns how many moments the document produced, including those whose push failed. An unknown
// game, a feed without a parser and a disabled adapter all give 0.
std::uint64_t handle_game_state(Session& session, std::string_view game,
                                const json::Value& document) {
  GameStates::Feed* feed = session.games.find(game);
  if (feed == nullptr || !feed->definition.parse) return 0;
  // The state advances also while the adapter is off, so enabling it later does not
  // replay older changes.
  std::vector<GameMoment> moments = feed->state.with(
      [&](GsiState& s) { return feed->definition.parse(s, document, session.runtime.clock); });
  // Copied out, so the settings lock is not held during the pushes below.
  const auto adapters = session.settings.read([](const SessionSettings& s) { return s.adapters; });
  bool enabled = false;
  for (const auto& id : adapters)
    enabled = enabled || id == feed->definition.adapter_id;
  if (!enabled) return 0;
  for (GameMoment& m : moments) {
    // A failed push is told in the activity log and the loop goes on, so the remaining moments
    // still get their turn.
    if (auto pushed = push_event(session, TriggerSource::game_adapter, m.event_id,
                                 std::move(m.context), std::nullopt);
        !pushed) {
      emit(session, activity_entry_new(ActivityKind::error,
                                       fmt::format("{}: {}", feed->definition.error_prefix,
                                                   pushed.error().text())));
    }
  }
  return moments.size();
}

}  // namespace kestrelon
