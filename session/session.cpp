#include "session/session.hpp"

#include <utility>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "session/clip_bed.hpp"
#include "session/obs_port.hpp"
#include "session/session_log.hpp"
#include "session/viewer_port.hpp"

namespace kestrelon {

namespace asio = boost::asio;

namespace {

struct ErrorText {
  std::string operator()(const ContentError& e) const { return format_content_error(e); }
  std::string operator()(const AudioError& e) const { return audio_error_display(e); }
  std::string operator()(const ProviderError& e) const { return e.text(); }
  std::string operator()(const NoWriterError&) const {
    return "no writer configured (add an API key in Settings)";
  }
  std::string operator()(const NoSpeakerError&) const {
    return "no speaker configured (add an API key in Settings)";
  }
  std::string operator()(const NoVoiceError& e) const {
    return "persona '" + e.persona_id + "' has no voice bound for the active speaker";
  }
  std::string operator()(const MessageError& e) const { return e.text; }
  std::string operator()(const ReportedError& e) const { return e.text; }
};

SessionOptions filled(SessionOptions options) {
  if (!options.blocking) options.blocking = std::make_shared<BlockingPool>(4);
  if (options.clock == nullptr) options.clock = &system_clock();
  if (!options.open_output_stream) {
    options.open_output_stream = [](std::string_view device, float seconds) {
      return open_output_stream(device, seconds);
    };
  }
  return options;
}

// How long a stop waits for the tasks of one step to end.
constexpr auto kStopLimit = std::chrono::seconds(5);
// A loop that fails at once again waits this long (or for a wake) before its next start.
constexpr auto kRestartPause = std::chrono::seconds(1);

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void report_failure(Session& session, std::string_view what, const std::string& text) {
  session_log().error("session task failed task={} error={}", what, text);
  emit(session, activity_entry_new(ActivityKind::error, fmt::format("{}: {}", what, text)));
}

// Runs inside the task, so that the session is still held while the failure is reported.
asio::awaitable<void> guarded(std::shared_ptr<Session> session, std::string what,
                              asio::awaitable<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // A task cancelled by the stop ends with an exception out of its await: not a failure.
  if (failure && !session->loop.tasks.stopping())
    report_failure(*session, what, failure_text(failure));
}

asio::awaitable<void> supervised_main_loop(std::shared_ptr<Session> session) {
  Session& s = *session;
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await session_main_loop(session);
    } catch (...) {
      failure = std::current_exception();
    }
    if (s.loop.main.stopping()) co_return;
    report_failure(s, "Main loop", failure ? failure_text(failure) : "ended");
    // Whatever line the loop was in is over.
    s.director.with([](Director& d) { d.speaking = false; });
    s.loop.busy.store(false);
    (void)co_await s.loop.wake.wait_for(s.runtime.clock, kRestartPause);
  }
}

