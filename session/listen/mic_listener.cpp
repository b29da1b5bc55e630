#include "session/listen/mic_listener.hpp"

#include "core/utf8.hpp"
#include "session/session_text.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/event_match.hpp"
#include "core/thread_name.hpp"
#include "session/device_health.hpp"
#include "session/session_log.hpp"

namespace kestrelon {

namespace {

// The segmenter's values for the microphone.
constexpr VadConfig kMicVad{3, 12, 30, 15, 500, 9.0f, -42.0f};

void emit_text(Session& s, ActivityKind kind, std::string message) {
  emit(s, activity_entry_new(kind, std::move(message)));
}

std::uint32_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint32_t>(std::min<long long>(ms, UINT32_MAX));
}

}  // namespace

void UtteranceQueue::push(std::vector<float> utterance) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(utterance));
  }
  wake_.notify();
}

void UtteranceQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify();
}

boost::asio::awaitable<std::optional<std::vector<float>>> UtteranceQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        std::vector<float> u = std::move(queue_.front());
        queue_.pop_front();
        co_return u;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await wake_.wait();
  }
}

namespace {

// Rests until the instant on the session's clock in steps of at most `step`, so that
// `stop` is still noticed in time. False when stopped.
bool rest_until(const MicRuntime::Cells& cells, const Clock& clock, MonoTime until,
                std::chrono::milliseconds step) {
  while (!cells.stop.load()) {
    const MonoTime now = clock.now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Duration>(until - now, step));
  }
  return false;
}

// The microphone is open (again): what the status shows of it.
void show_open(MicRuntime::Cells& cells, const MicInput& mic) {
  cells.device.with([&](std::string& d) { d = mic.device(); });
  cells.error.with([](std::optional<std::string>& e) { e.reset(); });
  cells.listening.store(true);
}

// The stream failed: nothing listens until it is open again.
void show_lost(MicRuntime::Cells& cells, const std::string& why) {
  cells.listening.store(false);
  cells.speaking.store(false);
  cells.level_db.store(-100.0f);
  cells.error.with([&](std::optional<std::string>& e) { e = why; });
}

// Cuts the open microphone's frames into utterances until `stop` (then nothing) or
// until its stream fails (then the device layer's words). A reopened microphone that
// stays up long enough is told back from here.
std::optional<std::string> listen_until_lost(MicInput& mic, MicRuntime::Cells& cells, Session& s,
                                             UtteranceQueue& out, DeviceHealth& health,
                                             const ListenOptions& options) {
  VoiceDetector detector(kMicVad);
  bool started_while_busy = false;
  bool ended_reported = false;
  while (!cells.stop.load()) {
    if (health.settled(s.runtime.clock.now()))
      emit_text(s, ActivityKind::status, fmt::format("Microphone back: {}", mic.device()));
    auto frame = mic.recv_frame(options.receive_timeout);
    if (!frame) {
      if (auto failure = mic.failure()) return failure;
      // Once capture has ended every receive returns at once: rest between checks of
      // `stop` instead of spinning, and say so once.
      if (mic.capture_ended()) {
        if (!ended_reported) {
          ended_reported = true;
          cells.error.with(
              [](std::optional<std::string>& e) { e = std::string(kCaptureEndedText); });
        }
        std::this_thread::sleep_for(options.ended_pause);
      }
      continue;
    }
    cells.level_db.store(mic.level_db());
    const bool was_idle = !detector.in_utterance();
    auto utterance = detector.voice_activity_detector(*frame);
    if (was_idle && detector.in_utterance()) started_while_busy = s.loop.busy.load();
    cells.speaking.store(detector.in_utterance());
    if (!utterance) continue;
    if (started_while_busy &&
        s.settings.read([](const SessionSettings& st) { return st.mic_ignore_while_speaking; }))
      continue;
    out.push(std::move(*utterance));
  }
  return std::nullopt;
}

}  // namespace

