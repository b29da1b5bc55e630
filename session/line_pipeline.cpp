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
#include "core/task_handle.hpp"
#include "providers/chunker.hpp"
#include "providers/delivery_tags.hpp"
#include "session/clip_bed.hpp"
#include "session/line_audio.hpp"
#include "session/session.hpp"
#include "session/session_text.hpp"

namespace kestrelon {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kLineWords = 30;
constexpr std::uint32_t kLineMaxTokens = 96;
constexpr float kDefaultTemperature = 0.9f;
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

struct Prepared {
  std::string persona_id;
  WriteRequest request;
  std::string voice;
};

SessionResult<Prepared> prepare(Session& session, const SessionSettings& settings,
                                const MomentBatch::Batch& batch, std::string persona_id,
                                std::string_view speaker_name) {
  auto guard = content_read(session);
  auto persona = find_persona(guard.content, persona_id);
  if (!persona) return std::unexpected(SessionError::content(persona.error()));
  auto preset = find_preset(guard.content, settings.preset_id);
  if (!preset) return std::unexpected(SessionError::content(preset.error()));
  const Persona& p = deref(*persona);
  const GamePreset& g = deref(*preset);

  PromptOptions options;
  options.situations = settings.situations;
  options.word_limit = kLineWords;
  options.vibe = settings.vibe;
  options.family_safe = settings.family_safe;
  Prepared out;
  out.persona_id = p.id;
  out.request.system = build_system_prompt(options, p, g);
  auto [lines, ids] = session.director.with([](const Director& d) {
    return std::pair{recent_lines(d), recent_event_ids(d)};
  });
  out.request.user = build_user_prompt(batch.text, lines, ids);
  if (batch.request) out.request.user = viewer_paid_suffix(std::move(out.request.user));
  out.request.max_tokens = kLineMaxTokens;
  out.request.temperature = p.temperature.value_or(kDefaultTemperature);
  auto voice = voice_for_persona(settings, p, speaker_name);
  if (!voice) return std::unexpected(SessionError::no_voice(p.id));
  out.voice = std::move(*voice);
  return out;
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
  std::shared_ptr<Writer> writer = s.writer.get();
  if (!writer) co_return SessionError::no_writer();
  std::shared_ptr<Speaker> speaker = s.speaker.get();
  if (!speaker) co_return SessionError::no_speaker();
  std::shared_ptr<OutputStream> out = s.output.get();
  if (!out) {
    // Opening a device can take a while: keep it off the runtime's threads.
    auto open = [&s] { return open_output(s); };
    auto opened = co_await s.blocking->run(std::move(open));
    if (!opened) co_return opened.error();
    out = s.output.get();
  }

  const SessionSettings settings = settings_snapshot(s);
  const std::optional<ViewerRequest> request = batch.request;
  std::string persona_id = batch.persona_override.value_or(settings.persona_id);

  // The speaker taken at the start speaks the whole line: its voice, its stinger set and
  // its stream all belong to that one, whatever a provider change does meanwhile.
  auto prepared = prepare(s, settings, batch, persona_id, speaker->name());
  if (!prepared) co_return prepared.error();
  const LineEntries entries{s, persona_id, request};

  if (urgent) stop_output(*out);

  const std::string set_id =
      loaded_set_key(set_key_text(current_set_key(s, *speaker)), s).value_or(persona_id);
  if ((batch.priority == Priority::high || batch.priority == Priority::urgent) &&
      !batch.event_ids.empty()) {
    if (auto stinger = pick_stinger(*s.stingers, set_id, batch.event_ids.front())) {
      auto entry = entries.make(ActivityKind::stinger, stinger->caption);
      entry.caption = strip_tags(stinger->caption);
      entries.send(std::move(entry));
      try {
        auto play = [out, clip = std::move(stinger->clip)] { (void)play_clip(*out, clip); };
        co_await s.blocking->run(std::move(play));
      } catch (...) {
        log_dropped_failure("stinger playback", std::current_exception());
      }
    }
  }

  entries.send(entries.make(ActivityKind::writing, batch.text));
  const MonoTime base = batch.oldest_queued_at;

  ProviderResult<Streams> opened =
      co_await open_streams(writer, speaker, prepared->request, prepared->voice);
  if (!opened) co_return SessionError::provider(std::move(opened.error()));
  std::unique_ptr<TextStream> text = std::move(opened->text);
  SpeechStream speech = std::move(opened->speech);

  const std::uint32_t rate = speaker->sample_rate();
  auto line_samples = std::make_shared<LineSamples>();
  auto channel = std::make_shared<SpeechChannel>();
  const auto executor = co_await asio::this_coro::executor;
  BlockingJob<PushedSpeech> pusher = BlockingJob<PushedSpeech>::start(
      *s.blocking, executor, [channel, out, line_samples, rate, &clock = s.clock] {
        try {
          return push_speech_blocking(*channel, *out, *line_samples, rate, clock);
        } catch (...) {
          log_dropped_failure("speech push", std::current_exception());
          throw;
        }
      });
  TaskHandle forwarder = TaskHandle::spawn(
      s.executor, forward_speech_audio(SpeechSender(channel), std::move(speech.audio)));

  // After this point every way out stops the line's audio workers first, so that a
  // failed line's speech can never interleave with the next line's in the ring.
  auto stop_workers = [&]() -> asio::awaitable<void> {
    co_await speech.session->cancel();
    // The forwarder is not waited for: once the channel is closed nothing it still reads
    // can reach the ring.
    forwarder.abort();
    channel->close();
    (void)co_await pusher.join();
  };

  TextChunker chunker;  // 90 soft, 160 at most, 40 for the first piece
  std::string reply;
  std::optional<MonoTime> first_text;
  std::optional<ProviderError> failed;
  bool skip = false;
  for (;;) {
    auto item = co_await text->next();
    if (!item) break;
    if (!*item) {
      failed = std::move(item->error());
      break;
    }
    if (!first_text) first_text = s.clock.now();
    reply += **item;
    if (contains_skip(reply)) {
      skip = true;
      break;
    }
    for (std::string& piece : chunker_push(chunker, **item)) {
      if (auto pushed = co_await speech.session->push_text(piece); !pushed) {
        failed = std::move(pushed.error());
        break;
      }
    }
    if (failed) break;
  }

  if (skip) {
    co_await stop_workers();
    stop_output(*out);
    entries.send(entries.make(ActivityKind::skipped, "Persona passed on this moment"));
    co_return LineSkipped{};
  }
  if (!failed) {
    const std::string rest(trim_unicode_white(chunker_flush(chunker)));
    if (!rest.empty()) {
      if (auto pushed = co_await speech.session->push_text(rest); !pushed)
        failed = std::move(pushed.error());
    }
    if (!failed) {
      if (auto finished = co_await speech.session->finish(); !finished)
        failed = std::move(finished.error());
    }
  }
  if (failed) {
    co_await stop_workers();
    co_return SessionError::provider(std::move(*failed));
  }
  text.reset();

  const std::string line = clean_reply(reply).value_or(std::string());
  const std::string caption = strip_tags(line);
  const auto ttft = ms_since(base, first_text);
  {
    auto entry = entries.make(ActivityKind::line, line);
    entry.caption = caption;
    entry.timing = LineTiming{ttft, std::nullopt, std::nullopt};
    entries.send(std::move(entry));
  }

  co_await forwarder.join();
  std::optional<PushedSpeech> joined = co_await pusher.join();
  const PushedSpeech pushed = joined ? std::move(*joined) : PushedSpeech{};
  const auto ttfa = ms_since(base, pushed.first_audio);
  {
    auto entry = entries.make(ActivityKind::speaking, "Playing");
    entry.timing = LineTiming{ttft, ttfa, std::nullopt};
    entries.send(std::move(entry));
  }

  try {
    auto drain = [out] { wait_drained(*out, kDrainDeadline); };
    co_await s.blocking->run(std::move(drain));
  } catch (...) {
    log_dropped_failure("drain", std::current_exception());
  }
  const auto total = ms_since(base, s.clock.now());
  s.stats.with([&](LineStats& st) {
    st.lines_spoken += 1;
    st.last_ttfa_ms = ttfa;
  });

  std::string spoke_id;
  {
    auto entry = entries.make(ActivityKind::spoke, line);
    entry.caption = caption;
    entry.timing = LineTiming{ttft, ttfa, total};
    spoke_id = entries.send(std::move(entry));
  }

  std::vector<float> samples =
      line_samples->with([](std::vector<float>& all) { return std::exchange(all, {}); });
  if (!samples.empty()) {
    ClipCandidate candidate;
    candidate.activity_id = spoke_id;
    candidate.text = line;
    candidate.caption = caption;
    candidate.persona_id = persona_id;
    {
      auto guard = content_read(s);
      auto persona = find_persona(guard.content, persona_id);
      candidate.persona_name = persona ? deref(*persona).name : persona_id;
    }
    candidate.bed = s.bed.with([](const std::shared_ptr<ClipBed>& bed) {
      return bed ? bed->snapshot() : std::vector<float>{};
    });
    candidate.request = request;
    candidate.samples = std::move(samples);
    candidate.sample_rate = rate;
    candidate.at_ms = s.clock.wall_ms();
    s.clips.with([&](std::deque<ClipCandidate>& clips) {
      clips.push_back(std::move(candidate));
      while (clips.size() > kClipCandidates)
        clips.pop_front();
    });
    if (request && settings_snapshot(s).clip_auto_paid && s.clip_config.get() &&
        s.hooks.clip_export_task)
      s.hooks.clip_export_task(session, spoke_id);
  }
  co_return LineSpoken{line, pushed.seconds};
}

}  // namespace kestrelon
