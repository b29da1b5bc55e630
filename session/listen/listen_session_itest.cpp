// The whole road of the streamer's voice on real parts: espeak-ng speech played into a
// null sink of a private sound server, the session's main loop starting the listener
// through the installed hooks, the listener capturing that sink's monitor by its
// friendly name, the segmenter cutting one utterance, the OpenAI
// transcriber sending it to the loopback speech-to-text service, then a `heard` entry
// and a moment in the director's queue.
#include <thread>

#include <gtest/gtest.h>

#include "providers/cloud_transcribers.hpp"
#include "session/clips/clips.hpp"
#include "session/listen/listen_hooks.hpp"
#include "session/listen/mic_listener.hpp"
#include "testing/fake_stt.hpp"
#include "testing/listen_fixture.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

TEST(ListenSession, SpeechIntoTheMicrophoneBecomesAHeardEntryAndAMoment) {
  testing::PulseServerOptions po;
  po.sinks.push_back({"mic_feed", "TestMicFeed", 48000, 1});
  testing::PrivateSound sound(po);
  ASSERT_EQ(sound.error(), "");

  testing::TempDir dir{"kestrelon-listen-session"};
  const auto speech = dir / "speech.wav", padded = dir / "padded.wav";
  testing::run_output("espeak-ng", {"-v", "en-us", "-s", "160", "-w", speech.string(),
                                    "Got him, what a shot that was."});
  testing::run_output("sox", {speech.string(), padded.string(), "pad", "1.0", "1.5"});

  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::FakeStt stt;
  stt.reply_with(testing::FakeReply::text(200, R"({"text":"Got him, what a shot that was."})"));
  SessionSettings settings = testing::arena_settings();
  settings.mic_enabled = true;
  settings.input_device = "Monitor of TestMicFeed";
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  install_listen_hooks(o.hooks);
  auto session = *session_new(tree.roots, settings, o);
  set_transcriber(
      *session, std::make_shared<OpenAiTranscriber>(
                    "test-key", std::string(kOpenAiSttModel),
                    SttEndpoint{stt.base_url(), {.timeout = 10s, .idle = 5s, .extra_ca_pem = {}}}));
  session_start(session);

  const auto has = [&](auto pred) { return testing::has_entry(*session, pred); };
  const auto wait_for = [&](auto pred, std::chrono::seconds limit) {
    return testing::wait_for_entry(*session, pred, limit);
  };
  ASSERT_TRUE(wait_for(
      [](const ActivityEntry& e) {
        return e.message == "Mic: listening on Monitor of TestMicFeed";
      },
      10s));

  std::thread player = testing::play_into("mic_feed", padded);
  const bool heard =
      wait_for([](const ActivityEntry& e) { return e.kind == ActivityKind::heard; }, 20s);
  player.join();
  ASSERT_TRUE(heard);

  const auto requests = stt.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::FormPart* file = requests[0].part("file");
  ASSERT_NE(file, nullptr);
  // A 16 kHz mono 16-bit WAV of one utterance of plausible length.
  const double seconds = static_cast<double>(file->data.size() - 44) / (2 * 16000);
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 4.5);
  EXPECT_TRUE(has([](const ActivityEntry& e) {
    return e.kind == ActivityKind::heard && e.message == "Got him, what a shot that was." &&
           e.event == "kill";
  }));
  EXPECT_EQ(session->stats.heard.load(), 1u);
  // The heard text became a moment of the preset's "kill" event.
  EXPECT_TRUE(wait_for(
      [](const ActivityEntry& e) { return e.kind == ActivityKind::trigger && e.event == "kill"; },
      5s));

  std::shared_ptr<MicRuntime::Cells> cells =
      session->mic.with([](std::optional<MicRuntime>& m) { return m ? m->cells : nullptr; });
  ASSERT_TRUE(cells);
  SessionSettings off = settings;
  off.mic_enabled = false;
  ASSERT_TRUE(update_settings(*session, off));
  EXPECT_TRUE(wait_for([](const ActivityEntry& e) { return e.message == "Mic stopped"; }, 5s));
  // The detached listener has ended (and closed its queue, whose wake-up needs the
  // runtime) once it lets go of its cells.
  EXPECT_TRUE(testing::eventually([&] { return cells.use_count() == 1; }, 5s));
}

