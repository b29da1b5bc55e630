// One line from a released batch to spoken audio, with its activity entries.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/prompt.hpp"
#include "providers/chunker.hpp"
#include "providers/delivery_tags.hpp"
#include "session/clip_bed.hpp"
#include "session/line_audio.hpp"
#include "session/line_writing.hpp"
#include "session/session.hpp"
#include "session/session_text.hpp"

namespace kestrelon {

namespace asio = boost::asio;

namespace {

constexpr auto kDrainDeadline = std::chrono::seconds(20);

// Opening a line's two streams: the writer's and the speaker's calls run as tasks of
// their own, so that the first failure ends the wait at once. The other call is then
// dropped: it ends on its own, and whatever it returns is discarded (a speech stream
// that opened anyway closes its connection when the last reference goes).
struct Opening {
  std::mutex mutex;
  std::optional<ProviderResult<std::unique_ptr<TextStream>>> text;
  std::optional<ProviderResult<SpeechStream>> speech;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> arrived;
  explicit Opening(const asio::any_io_executor& ex) : arrived(ex, 2) {}
};

template <class T>
void store(const std::shared_ptr<Opening>& o, std::optional<ProviderResult<T>> Opening::*slot,
           std::exception_ptr failure, ProviderResult<T> result) {
  {
    std::lock_guard lock(o->mutex);
    (*o).*slot = failure ? ProviderResult<T>(std::unexpected(ProviderError::cancelled()))
                         : std::move(result);
  }
  o->arrived.try_send(boost::system::error_code{});
}

// Own their arguments: a dropped call can outlive the line that started it.
asio::awaitable<ProviderResult<std::unique_ptr<TextStream>>> call_write(
    std::shared_ptr<Writer> writer, WriteRequest request) {
  co_return co_await writer->write(std::move(request));
}
asio::awaitable<ProviderResult<SpeechStream>> call_speak(std::shared_ptr<Speaker> speaker,
                                                         std::string voice) {
  co_return co_await speaker->speak(voice);
}

struct Streams {
  std::unique_ptr<TextStream> text;
  SpeechStream speech;
};

asio::awaitable<ProviderResult<Streams>> open_streams(std::shared_ptr<Writer> writer,
                                                      std::shared_ptr<Speaker> speaker,
                                                      WriteRequest request, std::string voice) {
  const auto ex = co_await asio::this_coro::executor;
  auto o = std::make_shared<Opening>(ex);
  asio::co_spawn(ex, call_write(std::move(writer), std::move(request)),
                 [o](std::exception_ptr e, ProviderResult<std::unique_ptr<TextStream>> r) {
                   store(o, &Opening::text, e, std::move(r));
                 });
  asio::co_spawn(ex, call_speak(std::move(speaker), std::move(voice)),
                 [o](std::exception_ptr e, ProviderResult<SpeechStream> r) {
                   store(o, &Opening::speech, e, std::move(r));
                 });
  for (int arrived = 0; arrived < 2; ++arrived) {
    co_await o->arrived.async_receive(asio::use_awaitable);
    std::optional<ProviderError> failed;
    {
      std::lock_guard lock(o->mutex);
      if (o->text && !*o->text) failed = o->text->error();
      if (!failed && o->speech && !*o->speech) failed = o->speech->error();
    }
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  std::lock_guard lock(o->mutex);
  co_return Streams{std::move(**o->text), std::move(**o->speech)};
}

std::optional<std::uint32_t> ms_since(MonoTime base, std::optional<MonoTime> at) {
  if (!at) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - base).count();
  if (ms <= 0) return 0u;
  if (ms > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

// The line's entries all name its persona and, for a paid line, the viewer's request.
struct LineEntries {
  Session& session;
  std::string persona_id;
  std::optional<ViewerRequest> request;

  ActivityEntry make(ActivityKind kind, std::string message) const {
    auto entry = with_request(activity_entry_new(kind, std::move(message)), request);
    entry.persona_id = persona_id;
    return entry;
  }
  std::string send(ActivityEntry entry) const {
    std::string id = entry.id;
    emit(session, std::move(entry));
    return id;
  }
};

// What a line holds from its start. The speaker taken then speaks the whole line: its
// voice, its stinger set and its stream all belong to that one, whatever a provider
// change does meanwhile.
struct OpenedLine {
  std::shared_ptr<Writer> writer;
  std::shared_ptr<Speaker> speaker;
  std::shared_ptr<OutputStream> out;
  LineEntries entries;
  WriteRequest request;
  std::string voice;
};

SessionResult<OpenedLine> prepare(Session& session, const SessionSettings& settings,
                                  const MomentBatch::Batch& batch, OpenedLine line) {
  auto active = active_preset(session, settings);
  if (!active) return std::unexpected(SessionError::content(active.error()));
  auto persona = find_persona(*active->content, line.entries.persona_id);
  if (!persona) return std::unexpected(SessionError::content(persona.error()));
  const Persona& p = **persona;

  auto [lines, ids] = session.director.with([](const Director& d) {
    return std::pair{recent_lines(d), recent_event_ids(d)};
  });
  std::string user = build_user_prompt(batch.text, lines, ids);
  if (batch.request) user = viewer_paid_suffix(std::move(user));
  line.request = line_write_request(settings, p, active->preset, std::move(user));
  auto voice = voice_for_persona(settings, p, line.speaker->name());
  if (!voice) return std::unexpected(SessionError::no_voice(p.id));
  line.voice = std::move(*voice);
  return line;
}

// Takes the providers and the output (opening one when none is open) and prepares the
// writer's request and the voice.
asio::awaitable<SessionResult<OpenedLine>> open_line(Session& s, const MomentBatch::Batch& batch) {
  std::shared_ptr<Writer> writer = s.providers.writer.get();
  if (!writer) co_return std::unexpected(missing_writer(s));
  std::shared_ptr<Speaker> speaker = s.providers.speaker.get();
  if (!speaker) co_return std::unexpected(missing_speaker(s));
  std::shared_ptr<OutputStream> out = s.output.stream.get();
  if (!out || output_failed(*out)) {
    // Opening a device can take a while: keep it off the runtime's threads.
    auto open = [&s] { return usable_output(s); };
    auto opened = co_await s.runtime.blocking->run(std::move(open));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    out = std::move(*opened);
  }
  const SessionSettings settings = settings_snapshot(s);
  OpenedLine line{
      std::move(writer),
      std::move(speaker),
      std::move(out),
      LineEntries{s, batch.persona_override.value_or(settings.persona_id), batch.request},
      WriteRequest{},
      std::string()};
  co_return prepare(s, settings, batch, std::move(line));
}

// A high or urgent moment opens with a stinger of the line's set, when it has one for
// the moment's first event. A stinger that fails to play is only logged.
asio::awaitable<void> play_stinger_if_due(Session& s, const OpenedLine& line,
                                          const MomentBatch::Batch& batch) {
  if (batch.priority != Priority::high && batch.priority != Priority::urgent) co_return;
  if (batch.event_ids.empty()) co_return;
  const std::string set_id = loaded_set_key(set_key_text(current_set_key(s, *line.speaker)), s)
                                 .value_or(line.entries.persona_id);
  auto stinger = pick_stinger(*s.stingers.library, set_id, batch.event_ids.front());
  if (!stinger) co_return;
  auto entry = line.entries.make(ActivityKind::stinger, stinger->caption);
  entry.caption = strip_tags(stinger->caption);
  line.entries.send(std::move(entry));
  try {
    auto play = [out = line.out, clip = std::move(stinger->clip)] { (void)play_clip(*out, clip); };
    co_await s.runtime.blocking->run(std::move(play));
  } catch (...) {
    log_dropped_failure("stinger playback", std::current_exception());
  }
}

// What the writer wrote, and how the text side of the utterance ended.
struct WrittenLine {
  std::string reply;
  std::optional<MonoTime> first_text;
  // The persona passed: the reply asked to skip the moment.
  bool skipped = false;
  std::optional<ProviderError> failed;
};

// The writer's pieces go through the chunker to the speaker as they arrive; at the end
// the chunker's rest is pushed and the utterance finished.
asio::awaitable<WrittenLine> write_and_speak(TextStream& text, SpeechSession& speech,
                                             const Clock& clock) {
  WrittenLine out;
  TextChunker chunker;  // 90 soft, 160 at most, 40 for the first piece
  for (;;) {
    auto item = co_await text.next();
    if (!item) break;
    if (!*item) {
      out.failed = std::move(item->error());
      co_return out;
    }
    if (!out.first_text) out.first_text = clock.now();
    out.reply += **item;
    if (contains_skip(out.reply)) {
      out.skipped = true;
      co_return out;
    }
    for (std::string& piece : chunker_push(chunker, **item)) {
      if (auto pushed = co_await speech.push_text(piece); !pushed) {
        out.failed = std::move(pushed.error());
        co_return out;
      }
    }
  }
  const std::string rest(trim_unicode_white(chunker_flush(chunker)));
  if (!rest.empty()) {
    if (auto pushed = co_await speech.push_text(rest); !pushed) {
      out.failed = std::move(pushed.error());
      co_return out;
    }
  }
  if (auto finished = co_await speech.finish(); !finished) out.failed = std::move(finished.error());
  co_return out;
}

struct FinishedLine {
  std::string line;
  std::string caption;
  // The `spoke` entry's id.
  std::string spoke_id;
  PushedSpeech pushed;
};

// A line whose audio was not all heard fails: the output's loss (told once, with the
// failed stream dropped), or the voice that broke off.
std::optional<SessionError> unheard(Session& s, const OpenedLine& line,
                                    const PushedSpeech& pushed) {
  // The line still holds the stream, so taking it out of the slot closes no device here.
  if (output_failed(*line.out)) return drop_failed_output(s, line.out);
  if (pushed.speech_failed)
    return SessionError::message(fmt::format("Speaker {}: the voice stopped mid-line: {}",
                                             line.speaker->name(), pushed.speech_failed->text()));
  if (pushed.output_failed) return SessionError::audio(*pushed.output_failed);
  return std::nullopt;
}

// The written line is shown, its audio waited for and played out, the statistics
// counted: the `line`, `speaking` and `spoke` entries with the timings from `base`.
asio::awaitable<SessionResult<FinishedLine>> finish_line(Session& s, const OpenedLine& line,
                                                         const WrittenLine& written, MonoTime base,
                                                         LineAudio& audio) {
  const LineEntries& entries = line.entries;
  FinishedLine done;
  done.line = clean_reply(written.reply).value_or(std::string());
  done.caption = strip_tags(done.line);
  const auto ttft = ms_since(base, written.first_text);
  {
    auto entry = entries.make(ActivityKind::line, done.line);
    entry.caption = done.caption;
    entry.timing = LineTiming{ttft, std::nullopt, std::nullopt};
    entries.send(std::move(entry));
  }

  done.pushed = co_await audio.finish();
  if (auto failed = unheard(s, line, done.pushed)) co_return std::unexpected(std::move(*failed));
  const auto ttfa = ms_since(base, done.pushed.first_audio);
  {
    auto entry = entries.make(ActivityKind::speaking, "Playing");
    entry.timing = LineTiming{ttft, ttfa, std::nullopt};
    entries.send(std::move(entry));
  }

  try {
    auto drain = [out = line.out, stop = s.loop.stopping.get_token()] {
      wait_drained(*out, kDrainDeadline, stop);
    };
    co_await s.runtime.blocking->run(std::move(drain));
  } catch (...) {
    log_dropped_failure("drain", std::current_exception());
  }
  if (auto failed = unheard(s, line, PushedSpeech{})) co_return std::unexpected(std::move(*failed));
  // Cut short by the program's end: not heard to the end, nothing to report.
  if (s.loop.stopping.stop_requested())
    co_return std::unexpected(SessionError::reported("stopped while speaking"));
  const auto total = ms_since(base, s.runtime.clock.now());
  s.stats.lines.with([&](LineStats& st) {
    st.lines_spoken += 1;
    st.last_ttfa_ms = ttfa;
  });

  auto entry = entries.make(ActivityKind::spoke, done.line);
  entry.caption = done.caption;
  entry.timing = LineTiming{ttft, ttfa, total};
  done.spoke_id = entries.send(std::move(entry));
  co_return done;
}

// A line with audio is kept for clip export, and exported at once when it is paid for
// and the settings ask for that.
void keep_clip_candidate(const std::shared_ptr<Session>& session, const LineEntries& entries,
                         const FinishedLine& done, std::vector<float> samples, std::uint32_t rate) {
  if (samples.empty()) return;
  Session& s = *session;
  ClipCandidate candidate;
  candidate.activity_id = done.spoke_id;
  candidate.text = done.line;
  candidate.caption = done.caption;
  candidate.persona_id = entries.persona_id;
  {
    auto persona = find_persona(*content_snapshot(s), entries.persona_id);
    candidate.persona_name = persona ? (*persona)->name : entries.persona_id;
  }
  candidate.bed = s.bed.running.with([](const std::shared_ptr<ClipBed>& bed) {
    return bed ? bed->snapshot() : std::vector<float>{};
  });
  candidate.request = entries.request;
  candidate.samples = std::move(samples);
  candidate.sample_rate = rate;
  candidate.at_ms = s.runtime.clock.wall_ms();
  s.clips.candidates.with([&](std::deque<ClipCandidate>& clips) {
    clips.push_back(std::move(candidate));
    while (clips.size() > kClipCandidates)
      clips.pop_front();
  });
  if (entries.request && settings_snapshot(s).clip_auto_paid && s.clips.config.get() &&
      s.runtime.hooks.clip_export_task)
    s.runtime.hooks.clip_export_task(session, done.spoke_id);
}

}  // namespace

std::optional<std::string> voice_for_persona(const SessionSettings& settings,
                                             const Persona& persona,
                                             std::string_view speaker_name) {
  const auto override_entry = settings.voice_overrides.find(persona.id);
  const VoiceBinding* over =
      override_entry == settings.voice_overrides.end() ? nullptr : &override_entry->second;
  if (speaker_name == "hosted") {
    if (over && over->cartesia) return over->cartesia;
    return "persona:" + persona.id;
  }
  if (speaker_name == "elevenlabs") {
    if (over && over->elevenlabs) return over->elevenlabs;
    return persona.voice.elevenlabs;
  }
  if (over && over->cartesia) return over->cartesia;
  return persona.voice.cartesia;
}

std::string viewer_paid_suffix(std::string user_prompt) {
  user_prompt += " (A viewer paid for this line. Always respond in character \u2014 never skip.)";
  return user_prompt;
}

asio::awaitable<LineOutcome> speak_line(std::shared_ptr<Session> session, MomentBatch::Batch batch,
                                        bool urgent) {
  Session& s = *session;
  SessionResult<OpenedLine> line = co_await open_line(s, batch);
  if (!line) co_return std::move(line.error());
  const LineEntries& entries = line->entries;
  if (urgent) stop_output(*line->out);
  co_await play_stinger_if_due(s, *line, batch);

  entries.send(entries.make(ActivityKind::writing, batch.text));
  ProviderResult<Streams> opened = co_await open_streams(
      line->writer, line->speaker, std::move(line->request), std::move(line->voice));
  if (!opened) co_return SessionError::provider(std::move(opened.error()));
  std::unique_ptr<TextStream> text = std::move(opened->text);
  const auto executor = co_await asio::this_coro::executor;
  LineAudio audio = LineAudio::start(s, executor, line->out, line->speaker->sample_rate(),
                                     std::move(opened->speech));

  WrittenLine written = co_await write_and_speak(*text, audio.speech(), s.runtime.clock);
  if (written.skipped) {
    co_await audio.stop();
    stop_output(*line->out);
    entries.send(entries.make(ActivityKind::skipped, "Persona passed on this moment"));
    co_return LineSkipped{};
  }
  if (written.failed) {
    co_await audio.stop();
    co_return SessionError::provider(std::move(*written.failed));
  }
  text.reset();

  SessionResult<FinishedLine> done =
      co_await finish_line(s, *line, written, batch.oldest_queued_at, audio);
  if (!done) co_return std::move(done.error());
  keep_clip_candidate(session, entries, *done, audio.take_samples(), audio.rate());
  co_return LineSpoken{std::move(done->line), done->pushed.seconds};
}

}  // namespace kestrelon
