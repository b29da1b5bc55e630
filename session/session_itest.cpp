// The real session with the real providers against the loopback fakes, playing on a
// null sink of a private PulseAudio server: the entry sequence, the sound at the
// monitor, skips, mute and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "providers/anthropic_writer.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/hosted_speaker.hpp"
#include "providers/hosted_writer.hpp"
#include "session/session.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/fake_anthropic.hpp"
#include "testing/fake_cartesia.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/pulse_server.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Builds a mono sine at 24000 samples per second, the rate both speech fakes are fed with here.
// The length is cut to whole samples: 0.5 s gives 12000 of them, which at 660 Hz is 330 full
// cycles. `level` is the peak, so the default leaves half of full scale free.
std::vector<float> tone24k(double hz, double seconds, float level = 0.5f) {
  const auto n = static_cast<std::size_t>(seconds * 24000);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = level * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 24000.0));
  return out;
}

// Polls `done` on the test's own thread every 5 ms. The limit is only looked at between calls, so
// a predicate that blocks would stretch it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return done();
}

// One private sound server for the whole executable.
testing::PulseServer& pulse() {
  // Built by the first call and then shared by each test. The initialiser also sets PULSE_SERVER,
  // so this must run before a session opens its output, or the client would look for the desktop's
  // own sound server. If it throws, the static stays unbuilt and the next call tries again.
  static std::unique_ptr<testing::PulseServer> server = [] {
    testing::PulseServerOptions o;
    // The tests use both names: recordings ask for the monitor of "speaker", while the settings
    // pick the device as "TestSpeaker".
    o.sinks.push_back({"speaker", "TestSpeaker", 48000, 2});
    o.default_sink = "speaker";
    auto started = testing::PulseServer::start(o);
    if (!started) throw std::runtime_error("pulse: " + started.error());
    ::setenv("PULSE_SERVER", (*started)->address().c_str(), 1);
    return std::move(*started);
  }();
  return *server;
}

struct LiveSession : ::testing::Test {
  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::FakeHosted hosted;
  std::shared_ptr<Session> session;

  // The order matters: the sound server and the relay address go into the environment first, then
  // the session is built and its output opened. The main loop is left unstarted, so each test can
  // set its providers and scripts before it calls session_start.
  void SetUp() override {
    (void)pulse();
    ::setenv("KESTRELON_RELAY_URL", hosted.base_url().c_str(), 1);
    SessionSettings settings = testing::arena_settings();
    settings.output_device = "TestSpeaker";
    settings.volume = 100;
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    session = *session_new(tree.roots, settings, std::move(o));
    // The shell opens the output at start-up.
    ASSERT_TRUE(open_output(*session).has_value());
  }
  void TearDown() override { ::unsetenv("KESTRELON_RELAY_URL"); }

  // The config carries only a token. The address of the fake service comes from
  // KESTRELON_RELAY_URL, which SetUp has set by then.
  void use_hosted() {
    HostedConfig config;
    config.token = "device-token";
    set_writer(*session, std::make_shared<HostedWriter>(config));
    set_speaker(*session, std::make_shared<HostedSpeaker>(config));
  }
  // Scripts a complete voice: one audio frame with the whole tone, then the "done" message. A
  // script without that message is an unfinished voice, which the stall case below relies on.
  void speak_tone(double hz, double seconds) {
    testing::HostedSpeakScript script;
    script.frames = {testing::FakeHosted::audio(tone24k(hz, seconds)),
                     testing::WsFrame{true, R"({"type":"done"})"}};
    hosted.speak_script(script);
  }
  // `from` is a position in the activity history: take count() just before an action, and the
  // entries from that position on are the ones that came after it.
  std::vector<ActivityKind> kinds_since(std::size_t from) const {
    return testing::kinds_since(*session, from);
  }
  std::size_t count() const { return testing::entry_count(*session); }
  bool has_kind_since(std::size_t from, ActivityKind k) const {
    for (auto got : kinds_since(from))
      if (got == k) return true;
    return false;
  }
};

TEST_F(LiveSession, AHostedLineIsHeardAtTheMonitor) {
  use_hosted();
  hosted.write_replies({testing::sse_reply({testing::FakeHosted::text_event("Clean shot. "),
                                            testing::FakeHosted::text_event("Very clean."),
                                            testing::FakeHosted::done_event()})});
  speak_tone(440, 1.0);
  // Recording starts before the event is pushed, so the start of the line cannot be missed.
  auto recording = pulse().record_monitor("speaker", 48000, 1);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  session_start(session);
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).ready; }));
  // Taken only once the session is ready, which keeps the start-up entries out of the exact
  // sequence checked below.
  const std::size_t from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::spoke); }));
  EXPECT_THAT(kinds_since(from),
              ElementsAre(ActivityKind::trigger, ActivityKind::writing, ActivityKind::line,
                          ActivityKind::speaking, ActivityKind::spoke));
  EXPECT_EQ(recent_entries(*session, 1).back().message, "Clean shot. Very clean.");
  // Leaves the recording time to take in the end of the tone before it is finished.
  std::this_thread::sleep_for(300ms);
  const std::vector<float> heard = (*recording)->finish();
  const auto runs = testing::sounding(testing::tone_runs(heard, 48000));
  ASSERT_FALSE(runs.empty());
  // The tone is made at 24 kHz and recorded at 48 kHz, so this also checks the rate conversion:
  // samples played unconverted would sound at 880 Hz, far outside 425 to 455.
  EXPECT_NEAR(runs.front().frequency, 440, 15);
  // The mean covers the silence around the tone too, so the bound is far below the 0.35 or so of a
  // steady sine with a peak of 0.5.
  EXPECT_GT(testing::rms(heard), 0.01);
  EXPECT_EQ(status_snapshot(*session).lines_spoken, 1u);
}