void mic_listen_thread(std::string device_request, std::shared_ptr<MicRuntime::Cells> cells,
                       std::shared_ptr<Session> session, std::shared_ptr<UtteranceQueue> out,
                       ListenOptions options) {
  // The task ends once this thread lets go of its queue, whatever the way out.
  struct CloseOnExit {
    UtteranceQueue& q;
    ~CloseOnExit() { q.close(); }
  } close_on_exit{*out};
  Session& s = *session;
  const auto open = [&] {
    return options.open ? options.open(device_request) : open_input_stream(device_request);
  };

  std::optional<MicInput> mic;
  if (auto first = open(); first) {
    mic.emplace(std::move(*first));
  } else {
    const std::string text = audio_error_display(first.error());
    cells->error.with([&](std::optional<std::string>& e) { e = text; });
    emit_text(s, ActivityKind::error, fmt::format("Mic: {}", text));
    return;
  }
  show_open(*cells, *mic);
  emit_text(s, ActivityKind::config, fmt::format("Mic: listening on {}", mic->device()));

  // A failed stream (the sound server restarted, the device went) is told once, closed
  // and opened again: at once, then with the output's back-off while it stays away or
  // keeps failing soon after it opens.
  const Clock& clock = s.runtime.clock;
  DeviceHealth health;
  while (const std::optional<std::string> lost =
             listen_until_lost(*mic, *cells, s, *out, health, options)) {
    mic.reset();
    show_lost(*cells, *lost);
    if (health.fail(clock.now()))
      emit_text(s, ActivityKind::error, fmt::format("Microphone lost: {}", *lost));
    else
      session_log().warn("microphone failed again soon after reopening error={}", *lost);
    while (!mic) {
      if (!rest_until(*cells, clock, health.retry_at, options.receive_timeout)) return;
      auto again = open();
      if (again) {
        mic.emplace(std::move(*again));
        break;
      }
      const std::string text = audio_error_display(again.error());
      session_log().warn("microphone reopen failed error={}", text);
      cells->error.with([&](std::optional<std::string>& e) { e = text; });
      health.reopen_failed(clock.now());
    }
    show_open(*cells, *mic);
    health.reopened(clock.now());
  }
  cells->listening.store(false);
}

boost::asio::awaitable<void> transcribe_task(std::shared_ptr<UtteranceQueue> in,
                                             std::shared_ptr<Session> session) {
  Session& s = *session;
  while (auto utterance = co_await in->next()) {
    std::shared_ptr<Transcriber> transcriber = s.providers.transcriber.get();
    if (!transcriber) {
      emit_text(s, ActivityKind::error, std::string(kNoSttKeyText));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    ProviderResult<std::string> text = co_await transcriber->transcribe(*utterance);
    if (!text) {
      emit_text(s, ActivityKind::error, fmt::format("Speech-to-text: {}", text.error().text()));
      continue;
    }
    if (text->empty()) continue;
    *text = std::string(utf8::first_chars(*text, kMaxMomentTextChars));
    s.stats.heard.fetch_add(1);

    std::optional<std::string> matched;
    if (auto active = active_preset(s)) matched = match_transcript(active->preset, *text);
    ActivityEntry heard = activity_entry_new(ActivityKind::heard, *text);
    heard.event = matched;
    heard.timing = LineTiming{whole_ms_since(start), std::nullopt, std::nullopt};
    emit(s, std::move(heard));

    if (auto handled = handle_heard_text(s, *text); !handled)
      emit_text(s, ActivityKind::error,
                fmt::format("Transcript: {}", format_session_error(handled.error())));
  }
}

void apply_mic(Session& session, const ListenOptions& options) {
  const SessionSettings settings = settings_snapshot(session);
  // Held throughout, so that two applies never start two listeners.
  session.mic.with([&](std::optional<MicRuntime>& slot) {
    if (slot) {
      if (settings.mic_enabled && slot->device_request == settings.input_device) return;
      slot->cells->stop.store(true);
      // It sees `stop` within one receive time-out (this runs on the blocking pool).
      if (slot->thread && slot->thread->joinable()) slot->thread->join();
      slot.reset();
      emit_text(session, ActivityKind::config, "Mic stopped");
    }
    if (!settings.mic_enabled) return;
    if (session.loop.main.stopping()) return;

    MicRuntime runtime;
    runtime.device_request = settings.input_device;
    auto queue = std::make_shared<UtteranceQueue>(session.runtime.executor);
    std::shared_ptr<Session> shared = session.shared_from_this();
    try {
      runtime.thread =
          std::make_shared<std::thread>([request = settings.input_device, cells = runtime.cells,
                                         shared, queue, options]() mutable {
            set_thread_name("kestrelon-listen");
            mic_listen_thread(std::move(request), std::move(cells), std::move(shared),
                              std::move(queue), std::move(options));
          });
    } catch (const std::system_error& e) {
      runtime.cells->error.with([&](std::optional<std::string>& err) { err = e.code().message(); });
      queue->close();
    }
    spawn_session_task(shared, "Speech-to-text", transcribe_task(queue, shared));
    slot = std::move(runtime);
  });
}

}  // namespace kestrelon
