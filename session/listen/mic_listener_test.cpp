// The listener and its transcription task on a fake capture device whose deliveries the
// test makes, with a transcriber that answers from a script.
#include "session/listen/mic_listener.hpp"

#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_fake_device.hpp"
#include "testing/eventually.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

class ScriptedTranscriber final : public Transcriber {
 public:
  std::string_view name() const override { return "scripted"; }
  Task<ProviderResult<std::string>> transcribe(std::span<const float> samples) override {
    std::lock_guard lock(mutex);
    lengths.push_back(samples.size());
    if (failure) co_return std::unexpected(*failure);
    co_return reply;
  }
  void answer(std::string text, std::optional<ProviderError> error = std::nullopt) {
    std::lock_guard lock(mutex);
    reply = std::move(text);
    failure = std::move(error);
  }
  std::mutex mutex;
  std::vector<std::size_t> lengths;
  std::string reply = "nice shot";
  std::optional<ProviderError> failure;
};

using testing::eventually;

struct Listening : ::testing::Test {
  // Declared first, so that it outlives the session; a test can put it in before SetUp.
  ManualClock manual;
  const Clock* clock = &system_clock();
  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::FakeAudioBackend fake;
  std::shared_ptr<Session> session;
  ListenOptions options;
  // While set, no microphone opens (a sound server that is gone); every try is counted,
  // with its time on the session's clock.
  std::atomic<bool> refuse{false};
  // While set, each stream fails as soon as it opens.
  std::atomic<bool> fail_at_open{false};
  std::atomic<int> opens{0};
  std::mutex mutex;
  std::vector<MonoTime> opened_at;

  void SetUp() override {
    for (const char* name : {"Desk Mic", "Headset Mic"}) {
      AudioDevice& d = fake.add(Direction::capture, name, 16000, 1);
      if (std::string(name) == "Desk Mic") fake.set_default(Direction::capture, d.id);
    }
    fake.add(Direction::capture, "Broken Mic", 0, 1);
    options.open = [this](std::string_view device) -> AudioResult<MicInput> {
      {
        std::lock_guard lock(mutex);
        opened_at.push_back(clock->now());
      }
      ++opens;
      if (refuse) return std::unexpected(AudioError::device("Connection refused"));
      auto mic = open_input_stream(fake, device);
      if (mic && fail_at_open) fake.last_stream()->fail("Connection terminated");
      return mic;
    };
    SessionSettings s = testing::arena_settings();
    s.mic_enabled = true;
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    o.clock = clock;
    session = *session_new(tree.roots, s, o);
  }
  void TearDown() override {
    std::shared_ptr<MicRuntime::Cells> last = cells();
    SessionSettings s = settings_snapshot(*session);
    s.mic_enabled = false;
    session->settings.set(s);
    apply_mic(*session, options);
    // The listener threads are detached: let them close their streams before the fake
    // device goes, and the last one let go of its cells (it has then closed its queue,
    // whose wake-up needs the runtime) before the runtime goes.
    EXPECT_TRUE(eventually([&] { return fake.last_stream() == nullptr; }, 2s));
    EXPECT_TRUE(eventually([&] { return !last || last.use_count() == 1; }, 2s));
  }

  void set(auto change) {
    SessionSettings s = settings_snapshot(*session);
    change(s);
    session->settings.set(s);
    apply_mic(*session, options);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : recent_entries(*session, 1000))
      out.push_back(e.message);
    return out;
  }
  std::shared_ptr<MicRuntime::Cells> cells() {
    return session->mic.with([](std::optional<MicRuntime>& m) {
      return m ? m->cells : std::shared_ptr<MicRuntime::Cells>();
    });
  }
  bool has(std::string_view message) const {
    for (const auto& m : messages())
      if (m == message) return true;
    return false;
  }
  // Silence, 20 loud frames, silence: one utterance of 39 frames after the trim.
  void speak() {
    testing::FakeAudioBackend::Stream* stream = nullptr;
    ASSERT_TRUE(eventually([&] { return (stream = fake.last_stream()) != nullptr; }));
    std::vector<float> samples(40 * 320, 0.0f);
    samples.resize(samples.size() + 20 * 320, 0.1f);
    samples.resize(samples.size() + 40 * 320, 0.0f);
    stream->capture(CaptureBlock{SampleFormat::f32, samples.data(), samples.size()});
  }
};