// The sound server crashes under the listener and the clip bed and comes back on the same
// socket: each loss is told once, /status shows them away meanwhile, both come back on
// their own, and speech into the new server is heard.
TEST(ListenSession, TheMicrophoneAndTheBedComeBackAfterTheSoundServerRestarts) {
  testing::PulseServerOptions po;
  po.sinks.push_back({"mic_feed", "TestMicFeed", 48000, 1});
  po.sinks.push_back({"game", "TestGame", 44100, 2});
  testing::PrivateSound sound(po);
  ASSERT_EQ(sound.error(), "");

  testing::TempDir dir{"kestrelon-listen-restart"};
  const auto speech = dir / "speech.wav", padded = dir / "padded.wav";
  testing::run_output("espeak-ng",
                      {"-v", "en-us", "-s", "160", "-w", speech.string(), "Are you still there?"});
  testing::run_output("sox", {speech.string(), padded.string(), "pad", "1.0", "1.5"});

  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::FakeStt stt;
  stt.reply_with(testing::FakeReply::text(200, R"({"text":"Are you still there?"})"));
  SessionSettings settings = testing::arena_settings();
  settings.mic_enabled = true;
  settings.input_device = "Monitor of TestMicFeed";
  settings.clip_bed_device = "Monitor of TestGame";
  settings.clip_seconds = 5;
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  install_listen_hooks(o.hooks);
  install_clip_hooks(o.hooks);
  auto session = *session_new(tree.roots, settings, o);
  set_transcriber(
      *session, std::make_shared<OpenAiTranscriber>(
                    "test-key", std::string(kOpenAiSttModel),
                    SttEndpoint{stt.base_url(), {.timeout = 10s, .idle = 5s, .extra_ca_pem = {}}}));
  session_start(session);

  const auto said = [&](std::string_view message) {
    return testing::has_entry(*session,
                              [&](const ActivityEntry& e) { return e.message == message; });
  };
  const auto began = [&](std::string_view prefix) {
    return testing::has_entry(
        *session, [&](const ActivityEntry& e) { return e.message.starts_with(prefix); });
  };
  const auto told = [&](std::string_view prefix) {
    std::size_t n = 0;
    for (const ActivityEntry& e : recent_entries(*session, 1000))
      n += e.message.starts_with(prefix);
    return n;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        return said("Mic: listening on Monitor of TestMicFeed") &&
               said("Clip bed: Monitor of TestGame (5 s)");
      },
      10s));

  sound.server().kill();
  ASSERT_TRUE(testing::eventually(
      [&] { return began("Microphone lost: ") && began("Clip bed lost: "); }, 10s));
  const SessionStatus away = status_snapshot(*session);
  ASSERT_TRUE(away.mic);
  EXPECT_FALSE(away.mic->listening);
  EXPECT_TRUE(away.mic->error.has_value());
  EXPECT_FALSE(away.clips.bed_device.has_value());
  EXPECT_TRUE(away.clips.bed_error.has_value());

  ASSERT_TRUE(sound.server().restart());
  // Tried at once, then after 1 s, 2 s more, ...: back within a few seconds.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return said("Microphone back: Monitor of TestMicFeed") &&
               said("Clip bed back: Monitor of TestGame");
      },
      30s));
  const SessionStatus back = status_snapshot(*session);
  ASSERT_TRUE(back.mic);
  EXPECT_TRUE(back.mic->listening);
  EXPECT_EQ(back.mic->error, std::nullopt);
  EXPECT_EQ(back.mic->device, "Monitor of TestMicFeed");
  EXPECT_EQ(back.clips.bed_device, "Monitor of TestGame");
  EXPECT_EQ(back.clips.bed_error, std::nullopt);
  EXPECT_EQ(told("Microphone lost: "), 1u);
  EXPECT_EQ(told("Clip bed lost: "), 1u);

  std::thread player = testing::play_into("mic_feed", padded);
  const bool heard = testing::wait_for_entry(
      *session,
      [](const ActivityEntry& e) {
        return e.kind == ActivityKind::heard && e.message == "Are you still there?";
      },
      20s);
  player.join();
  EXPECT_TRUE(heard);
  session_stop(session);
}

}  // namespace
}  // namespace kestrelon
