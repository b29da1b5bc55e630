/*
 * Keeps a session's clip bed capture in line with its settings and exports spoken lines as clip
 * files. An export starts in clip_export_task, whose coroutine copies the configuration and the
 * chosen line out of the session, runs write_clip_files on the blocking pool and then reports the
 * result as activity. The files are built under temporary names and renamed when complete.
 * apply_clip_bed is meant to be called repeatedly: what it leaves in session.bed lets a later call
 * reopen a lost device or report it back. install_clip_hooks connects both jobs to the session.
 */
#include "session/clips/clips.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "audio/devices.hpp"
#include "core/durable_file.hpp"
#include "core/wav.hpp"
#include "session/clips/clip_mix.hpp"
#include "session/clips/clip_video.hpp"
#include "session/session_log.hpp"
#include "session/viewer/viewer_relay.hpp"

namespace kestrelon {

namespace {

SessionError export_error(std::string_view what) {
  return SessionError::message(fmt::format("clip export: {}", what));
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::string_view bytes) {
  return write_file_durable(path, bytes);
}

// Moves a finished file from its export-private name to its final one.
std::expected<void, std::string> publish(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  std::error_code ec;
  // Source and target are in the same folder, so this is a plain rename and the final name never
  // shows a half-written file.
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  // An error from here is returned although the file already has its final name.
  return sync_folder(to.parent_path());
}

// For clean-up paths, where a missing file is fine and an earlier error is the one to report.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

// Puts newlines only between lines: "a" and "b" give "a\nb", and an empty list gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

void set_clip_config(Session& session, std::optional<ClipConfig> config) {
  // Built before the configuration is moved into the session, after which it could no longer be
  // read.
  const std::string text =
      config ? fmt::format("Clips: {} ({})", config->dir.string(),
                           config->ffmpeg ? "mp4" : "wav only \u2014 ffmpeg not found")
             : std::string("Clips: off");
  session.clips.config.set(std::move(config));
  emit(session, activity_entry_new(ActivityKind::config, text));
}

// Compares the running bed with the settings, then keeps it, closes it or opens another. Each lock
// is held only for a short read or write, never while a device is opened. A loss is worked off
// over several calls: one notices it, a later one reopens after the pause, and a further one
// announces the return.
void apply_clip_bed(Session& session, const BedOpener& open) {
  std::string device;
  std::uint32_t seconds = 5;
  session.settings.read([&](const SessionSettings& s) {
    device = std::string(trim_unicode_space(s.clip_bed_device));
    // Five seconds is the floor: a setting of 3 gives 5, while 30 stays 30.
    seconds = std::max<std::uint32_t>(s.clip_seconds, 5);
  });
  // Read once, so that every health decision in this call uses the same moment.
  const MonoTime now = session.runtime.clock.now();

  // The running bed stays while it is the one asked for and still records; a reopened
  // one that has stayed up long enough is back.
  std::optional<std::string> failed;
  if (!device.empty()) {
    std::string name;
    const bool keep = session.bed.running.with([&](const std::shared_ptr<ClipBed>& bed) {
      // The cast gives null for an empty slot as well as for another kind of bed, and neither is
      // kept.
      const auto* running = dynamic_cast<const RunningBed*>(bed.get());
      // Returns before the failure is read, so a bed that no longer matches the settings is
      // replaced without being reported as lost.
      if (!running || running->request() != device || running->seconds() != seconds) return false;
      failed = running->failure();
      name = running->device_name();
      return !failed;
    });
    if (keep) {
      const bool back = session.bed.lost.with([&](std::optional<LostBed>& lost) {
        if (!lost || !lost->health.settled(now)) return false;
        // With the record cleared, the return is announced once and the next failure counts as a
        // new loss.
        lost.reset();
        return true;
      });
      if (back)
        emit(session,
             activity_entry_new(ActivityKind::status, fmt::format("Clip bed back: {}", name)));
      return;
    }
  }
  // The old bed is taken out under the lock and closed outside it.
  std::shared_ptr<ClipBed> old = session.bed.running.with(
      [](std::shared_ptr<ClipBed>& bed) { return std::exchange(bed, {}); });
  const bool was_running = old != nullptr;
  // Lets go of the old capture before a new one is opened further down, so this function never
  // holds two at once.
  old.reset();

  // An empty device means off. Error and loss record are cleared each time, but the message
  // appears only if a bed was running, so repeated calls stay quiet.
  if (device.empty()) {
    session.bed.error.with([](std::optional<std::string>& e) { e.reset(); });
    session.bed.lost.with([](std::optional<LostBed>& lost) { lost.reset(); });
    if (was_running) emit(session, activity_entry_new(ActivityKind::config, "Clip bed: off"));
    return;
  }
  if (failed) {
    session.bed.error.with([&](std::optional<std::string>& e) { e = failed; });
    // A bed that fails soon after it was reopened is still the same loss.
    const bool told = session.bed.lost.with([&](std::optional<LostBed>& lost) {
      // A record belongs to one device and length together: going from 10 to 20 seconds on the
      // same device starts a fresh one.
      if (!lost || lost->request != device || lost->seconds != seconds)
        lost = LostBed{device, seconds, DeviceHealth{}};
      return lost->health.fail(now);
    });
    if (told)
      emit(session,
           activity_entry_new(ActivityKind::error, fmt::format("Clip bed lost: {}", *failed)));
    else
      session_log().warn("clip bed failed again soon after reopening error={}", *failed);
  }
  // A lost bed is reopened when its pause is over; a change of the setting forgets it.
  bool reopening = false, due = true;
  session.bed.lost.with([&](std::optional<LostBed>& lost) {
    if (lost && (lost->request != device || lost->seconds != seconds)) lost.reset();
    reopening = lost.has_value();
    // Without a loss record there is no pause to wait for, so a first start or a changed setting
    // opens at once.
    due = !lost || lost->health.may_reopen(now);
  });
  // During the pause no bed runs and the stored error stays visible; a later call has to take it
  // up again.
  if (!due) return;

  auto opened = open ? open(device, seconds) : open_bed_capture(device, seconds);
  if (!opened) {
    const std::string text = audio_error_display(opened.error());
    session.bed.error.with([&](std::optional<std::string>& e) { e = text; });
    if (reopening) {
      session.bed.lost.with([&](std::optional<LostBed>& lost) {
        // Tested again because the lock was released while the device was being opened.
        if (lost) lost->health.reopen_failed(now);
      });
      // Repeated failures of the same loss go to the log only, so the activity list is not filled
      // by every attempt; the stored error text is still updated.
      session_log().warn("clip bed reopen failed error={}", text);
      return;
    }
    emit(session, activity_entry_new(ActivityKind::error, fmt::format("Clip bed: {}", text)));
    return;
  }
  auto bed = std::make_shared<RunningBed>(device, std::move(*opened));
  // Taken now because the bed is moved into the slot on the next line.
  const std::string name = bed->device_name();
  session.bed.running.with([&](std::shared_ptr<ClipBed>& slot) { slot = std::move(bed); });
  session.bed.error.with([](std::optional<std::string>& e) { e.reset(); });
  // A reopened bed is told back once it has stayed up; a new one at once.
  if (reopening) {
    // The record is kept rather than cleared: the keep branch above needs it to announce the
    // return once the bed has settled.
    session.bed.lost.with([&](std::optional<LostBed>& lost) {
      if (lost) lost->health.reopened(now);
    });
    return;
  }
  emit(session,
       activity_entry_new(ActivityKind::config, fmt::format("Clip bed: {} ({} s)", name, seconds)));
}

// Blocks on file writes and on ffmpeg, so it belongs on a pool thread. Success gives the path of
// the MP4, or of the WAV when no ffmpeg is configured. If the video step fails, it still tries to
// leave the sound and the caption under their final names, and returns the error.
SessionResult<ClipExport> write_clip_files(const ClipConfig& config, const ClipCandidate& candidate,
                                           std::stop_token stop) {
  const std::filesystem::path& dir = config.dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(export_error(ec.message()));

  const std::vector<float> mixed =
      mix_clip_audio(candidate.samples, candidate.sample_rate, candidate.bed, config.clip_seconds);
  ClipExport result;
  // The mix is 48 kHz mono, so 720000 samples are 15 seconds; the WAV below must be written with
  // the same rate.
  result.seconds = static_cast<double>(mixed.size()) / 48000.0;

  const std::string base = clip_base_name(candidate.at_ms, candidate.persona_id);
  // Names private to this export, marked as this process's temporary files (a start
  // after a crash clears them); the finished files are renamed to the base name.
  const std::string own = base + temporary_mark();
  const std::filesystem::path wav = dir / (base + ".wav"), txt = dir / (base + ".txt"),
                              mp4 = dir / (base + ".mp4");
  const std::filesystem::path wav_tmp = dir / (own + ".tmp.wav"),
                              txt_tmp = dir / (own + ".tmp.txt");

  const std::vector<std::uint8_t> wav_bytes = write_wav(mixed, 48000, 1);
  if (auto w =
          write_bytes(wav_tmp, {reinterpret_cast<const char*>(wav_bytes.data()), wav_bytes.size()});
      !w) {
    remove_quietly(wav_tmp);
    return std::unexpected(export_error(w.error()));
  }
  // The line breaks in this file become the drawn lines of the caption, which is why it is written
  // here and not passed through drawtext_line, where each newline would turn into a space.
  const std::string caption = join_lines(wrap_caption(candidate.caption, 26, 6));
  if (auto w = write_bytes(txt_tmp, caption); !w) {
    remove_quietly(txt_tmp);
    // What was written before stays, under its final name.
    (void)publish(wav_tmp, wav);
    return std::unexpected(export_error(w.error()));
  }

  // The caption moves only after the WAV has its final name, so this export never publishes a
  // caption without its sound.
  const auto keep_wav_and_text = [&]() -> std::expected<void, std::string> {
    if (auto p = publish(wav_tmp, wav); !p) return p;
    return publish(txt_tmp, txt);
  };

  if (!config.ffmpeg) {
    if (auto p = keep_wav_and_text(); !p) return std::unexpected(export_error(p.error()));
    result.path = wav;
    return result;
  }

  ClipVideoRequest video;
  video.ffmpeg = *config.ffmpeg;
  video.font_file = config.font_file;
  video.title = candidate.persona_name;
  if (candidate.request) video.requester = candidate.request->requested_by;
  video.caption_link = config.caption_link;
  video.stop = std::move(stop);
  // Bare names, because ffmpeg runs inside the folder. The output has to end in .mp4, since no
  // format is given for it and ffmpeg chooses the container by the extension.
  video.files = ClipVideoFiles{dir,
                               wav_tmp.filename().string(),
                               txt_tmp.filename().string(),
                               own + ".title.txt",
                               own + ".request.txt",
                               own + ".mark.txt",
                               own + ".link.txt",
                               own + ".tmp.mp4"};
  // The outcome of saving the sound and text is ignored here, so the caller gets the video error
  // that came first.
  if (auto made = make_clip_video(video); !made) {
    (void)keep_wav_and_text();
    return std::unexpected(export_error(made.error()));
  }
  if (auto p = publish(dir / video.files.mp4, mp4); !p) {
    remove_quietly(dir / video.files.mp4);
    (void)keep_wav_and_text();
    return std::unexpected(export_error(p.error()));
  }
  // The MP4 now holds both sound and caption, so a successful video export leaves it as the only
  // file.
  remove_quietly(wav_tmp);
  remove_quietly(txt_tmp);
  result.path = mp4;
  result.video = true;
  return result;
}

// The session pointer is taken by value, so the coroutine holds it across the wait and the
// reference below stays valid. Without an id the last candidate is used.
boost::asio::awaitable<SessionResult<ClipExport>> export_clip_files(
    std::shared_ptr<Session> session, std::optional<std::string> activity_id) {
  Session& s = *session;
  std::optional<ClipConfig> config = s.clips.config.get();
  if (!config) co_return std::unexpected(SessionError::message("clip export is not set up"));
  // Copied out under the lock, because a pointer into the deque could dangle once the list changes
  // during the export.
  std::optional<ClipCandidate> candidate =
      s.clips.candidates.with([&](const std::deque<ClipCandidate>& all) {
        std::optional<ClipCandidate> found;
        if (!activity_id) {
          if (!all.empty()) found = all.back();
        } else {
          for (const ClipCandidate& c : all)
            if (c.activity_id == *activity_id) {
              found = c;
              break;
            }
        }
        return found;
      });
  if (!candidate)
    co_return std::unexpected(SessionError::message("that line is no longer available to clip"));

  // Carries its own copies of the configuration and the line, so the pool thread reads no session
  // state. The stop token lets a closing session end a running ffmpeg.
  auto work = [config = *config, c = *candidate, stop = s.loop.stopping.get_token()] {
    return write_clip_files(config, c, stop);
  };
  auto exported = co_await s.runtime.blocking->run(std::move(work));
  // A failure is passed on without an activity entry; telling it is left to the caller, as
  // clip_export_job does.
  if (!exported) co_return exported;

  const std::string path_text = exported->path.string();
  const std::string name = exported->path.filename().string();
  ActivityEntry entry = activity_entry_new(
      ActivityKind::clip, fmt::format("Clip saved: {}", name.empty() ? path_text : name));
  entry.caption = candidate->caption;
  entry.persona_id = candidate->persona_id;
  entry = with_request(std::move(entry), candidate->request);
  entry.path = path_text;
  emit(s, std::move(entry));

  // The paid line itself was acknowledged when it was spoken; this is a second, uncounted
  // report that only adds the clip.
  if (candidate->request)
    spawn_clip_followup_ack(s, candidate->request->request_id,
                            AckReport{true, candidate->text, 0, path_text, std::nullopt});
  co_return exported;
}

namespace {

// Reports only failures, since export_clip_files has already announced a saved clip.
boost::asio::awaitable<void> clip_export_job(std::shared_ptr<Session> session, std::string id) {
  auto result = co_await export_clip_files(session, id);
  if (!result)
    emit(*session, activity_entry_new(ActivityKind::error,
                                      fmt::format("Clip export: {}", result.error().text())));
}

}  // namespace

// Returns without a result; the outcome reaches the user as an activity entry.
void clip_export_task(const std::shared_ptr<Session>& session, std::string activity_id) {
  spawn_session_task(session, "Clip export", clip_export_job(session, std::move(activity_id)));
}

void install_clip_hooks(SessionHooks& hooks) {
  // The hook takes only a session, so the opener is left to its default.
  hooks.apply_clip_bed = [](Session& s) { apply_clip_bed(s); };
  hooks.clip_export_task = [](const std::shared_ptr<Session>& s, std::string activity_id) {
    clip_export_task(s, std::move(activity_id));
  };
}

}  // namespace kestrelon