TEST_F(LiveSession, SkipsMutesAndFailuresEachEndTheirLine) {
  use_hosted();
  speak_tone(440, 0.3);
  session_start(session);
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).ready; }));

  // The persona passes.
  hosted.write_replies({testing::sse_reply(
      {testing::FakeHosted::text_event("[SKIP]"), testing::FakeHosted::done_event()})});
  std::size_t from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::webhook, "death", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::skipped); }));
  // A pass ends the line straight after the writing: no line or speaking entry may appear.
  EXPECT_THAT(kinds_since(from),
              ElementsAre(ActivityKind::trigger, ActivityKind::writing, ActivityKind::skipped));

  // A refused write becomes an error entry and the loop goes on.
  hosted.write_replies({testing::FakeHosted::error_reply(503, "busy", "try later")});
  from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::webhook, "ace", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::error); })) << [&] {
    std::string all;
    for (const auto& e : recent_entries(*session, 1000))
      all += e.message + " | ";
    return all;
  }();
  EXPECT_EQ(recent_entries(*session, 1).back().kind, ActivityKind::error);

  // Muted: moments wait; unmuted: the next one is spoken.
  hosted.write_replies({testing::sse_reply(
      {testing::FakeHosted::text_event("Back."), testing::FakeHosted::done_event()})});
  // An hour is far longer than the test runs, so only the unmute below can end it.
  mute_for(*session, 3600);
  from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::webhook, "kill", std::nullopt, std::nullopt));
  // That nothing happens can only be checked by waiting a fixed time. The loop gets 1.5 s in which
  // it could wrongly start writing.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(has_kind_since(from, ActivityKind::writing));
  EXPECT_TRUE(status_snapshot(*session).muted);
  unmute(*session);
  ASSERT_TRUE(push_event(*session, TriggerSource::webhook, "kill", std::nullopt, std::nullopt));
  // `from` dates from before the muted push, so a spoken line passes whether it came from the
  // moment that waited or from the one pushed after the unmute.
  ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::spoke); }, 20s));
}

TEST_F(LiveSession, AnthropicAndCartesiaSpeakALine) {
  testing::FakeAnthropic anthropic;
  testing::FakeCartesia cartesia;
  anthropic.reply_text({"Well ", "played."});
  testing::CartesiaScript script;
  script.frames = {testing::FakeCartesia::chunk(tone24k(660, 0.5)), testing::FakeCartesia::done()};
  cartesia.script(script);
  AnthropicConfig writer_config;
  writer_config.key = "test-key";
  writer_config.base_url = anthropic.base_url();
  CartesiaConfig speaker_config;
  speaker_config.key = "test-key";
  speaker_config.ws_url = cartesia.ws_url();
  speaker_config.bytes_url = cartesia.bytes_url();
  set_writer(*session, std::make_shared<AnthropicWriter>(writer_config));
  set_speaker(*session, std::make_shared<CartesiaSpeaker>(speaker_config));
  auto recording = pulse().record_monitor("speaker", 48000, 1);
  ASSERT_TRUE(recording.has_value());
  session_start(session);
  // Start-up entries may fall after this position, since the test does not wait for ready. That
  // does no harm here, as only the presence of a spoken entry is checked.
  const std::size_t from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::spoke); }));
  EXPECT_EQ(recent_entries(*session, 1).back().message, "Well played.");
  std::this_thread::sleep_for(300ms);
  const auto runs = testing::sounding(testing::tone_runs((*recording)->finish(), 48000));
  ASSERT_FALSE(runs.empty());
  EXPECT_NEAR(runs.front().frequency, 660, 20);
  // The speaker was given two addresses; a recorded socket shows that the line used the WebSocket
  // one.
  ASSERT_FALSE(cartesia.sockets().empty());
}