// Waits (bounded) for a relay that was told to stop.
void wait_finished(const std::shared_ptr<ViewerRelayHandle>& relay) {
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  while (!relay->finished() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void log_dropped_failure(std::string_view what, std::exception_ptr failure) {
  session_log().warn("{} failed error={}", what, failure_text(failure));
}

bool spawn_session_task(const std::shared_ptr<Session>& session, std::string what,
                        asio::awaitable<void> task) {
  return session->loop.tasks.spawn(guarded(session, std::move(what), std::move(task)));
}

void session_stop(const std::shared_ptr<Session>& session) {
  Session& s = *session;
  s.loop.stopping.request_stop();
  // Nothing queued is heard any more: a line's pusher waiting for room gives up at once.
  if (std::shared_ptr<OutputStream> out = s.output.stream.get()) stop_output(*out);
  if (s.loop.main.stop(kStopLimit) != 0) session_log().warn("main loop did not stop in time");
  // No line starts any more: the OBS task brings back what it lowered and ends.
  if (std::shared_ptr<ObsLink> link = s.obs.link.get()) {
    asio::awaitable<void> stopping = link->stop();
    auto stopped = asio::co_spawn(s.runtime.executor, std::move(stopping), asio::use_future);
    if (stopped.wait_for(kStopLimit) != std::future_status::ready)
      session_log().warn("OBS task did not stop in time");
  }
  // The relay queues moments and acknowledges: it goes before the tasks it starts.
  std::shared_ptr<ViewerRelayHandle> relay =
      s.viewer.relays.with([](ViewerRelays& r) { return std::exchange(r.running, {}); });
  if (relay) {
    relay->cancel();
    wait_finished(relay);
  }
  // The listener feeds the transcription task; once it has ended nothing new arrives.
  std::optional<MicRuntime> mic =
      s.mic.with([](std::optional<MicRuntime>& m) { return std::exchange(m, std::nullopt); });
  if (mic) {
    mic->cells->stop.store(true);
    if (mic->thread && mic->thread->joinable()) mic->thread->join();
  }
  if (s.loop.tasks.stop(kStopLimit) != 0) session_log().warn("session tasks did not stop in time");
  // Released outside their locks: a bed joins its capture thread, an output its device.
  std::shared_ptr<ClipBed> bed =
      s.bed.running.with([](std::shared_ptr<ClipBed>& b) { return std::exchange(b, {}); });
  bed.reset();
  std::shared_ptr<OutputStream> out;
  out =
      s.output.stream.write([](std::shared_ptr<OutputStream>& o) { return std::exchange(o, {}); });
  out.reset();
}

std::string SessionError::text() const {
  return std::visit(ErrorText{}, value);
}

std::string format_session_error(const SessionError& e) {
  return e.text();
}

namespace {

// A role left empty while its keys are still being read, or while the keyring cannot tell
// whether they are stored, is not a role left unconfigured.
SessionError unless_keys_unread(const Session& session, const RwSlot<std::string>& unread,
                                SessionError unconfigured) {
  if (session.providers.awaiting_keys.load())
    return SessionError::message(
        "the keys are still being read from the keyring: try again in a moment");
  std::string why = unread.get();
  if (!why.empty()) return SessionError::message(std::move(why));
  return unconfigured;
}

}  // namespace

SessionError missing_writer(const Session& session) {
  return unless_keys_unread(session, session.providers.writer_unread, SessionError::no_writer());
}

SessionError missing_speaker(const Session& session) {
  return unless_keys_unread(session, session.providers.speaker_unread, SessionError::no_speaker());
}

Session::Session(std::vector<std::filesystem::path> roots, ContentSet loaded,
                 SessionSettings initial, SessionOptions options)
    : runtime{options.executor, options.blocking, *options.clock, std::move(options.hooks),
              std::move(options.open_output_stream)},
      content(std::move(roots), std::make_shared<const ContentSet>(std::move(loaded))),
      settings(initial),
      director(Director(initial.chattiness, runtime.clock)),
      stingers(runtime.clock),
      games(runtime.hooks.game_feeds),
      loop(runtime.executor) {}

std::expected<std::shared_ptr<Session>, ContentError> session_new(
    std::vector<std::filesystem::path> content_roots, SessionSettings settings,
    SessionOptions options) {
  auto loaded = load_content(content_roots);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ContentSet content = std::move(*loaded);
  // An id the content lacks is corrected to the first loaded one; with nothing loaded it
  // stays, and the first use reports it. While a file of its kind was passed over, the id
  // may well have been in it, and the stand-in is said once.
  std::vector<std::string> fallbacks;
  if (!content.personas.contains(settings.persona_id) && !content.personas.empty()) {
    if (!content.skipped_personas.empty())
      fallbacks.push_back(fmt::format("Persona {} could not be loaded; using {} instead",
                                      settings.persona_id, content.personas.begin()->first));
    settings.persona_id = content.personas.begin()->first;
  }
  if (!content.presets.contains(settings.preset_id) && !content.presets.empty()) {
    if (!content.skipped_presets.empty())
      fallbacks.push_back(fmt::format("Preset {} could not be loaded; using {} instead",
                                      settings.preset_id, content.presets.begin()->first));
    settings.preset_id = content.presets.begin()->first;
  }
  auto session = std::make_shared<Session>(std::move(content_roots), std::move(content),
                                           std::move(settings), filled(std::move(options)));
  report_skipped_content(*session, *content_snapshot(*session));
  for (std::string& fallback : fallbacks) {
    session_log().warn("{}", fallback);
    emit(*session, activity_entry_new(ActivityKind::error, std::move(fallback)));
  }
  return session;
}

void session_start(const std::shared_ptr<Session>& session) {
  if (session->loop.started.exchange(true)) return;
  emit(*session, activity_entry_from_str(ActivityKind::status, "Session started"));
  // The loop set gives it a strand of its own and the stop its cancellation.
  session->loop.main.spawn(supervised_main_loop(session));
}

ContentSnapshot content_snapshot(const Session& session) {
  return session.content.current.get();
}

namespace {

std::expected<ActivePreset, ContentError> preset_in(ContentSnapshot content,
                                                    std::string_view preset_id) {
  auto preset = find_preset(*content, preset_id);
  if (!preset) return std::unexpected(std::move(preset.error()));
  return ActivePreset{std::move(content), **preset};
}

}  // namespace

std::expected<ActivePreset, ContentError> active_preset(const Session& session) {
  const std::string preset_id =
      session.settings.read([](const SessionSettings& s) { return s.preset_id; });
  return preset_in(content_snapshot(session), preset_id);
}

std::expected<ActivePreset, ContentError> active_preset(const Session& session,
                                                        const SessionSettings& settings) {
  return preset_in(content_snapshot(session), settings.preset_id);
}

SessionSettings settings_snapshot(const Session& session) {
  return session.settings.get();
}

void emit(Session& session, ActivityEntry entry) {
  session.activity.emit(std::move(entry));
}

std::vector<ActivityEntry> recent_entries(const Session& session, std::size_t count) {
  return session.activity.recent(count);
}

ActivityLog::Receiver subscribe_activity(Session& session,
                                         const boost::asio::any_io_executor& executor) {
  return session.activity.subscribe(executor);
}

ActivityLog::Opened open_activity(Session& session, std::size_t count,
                                  const boost::asio::any_io_executor& executor) {
  return session.activity.open(count, executor);
}

}  // namespace kestrelon