TEST_F(Listening, StartsOnceAndRestartsOnlyForANewDevice) {
  apply_mic(*session, options);
  ASSERT_TRUE(eventually([&] { return has("Mic: listening on Desk Mic"); }));
  EXPECT_TRUE(cells()->listening.load());
  const auto before = messages().size();
  apply_mic(*session, options);  // nothing changed
  set([](SessionSettings& s) { s.volume = 10; });
  EXPECT_EQ(messages().size(), before);

  set([](SessionSettings& s) { s.input_device = "headset"; });
  ASSERT_TRUE(eventually([&] { return has("Mic: listening on Headset Mic"); }));
  auto m = messages();
  EXPECT_EQ(m[before], "Mic stopped");
  EXPECT_EQ(cells()->device.with([](std::string& d) { return d; }), "Headset Mic");
}

TEST_F(Listening, AnUtteranceIsTranscribedAndHeard) {
  auto stt = std::make_shared<ScriptedTranscriber>();
  set_transcriber(*session, stt);
  apply_mic(*session, options);
  speak();
  ASSERT_TRUE(eventually([&] { return has("nice shot"); }));
  EXPECT_EQ(session->stats.heard.load(), 1u);
  {
    std::lock_guard lock(stt->mutex);
    ASSERT_EQ(stt->lengths.size(), 1u);
    EXPECT_EQ(stt->lengths[0], (12u + 17u + 30u) * 320u - 6400u);
  }
  for (const auto& e : recent_entries(*session, 100)) {
    if (e.message != "nice shot") continue;
    EXPECT_EQ(e.kind, ActivityKind::heard);
    ASSERT_TRUE(e.timing);
    EXPECT_TRUE(e.timing->ttft_ms);
    EXPECT_FALSE(e.timing->ttfa_ms);
  }

  // A single space is still heard; an empty text is not; a failure is reported.
  stt->answer(" ");
  speak();
  ASSERT_TRUE(eventually([&] { return session->stats.heard.load() == 2; }));
  stt->answer("");
  speak();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(stt->mutex);
    return stt->lengths.size() == 3;
  }));
  stt->answer("", ProviderError::http("connection refused"));
  speak();
  ASSERT_TRUE(eventually(
      [&] { return has("Speech-to-text: " + ProviderError::http("connection refused").text()); }));
  EXPECT_EQ(session->stats.heard.load(), 2u);
}

TEST_F(Listening, WithoutATranscriberEachUtteranceSaysSo) {
  apply_mic(*session, options);
  speak();
  speak();
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& m : messages())
      n += m == kNoSttKeyText;
    return n == 2;
  }));
  EXPECT_EQ(session->stats.heard.load(), 0u);
}

TEST_F(Listening, UtterancesThatBeganDuringALineAreDroppedWhenAsked) {
  auto stt = std::make_shared<ScriptedTranscriber>();
  set_transcriber(*session, stt);
  set([](SessionSettings& s) { s.mic_ignore_while_speaking = true; });
  ASSERT_TRUE(eventually([&] { return fake.last_stream() != nullptr; }));
  session->loop.busy.store(true);
  speak();
  std::this_thread::sleep_for(300ms);
  session->loop.busy.store(false);
  speak();
  ASSERT_TRUE(eventually([&] { return session->stats.heard.load() == 1; }));

  set([](SessionSettings& s) { s.mic_ignore_while_speaking = false; });
  session->loop.busy.store(true);
  speak();
  ASSERT_TRUE(eventually([&] { return session->stats.heard.load() == 2; }));
  session->loop.busy.store(false);
}

TEST_F(Listening, DeviceErrorsAndAnEndedCaptureAreReportedOnce) {
  set([](SessionSettings& s) { s.input_device = "nowhere"; });
  const std::string text = audio_error_display(AudioError::no_such_input("nowhere"));
  ASSERT_TRUE(eventually([&] { return has("Mic: " + text); }));
  EXPECT_EQ(cells()->error.with([](auto& e) { return e; }), text);
  EXPECT_FALSE(cells()->listening.load());

  // A device for which no converter can be built: capture ends at once.
  set([](SessionSettings& s) { s.input_device = "broken"; });
  ASSERT_TRUE(
      eventually([&] { return cells()->error.with([](auto& e) { return e.has_value(); }); }));
  EXPECT_EQ(cells()->error.with([](auto& e) { return e; }), std::string(kCaptureEndedText));
  // It rests instead of spinning, and still notices a stop within 250 ms.
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(500ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpu = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
  EXPECT_LT(cpu, 0.2);
  auto c = cells();
  ASSERT_TRUE(c->listening.load());
  set([](SessionSettings& s) { s.mic_enabled = false; });
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !c->listening.load(); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 250ms);
}

