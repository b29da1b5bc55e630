// The status snapshot. Each part is copied under its own lock in the session's lock
// order; the picture may mix two neighbouring instants, never a torn value.
#include "session/clip_bed.hpp"
#include "session/obs_port.hpp"
#include "session/session.hpp"
#include "session/viewer_port.hpp"

namespace kestrelon {

namespace {

// Copies the name while the slot is locked, because the view may point into a provider that
// another thread is about to replace. An empty slot gives no name.
template <class P>
std::optional<std::string> provider_name(const RwSlot<std::shared_ptr<P>>& slot) {
  return slot.read([](const std::shared_ptr<P>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return std::string(p->name());
  });
}

}  // namespace

SessionStatus status_snapshot(Session& session) {
  SessionStatus status;
  // One copy for both ids, so persona and preset come from the same settings.
  const SessionSettings settings = session.settings.get();
  status.persona_id = settings.persona_id;
  status.preset_id = settings.preset_id;

  const MonoTime now = session.runtime.clock.now();
  session.director.with([&](const Director& d) {
    status.pending = d.queue.size();
    // A hold that has run out counts as not muted even while it is still stored: a hold until
    // second 10 mutes at 9 but no longer at 10.
    status.muted = d.hold_until.has_value() && *d.hold_until > now;
  });
  status.speaking = session.loop.busy.load();

  status.writer = provider_name(session.providers.writer);
  status.speaker = provider_name(session.providers.speaker);
  // Works on a copied pointer, so the stream outlives the query even if the slot changes.
  if (std::shared_ptr<OutputStream> out = session.output.stream.get())
    status.audio = output_status(*out);
  // Writer, speaker and output are what readiness needs; a missing transcriber, OBS link or
  // microphone does not affect it.
  status.ready =
      status.writer.has_value() && status.speaker.has_value() && status.audio.has_value();
  status.transcriber = provider_name(session.providers.transcriber);
  if (std::shared_ptr<ObsLink> link = session.obs.link.get()) status.obs = link->status();

  session.viewer.relays.with([&](const ViewerRelays& relays) {
    if (relays.running) status.viewer = relays.running->status();
  });
  status.clips = clips_status(session);
  // Without a microphone the field stays empty, which differs from one that is present but not
  // listening.
  session.mic.with([&](const std::optional<MicRuntime>& mic) {
    if (!mic) return;
    const MicRuntime::Cells& cells = *mic->cells;
    MicStatus m;
    m.device = cells.device.with([](const std::string& d) { return d; });
    m.listening = cells.listening.load();
    m.level_db = cells.level_db.load();
    m.speaking = cells.speaking.load();
    // Taken from the session's stats, not from the microphone's cells like its neighbours.
    m.heard = session.stats.heard.load();
    m.error = cells.error.with([](const std::optional<std::string>& e) { return e; });
    status.mic = std::move(m);
  });
  session.stats.lines.with([&](const LineStats& s) {
    status.lines_spoken = s.lines_spoken;
    status.last_ttfa_ms = s.last_ttfa_ms;
  });
  return status;
}

// Without a clip configuration the directory and ffmpeg stay unset, but the bed and the available
// clips are still reported.
ClipsStatus clips_status(Session& session) {
  ClipsStatus status;
  session.clips.config.read([&](const std::optional<ClipConfig>& config) {
    if (!config) return;
    status.dir = config->dir.string();
    if (config->ffmpeg) status.ffmpeg = config->ffmpeg->string();
  });
  session.bed.running.with([&](const std::shared_ptr<ClipBed>& bed) {
    if (bed) status.bed_device = bed->device_name();
  });
  status.bed_error = session.bed.error.with([](const std::optional<std::string>& e) { return e; });
  // Lists only the activity ids, in the order the candidates are held.
  session.clips.candidates.with([&](const std::deque<ClipCandidate>& clips) {
    for (const ClipCandidate& c : clips)
      status.available.push_back(c.activity_id);
  });
  return status;
}

// An unknown game gives no value, while a known one gives its state even if its adapter is off.
// Only the copy loses its previous state; the feed keeps its own.
std::optional<GsiState> gsi_status(const Session& session, std::string_view game) {
  const GameStates::Feed* feed = session.games.find(game);
  if (feed == nullptr) return std::nullopt;
  return feed->state.with([](const GsiState& s) {
    GsiState copy = s;
    copy.previous.reset();
    return copy;
  });
}

}  // namespace kestrelon
