// The session's main loop: one-shot requests, the director's step, waits and lines.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "session/obs_port.hpp"
#include "session/session.hpp"
#include "session/session_text.hpp"
#include "session/stingers/stinger_sets.hpp"
#include "session/viewer_port.hpp"

namespace kestrelon {

namespace asio = boost::asio;

namespace {

// Flags are looked at only at the top of a cycle, so this cap bounds how long one raised without a
// wake-up can go unseen while the loop sleeps.
constexpr auto kLongestWait = std::chrono::seconds(1);

// Reads and clears in one atomic step: a request raised while its work runs stays set for the next
// pass, and several raised before a pass become one.
bool take(std::atomic<bool>& flag) {
  return flag.exchange(false);
}

// The director's answer with the preset's event definitions, read from the content's
// snapshot: no lock of the content is held under the director's.
MomentBatch next_batch(Session& session) {
  static const EventDefs kNoEvents;
  // `events` may refer into `active`, so `active` has to stay in scope until the director has
  // answered.
  auto active = active_preset(session);
  const EventDefs& events = active ? active->preset.events : kNoEvents;
  return session.director.with([&](Director& d) { return director_next(d, events); });
}

// Looks for the current voice's stingers in the library, then on disk, and asks for a render last.
// Without a root or a key it ends quietly.
asio::awaitable<void> reload_stingers(std::shared_ptr<Session> session) {
  Session& s = *session;
  const auto root = stinger_root(s);
  if (!root) co_return;
  const auto key = current_set_key(s);
  if (!key) co_return;
  // The overload for an optional key gives nothing only when the key is absent, which the check
  // above has ruled out.
  const std::string text = *set_key_text(key);
  if (has_stinger_set(*s.stingers.library, text)) co_return;
  const bool manifest =
      s.runtime.hooks.has_set_manifest && s.runtime.hooks.has_set_manifest(*root, *key);
  if (manifest && s.runtime.hooks.stinger_set_dir) {
    const std::filesystem::path dir = s.runtime.hooks.stinger_set_dir(*root, *key);
    std::optional<std::size_t> loaded;
    try {
      auto load = [library = s.stingers.library, dir, text] {
        return load_stinger_set(*library, dir, text);
      };
      loaded = co_await s.runtime.blocking->run(std::move(load));
    } catch (...) {
      // A load that died says nothing to the user; the next reload request tries again.
      log_dropped_failure("stinger load", std::current_exception());
    }
    // Tests that a count came back, not its size: a load that returned zero is still announced,
    // one that threw is not.
    if (loaded)
      emit(s, activity_entry_new(ActivityKind::config, fmt::format("Loaded {} for this voice",
                                                                   counted(*loaded, "stinger"))));
    // Reached after a failed load too, so a set that has a manifest on disk does not go on to be
    // rendered.
    co_return;
  }
  const bool has_writer =
      s.providers.writer.read([](const std::shared_ptr<Writer>& w) { return w != nullptr; });
  if (settings_snapshot(s).stingers_auto && has_writer && s.runtime.hooks.render_stinger_set_auto)
    s.runtime.hooks.render_stinger_set_auto(session, *key);
}

// Opening and closing devices can take a while: the loop awaits it on the blocking pool.
asio::awaitable<void> run_blocking_hook(Session& s, const std::function<void(Session&)>& hook) {
  // Capturing by reference works because this coroutine stays suspended, with both references
  // valid, until the call is done. What the hook throws comes out of the await and ends the loop's
  // pass.
  auto call = [&s, &hook] { hook(s); };
  co_await s.runtime.blocking->run(std::move(call));
}

// Each flag is cleared before its work starts, so a step that throws is not repeated by itself,
// while the flags after it stay raised. If `mic` throws, `obs` is still set for the next run. A
// request whose hook is unset is dropped.
asio::awaitable<void> apply_flags(std::shared_ptr<Session> session) {
  Session& s = *session;
  if (take(s.loop.flags.reload_stingers)) co_await reload_stingers(session);
  if (take(s.loop.flags.mic) && s.runtime.hooks.apply_mic)
    co_await run_blocking_hook(s, s.runtime.hooks.apply_mic);
  if (take(s.loop.flags.obs)) apply_obs(s);
  if (take(s.loop.flags.adapters) && s.runtime.hooks.sync_adapters)
    s.runtime.hooks.sync_adapters(s);
  if (take(s.loop.flags.viewer) && s.runtime.hooks.apply_viewer_triggers)
    s.runtime.hooks.apply_viewer_triggers(s);
  // A bed that failed is reopened here too, without a request: nothing else watches it.
  if ((take(s.loop.flags.clip_bed) || clip_bed_needs_reopen(s.bed, s.runtime.clock.now())) &&
      s.runtime.hooks.apply_clip_bed)
    co_await run_blocking_hook(s, s.runtime.hooks.apply_clip_bed);
}

// Sends through its own copy of the link, which keeps the link alive if the slot is replaced
// meanwhile. With no link the message is dropped.
void tell_obs(Session& session, ObsMsg msg) {
  if (std::shared_ptr<ObsLink> link = session.obs.link.get()) link->send(std::move(msg));
}

asio::awaitable<void> run_line(std::shared_ptr<Session> session, MomentBatch::Batch batch) {
  Session& s = *session;
  s.director.with([](Director& d) { d.speaking = true; });
  s.loop.busy.store(true);
  tell_obs(s, ObsLineStarted{});
  // Copied out first, because the batch is moved into speak_line and the acknowledgement needs the
  // request afterwards.
  const std::optional<ViewerRequest> request = batch.request;
  const bool urgent = batch.urgent;

  LineOutcome outcome = co_await speak_line(session, std::move(batch), urgent);

  if (request && s.runtime.hooks.ack_viewer_trigger) {
    ViewerAck ack;
    if (const auto* spoken = std::get_if<LineSpoken>(&outcome)) {
      ack.ok = true;
      ack.narration_text = spoken->text;
      ack.audio_seconds = spoken->audio_seconds;
    } else if (std::holds_alternative<LineSkipped>(outcome)) {
      ack.reason = "skipped";
    } else {
      // Only the error alternative is left here. A writer failing with "http error: down" is
      // acknowledged as "error: http error: down".
      ack.reason = "error: " + std::get<SessionError>(outcome).text();
    }
    s.runtime.hooks.ack_viewer_trigger(s, request->request_id, std::move(ack));
  }
  if (const auto* error = std::get_if<SessionError>(&outcome); error && !error->already_reported())
    emit(s, activity_entry_new(ActivityKind::error, error->text()));
  s.loop.busy.store(false);
  tell_obs(s, ObsLineEnded{});
  std::optional<std::string> spoken_text;
  if (const auto* spoken = std::get_if<LineSpoken>(&outcome)) spoken_text = spoken->text;
  // Runs for every outcome. The text stays empty for a skipped or failed line, so that line does
  // not join the recent ones.
  s.director.with([&](Director& d) { mark_spoken(d, std::move(spoken_text)); });
}

}  // namespace

// Each cycle either sleeps or speaks one line. There is no normal return: it ends by an exception,
// cancellation included.
asio::awaitable<void> session_main_loop(std::shared_ptr<Session> session) {
  Session& s = *session;
  for (;;) {
    co_await apply_flags(session);
    // At rest the director answers without the preset's event definitions, so an idle
    // cycle does not copy them.
    const std::optional<MomentBatch::Wait> idle =
        s.director.with([](Director& d) { return director_idle_wait(d); });
    MomentBatch next = idle ? MomentBatch{*idle} : next_batch(s);
    if (const MomentBatch::Wait* wait = next.wait()) {
      // A wait of 0.3 s is kept, one of 5 s becomes 1 s; the director is then asked again for what
      // remains.
      const Duration d = std::min<Duration>(wait->duration, kLongestWait);
      (void)co_await s.loop.wake.wait_for(s.runtime.clock, d);
      continue;
    }
    co_await run_line(session, std::move(*next.batch()));
  }
}

std::optional<std::string> set_key_text(const std::optional<SetKey>& key) {
  if (!key) return std::nullopt;
  return set_key_text(*key);
}

std::optional<std::string> loaded_set_key(const std::optional<std::string>& text,
                                          const Session& session) {
  if (!text) return std::nullopt;
  if (!has_stinger_set(*session.stingers.library, *text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> stinger_root(const Session& session) {
  return session.stingers.root.get();
}

// The root is normalised before it is stored, so readers get one form. Passing none clears it, and
// stinger reloads then do nothing.
void set_stinger_root(Session& session, std::optional<std::filesystem::path> root) {
  if (root) root = stinger_root_form(*root);
  session.stingers.root.set(std::move(root));
}

std::optional<SetKey> current_set_key(const Session& session) {
  std::shared_ptr<Speaker> speaker = session.providers.speaker.get();
  if (!speaker) return std::nullopt;
  return current_set_key(session, *speaker);
}

// Provider, voice, persona and preset together name a set, so changing one of them leads to
// another set. There is no key when the persona is not in the content or has no voice for this
// speaker.
std::optional<SetKey> current_set_key(const Session& session, const Speaker& speaker) {
  const SessionSettings settings = settings_snapshot(session);
  const ContentSnapshot content = content_snapshot(session);
  auto persona = find_persona(*content, settings.persona_id);
  if (!persona) return std::nullopt;
  const Persona& p = **persona;
  auto voice = voice_for_persona(settings, p, speaker.name());
  if (!voice) return std::nullopt;
  return SetKey{std::string(speaker.name()), std::move(*voice), p.id, settings.preset_id};
}

}  // namespace kestrelon