// For checks that something was told exactly once, which has_kind_since cannot show.
std::size_t count_kind_since(const Session& session, std::size_t from, ActivityKind kind) {
  const auto kinds = testing::kinds_since(session, from);
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// Text for failure messages. `from` matches the index into this list only while the history holds
// no more than the 1000 entries asked for.
std::string messages_since(const Session& session, std::size_t from) {
  std::string all;
  const auto entries = recent_entries(session, 1000);
  for (std::size_t i = from; i < entries.size(); ++i)
    all += entries[i].message + " | ";
  return all;
}

// The sound server crashes in the middle of a line and comes back on the same socket:
// the line is not spoken, the loss is told once, and the next line is heard on a new
// stream without anyone choosing the device again.
TEST_F(LiveSession, TheVoiceComesBackAfterTheSoundServerRestarts) {
  use_hosted();
  hosted.write_replies({testing::sse_reply(
      {testing::FakeHosted::text_event("Here goes."), testing::FakeHosted::done_event()})});
  // Four seconds of tone leave time to see the output playing and to kill the server before the
  // line is over.
  speak_tone(440, 4.0);
  session_start(session);
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).ready; }));
  const std::size_t from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] {
    const auto audio = status_snapshot(*session).audio;
    return audio && audio->is_playing;
  }));
  pulse().kill();
  ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::error); }, 10s))
      << messages_since(*session, from);
  EXPECT_TRUE(recent_entries(*session, 1).back().message.starts_with("Audio: output lost: "));
  EXPECT_FALSE(has_kind_since(from, ActivityKind::spoke));
  const auto audio = status_snapshot(*session).audio;
  // Either answer will do: no output at all, or one that is not playing.
  EXPECT_FALSE(audio && audio->is_playing);

  // A line while the server is away is not spoken either, and says nothing more.
  std::size_t tries = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
  // The push adds a trigger entry of its own, so this can hold before the loop has taken up the
  // moment. The pause that follows gives the failed try time to happen.
  ASSERT_TRUE(eventually([&] { return !session->loop.busy.load() && count() > tries; }));
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(pulse().restart());
  // A pitch other than the first line's 440 Hz tells the new voice from any remains of the old
  // one.
  speak_tone(660, 0.6);
  auto recording = pulse().record_monitor("speaker", 48000, 1);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  // The one failed try while it was away holds the next for a second.
  std::this_thread::sleep_for(1100ms);
  tries = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return has_kind_since(tries, ActivityKind::spoke); }, 20s))
      << messages_since(*session, from);
  std::this_thread::sleep_for(300ms);
  const auto runs = testing::sounding(testing::tone_runs((*recording)->finish(), 48000));
  ASSERT_FALSE(runs.empty());
  EXPECT_NEAR(runs.back().frequency, 660, 15);
  // Counted from before the crash, so it covers the lost line and the one tried while the server
  // was away: the second failure is a ReportedError, for which the loop publishes no entry.
  EXPECT_EQ(count_kind_since(*session, from, ActivityKind::error), 1u)
      << messages_since(*session, from);
  EXPECT_TRUE(testing::has_message(*session, "Output back: TestSpeaker @ 48000 Hz"));
  // Three events were pushed, but only the last line was heard to its end.
  EXPECT_EQ(status_snapshot(*session).lines_spoken, 1u);
}

// A speech service that stalls past the speaker's own limit, drops its connection or
// sends garbage in the middle of a line: the line ends with an error that names the
// speaker, is not counted and keeps no clip.
TEST_F(LiveSession, AVoiceThatStallsDropsOrSendsGarbageIsNotSpoken) {
  HostedConfig config;
  config.token = "device-token";
  net::ClientOptions quick = hosted_client(kHostedRenderLimit);
  // Cuts the wait for a silent service to one second, so the stall case fails quickly.
  quick.idle = 1s;
  config.client = quick;
  set_writer(*session, std::make_shared<HostedWriter>(config));
  set_speaker(*session, std::make_shared<HostedSpeaker>(config));
  hosted.write_replies({testing::sse_reply(
      {testing::FakeHosted::text_event("Halfway there."), testing::FakeHosted::done_event()})});
  session_start(session);
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).ready; }));

  // With neither `drop` nor `garbage` set, the service sends its audio and then goes quiet, which
  // is the stall.
  struct Case {
    const char* name;
    bool drop;
    std::optional<testing::WsFrame> garbage;
  };
  const std::vector<Case> cases = {
      {"stall", false, std::nullopt},
      {"drop", true, std::nullopt},
      {"garbage", false, testing::WsFrame{true, "{\"type\":"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostedSpeakScript script;
    // Each case first sends 0.3 s of good audio and no "done", so the failure falls in the middle
    // of a voice that has begun.
    script.frames = {testing::FakeHosted::audio(tone24k(440, 0.3))};
    if (c.garbage) script.frames.push_back(*c.garbage);
    script.drop_after = c.drop;
    hosted.speak_script(script);
    const std::size_t from = count();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
    ASSERT_TRUE(eventually([&] { return has_kind_since(from, ActivityKind::error); }, 20s))
        << messages_since(*session, from);
    // Tighter than the 20 s allowed above: an error that came only from some much longer limit
    // would be seen, yet still fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(recent_entries(*session, 1)
                    .back()
                    .message.starts_with("Speaker hosted: the voice stopped mid-line: "))
        << messages_since(*session, from);
    EXPECT_FALSE(has_kind_since(from, ActivityKind::spoke));
    const SessionStatus st = status_snapshot(*session);
    // The session is shared by the cases, so a line wrongly counted in an earlier one would show
    // here as well.
    EXPECT_EQ(st.lines_spoken, 0u);
    EXPECT_TRUE(st.clips.available.empty());
  }
}

}  // namespace
}  // namespace kestrelon