// The listener's pauses on a clock that moves only when the test moves it.
struct Reopening : Listening {
  void SetUp() override {
    clock = &manual;
    Listening::SetUp();
    options.receive_timeout = 20ms;
  }
  // Moves the clock in steps of `step` up to `total`, each after a moment of real time in
  // which the listener catches up, until `done`.
  bool advance_until(std::chrono::milliseconds total, std::chrono::milliseconds step,
                     const std::function<bool()>& done) {
    for (auto moved = 0ms; moved < total; moved += step) {
      if (eventually(done, 20ms)) return true;
      manual.advance(step);
    }
    return eventually(done, 1s);
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& m : messages())
      n += m.starts_with(prefix);
    return n;
  }
};

// The sound server went away under the listener: the loss is told once and shown, the
// microphone is opened again at once and then after a pause while the server stays away,
// and once it is back and has stayed up the listener says so and hears through the new
// stream.
TEST_F(Reopening, ALostMicrophoneIsToldOnceAndOpenedAgain) {
  auto stt = std::make_shared<ScriptedTranscriber>();
  set_transcriber(*session, stt);
  apply_mic(*session, options);
  ASSERT_TRUE(eventually([&] { return has("Mic: listening on Desk Mic"); }));
  refuse = true;
  const int before = opens;
  fake.last_stream()->fail("Connection terminated");
  ASSERT_TRUE(eventually([&] { return has("Microphone lost: Connection terminated"); }));
  EXPECT_TRUE(eventually([&] { return opens == before + 1; }));  // at once
  std::optional<MicStatus> mic = status_snapshot(*session).mic;
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic->listening);
  EXPECT_TRUE(mic->error.has_value());
  // No try in a tight loop: the next one comes after a second (counted from the failed
  // try, which the listener notes just after it).
  std::this_thread::sleep_for(100ms);
  manual.advance(900ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opens, before + 1);

  refuse = false;
  manual.advance(100ms);
  ASSERT_TRUE(eventually([&] { return opens == before + 2; }));
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).mic->listening; }));
  EXPECT_FALSE(has("Microphone back: Desk Mic"));
  ASSERT_TRUE(advance_until(6s, 500ms, [&] { return has("Microphone back: Desk Mic"); }));
  mic = status_snapshot(*session).mic;
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->listening);
  EXPECT_EQ(mic->error, std::nullopt);
  EXPECT_EQ(mic->device, "Desk Mic");
  for (const auto& e : recent_entries(*session, 1000)) {
    if (e.message.starts_with("Microphone lost: ")) {
      EXPECT_EQ(e.kind, ActivityKind::error);
    }
    if (e.message.starts_with("Microphone back: ")) {
      EXPECT_EQ(e.kind, ActivityKind::status);
    }
  }
  EXPECT_EQ(count("Microphone lost: "), 1);
  EXPECT_EQ(count("Microphone back: "), 1);
  speak();
  ASSERT_TRUE(eventually([&] { return session->stats.heard.load() == 1; }));
}

// A microphone that opens and then fails at once is one loss: its reopens come at once,
// then after 1 s, 2 s and 4 s, with no "back" between them; it is told back only once an
// open has stayed up for a few seconds.
TEST_F(Reopening, AMicrophoneThatFailsAtEachOpenIsOneLossWithAGrowingPause) {
  fail_at_open = true;
  apply_mic(*session, options);
  const auto opened = [&] {
    std::lock_guard lock(mutex);
    return opened_at;
  };
  // The first reopen comes without the clock moving.
  ASSERT_TRUE(eventually([&] { return opens == 2; }, 5s));
  for (int n = 3; n <= 5; ++n) {
    SCOPED_TRACE(n);
    // Let the listener see the last stream fail before the clock moves on.
    std::this_thread::sleep_for(300ms);
    // The fifth open stays up.
    if (n == 5) fail_at_open = false;
    ASSERT_TRUE(advance_until(6s, 100ms, [&] { return opens == n; }));
  }
  const std::vector<MonoTime> at = opened();
  ASSERT_EQ(at.size(), 5u);
  // Each pause is at least the back-off's and ends before the next one's would: a listener
  // slow to see a failure (a loaded machine) only makes it a little longer.
  const std::chrono::milliseconds pauses[] = {0ms, 1000ms, 2000ms, 4000ms};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(at[i + 1] - at[i], pauses[i]);
    EXPECT_LT(at[i + 1] - at[i], pauses[i] + 1000ms);
  }
  EXPECT_EQ(count("Microphone lost: "), 1);
  EXPECT_EQ(count("Microphone back: "), 0);

  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).mic->listening; }));
  ASSERT_TRUE(advance_until(6s, 500ms, [&] { return has("Microphone back: Desk Mic"); }));
  EXPECT_GE(manual.now() - at[4], DeviceHealth::kSettle);
  EXPECT_EQ(count("Microphone lost: "), 1);
  EXPECT_EQ(count("Microphone back: "), 1);
}

}  // namespace
}  // namespace kestrelon
