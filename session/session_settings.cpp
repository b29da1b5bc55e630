// Settings application and the provider slots.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "session/obs_port.hpp"
#include "session/session.hpp"
#include "session/session_log.hpp"

namespace kestrelon {

// Maps a volume of 0 to 100 onto a gain of 0 to 1 along a curve: 50 gives 0.5^1.7, about 0.31.
// Larger values are clamped, so 120 gives 1.
float volume_gain(std::uint8_t volume) {
  const float v = static_cast<float>(volume > 100 ? 100 : volume) / 100.0f;
  return std::pow(v, 1.7f);
}

namespace {

constexpr float kOutputSeconds = 8.0f;

// The flag is stored before the wake, so the woken loop sees it. Requests made before the loop
// reads the flag merge into one.
void request_main_loop(Session& session, std::atomic<bool>& flag) {
  flag.store(true);
  session.loop.wake.notify();
}

}  // namespace

// Checks persona and preset before it stores anything, so a rejected update leaves the old
// settings in force. An output that fails to open is only reported: the new settings stay and the
// call still succeeds.
SessionResult<void> update_settings(Session& session, SessionSettings next) {
  {
    const ContentSnapshot content = content_snapshot(session);
    if (auto p = find_persona(*content, next.persona_id); !p)
      return std::unexpected(SessionError::content(p.error()));
    if (auto p = find_preset(*content, next.preset_id); !p)
      return std::unexpected(SessionError::content(p.error()));
  }
  session.settings.set(next);
  // The director holds its own copy of the chattiness, which must follow each change.
  session.director.with([&](Director& d) { d.dial = next.chattiness; });

  // The device the open output was asked for, not the previous setting: a change that
  // failed to open is then tried again by the next update.
  std::shared_ptr<OutputStream> open;
  bool same_device = false;
  // The stream and the device it was asked for are read under the stream's lock, the one
  // open_output holds while changing both, so the two belong together.
  session.output.stream.read([&](const std::shared_ptr<OutputStream>& current) {
    open = current;
    same_device = session.output.request.with(
        [&](const std::optional<std::string>& asked) { return asked == next.output_device; });
  });
  // On the same device only the gain changes and the sound plays on. A different device, or no
  // open stream, leads to a new open.
  if (open && same_device) {
    set_output_volume(*open, volume_gain(next.volume));
  } else if (auto opened = open_output(session); !opened) {
    emit(session,
         activity_entry_new(ActivityKind::error, fmt::format("Audio: {}", opened.error().text())));
  }
  // Lets go of the stream here, so this call does not keep a replaced one alive.
  open.reset();

  auto entry = activity_entry_new(
      ActivityKind::config, fmt::format("{} \u00b7 {} \u00b7 {}", next.persona_id, next.preset_id,
                                        vibe_label(next.vibe)));
  entry.persona_id = next.persona_id;
  emit(session, std::move(entry));

  request_main_loop(session, session.loop.flags.reload_stingers);
  // Needs no wake of its own: the next request wakes the loop after this store. The adapters flag
  // below relies on the same order.
  session.loop.flags.mic.store(true);
  request_main_loop(session, session.loop.flags.obs);
  session.loop.flags.adapters.store(true);
  request_main_loop(session, session.loop.flags.clip_bed);
  return {};
}

// Opens the configured device and swaps it in only once it works. A failed open leaves the current
// stream and the remembered device as they were.
SessionResult<AudioStatus> open_output(Session& session) {
  const std::string device =
      session.settings.read([](const SessionSettings& s) { return s.output_device; });
  auto stream = session.runtime.output_opener(device, kOutputSeconds);
  if (!stream) return std::unexpected(SessionError::audio(std::move(stream.error())));
  std::shared_ptr<OutputStream> fresh = std::move(*stream);
  // Read after the open, so a volume set while the device was opening is taken into account.
  const std::uint8_t volume =
      session.settings.read([](const SessionSettings& s) { return s.volume; });
  set_output_volume(*fresh, volume_gain(volume));
  AudioStatus status = output_status(*fresh);

  std::shared_ptr<OutputStream> previous =
      session.output.stream.write([&](std::shared_ptr<OutputStream>& current) {
        // Changed together with the stream under its lock; otherwise update_settings could pair
        // the new stream with the old device.
        session.output.request.with([&](std::optional<std::string>& asked) { asked = device; });
        return std::exchange(current, fresh);
      });
  // Released here, outside the lock; it stops once no line or sound holds it any more.
  previous.reset();
  // True when the output had been lost, which decides between telling a return and telling a plain
  // open.
  const bool was_lost = session.output.health.with([](DeviceHealth& h) { return h.recover(); });
  if (was_lost)
    emit(session,
         activity_entry_new(ActivityKind::status, fmt::format("Output back: {} @ {} Hz",
                                                              status.device, status.sample_rate)));
  else
    emit(session,
         activity_entry_new(ActivityKind::config,
                            fmt::format("Output: {} @ {} Hz", status.device, status.sample_rate)));
  return status;
}

// Takes a failed stream out of use and picks the error for its holder. Several holders may report
// the same stream; only the one that finds it in the slot records the loss, so it is told once.
// The others get an error marked as already reported while the output is lost.
SessionError drop_failed_output(Session& session, const std::shared_ptr<OutputStream>& failed) {
  std::shared_ptr<OutputStream> taken =
      session.output.stream.write([&](std::shared_ptr<OutputStream>& current) {
        // Compares identity, so a late report about an old stream cannot remove its replacement.
        return current == failed ? std::exchange(current, {}) : std::shared_ptr<OutputStream>{};
      });
  const bool own = taken != nullptr;
  taken.reset();
  const std::string text = fmt::format("output lost: {}", output_failure(*failed));
  bool first = false, lost = false;
  session.output.health.with([&](DeviceHealth& h) {
    if (own) first = h.lose();
    lost = h.lost;
  });
  if (first) emit(session, activity_entry_new(ActivityKind::error, "Audio: " + text));
  if (lost) return SessionError::reported(text);
  // A stream that the slot no longer held while the output is well (a line kept it
  // across a change of device) fails only its holder.
  return SessionError::audio(AudioError::stream(output_failure(*failed)));
}

// Gives the current stream if it works, otherwise drops it and tries to reopen. The health record
// decides when a try is allowed, so frequent callers do not each open the device.
SessionResult<std::shared_ptr<OutputStream>> usable_output(Session& session) {
  std::shared_ptr<OutputStream> out = session.output.stream.get();
  if (out && !output_failed(*out)) return out;
  if (out) (void)drop_failed_output(session, out);
  const MonoTime now = session.runtime.clock.now();
  // Copied after the drop above, so a loss found just now counts. The copy also keeps the state
  // from before the try, which the failure branch needs.
  const DeviceHealth health = session.output.health.with([](const DeviceHealth& h) { return h; });
  if (!health.may_reopen(now))
    return std::unexpected(SessionError::reported("output lost: waiting for the device"));
  auto opened = open_output(session);
  if (!opened) {
    // With no loss on record nobody has been told yet, so the caller gets the full error.
    if (!health.lost) return std::unexpected(std::move(opened.error()));
    // Still gone: its loss has been told once, the tries are only logged.
    session.output.health.with([&](DeviceHealth& h) { h.reopen_failed(now); });
    session_log().warn("output reopen failed error={}", opened.error().text());
    return std::unexpected(SessionError::reported("output lost: " + opened.error().text()));
  }
  // Read again because open_output returns only a status, and another thread may have emptied or
  // replaced the slot since.
  out = session.output.stream.get();
  if (!out) return std::unexpected(SessionError::reported("output lost: closed"));
  return out;
}

namespace {

// The name is taken before the provider is moved into the slot. A null provider empties the slot
// and is logged as "none".
template <class P>
void install(Session& session, RwSlot<std::shared_ptr<P>>& slot, std::shared_ptr<P> provider,
             std::string_view label) {
  const std::string name = provider ? std::string(provider->name()) : std::string("none");
  slot.set(std::move(provider));
  emit(session, activity_entry_new(ActivityKind::config, fmt::format("{}: {}", label, name)));
}

}  // namespace

// The stingers are requested again after the new writer is in place, so the reload finds it.
// set_speaker does the same.
void set_writer(Session& session, std::shared_ptr<Writer> writer) {
  install(session, session.providers.writer, std::move(writer), "Writer");
  request_main_loop(session, session.loop.flags.reload_stingers);
}

void set_speaker(Session& session, std::shared_ptr<Speaker> speaker) {
  install(session, session.providers.speaker, std::move(speaker), "Speaker");
  request_main_loop(session, session.loop.flags.reload_stingers);
}

// Asks for no stinger reload, unlike the writer and the speaker.
void set_transcriber(Session& session, std::shared_ptr<Transcriber> transcriber) {
  install(session, session.providers.transcriber, std::move(transcriber), "Speech-to-text");
}

// A running link is sent the new settings; without one, the hook starts it and the slot keeps the
// result. With neither link nor hook, nothing happens.
void apply_obs(Session& session) {
  const ObsSettings obs = session.settings.read([](const SessionSettings& s) { return s.obs; });
  std::optional<std::string> password = session.obs.password.get();
  if (std::shared_ptr<ObsLink> link = session.obs.link.get()) {
    link->send(ObsNewSettings{obs, std::move(password)});
    return;
  }
  if (!session.runtime.hooks.spawn_obs_task) return;
  session.obs.link.set(session.runtime.hooks.spawn_obs_task(session, obs, std::move(password)));
}

}  // namespace kestrelon
