// The whole road of the streamer's voice on real parts: espeak-ng speech played into a
// null sink of a private sound server, the session's main loop starting the listener
// through the installed hooks, the listener capturing that sink's monitor by its
// friendly name, the segmenter cutting one utterance, the OpenAI
// transcriber sending it to the loopback speech-to-text service, then a `heard` entry
// and a moment in the director's queue.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "api/child_process.hpp"
#include "api/listen_hooks.hpp"
#include "api/mic_listener.hpp"
#include "api/session_test_support.hpp"
#include "providers/cloud_transcribers.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_stt.hpp"
#include "testing/pulse_server.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

TEST(ListenSession, SpeechIntoTheMicrophoneBecomesAHeardEntryAndAMoment) {
  std::optional<std::string> previous;
  if (const char* p = std::getenv("PULSE_SERVER")) previous = p;
  testing::PulseServerOptions po;
  po.sinks.push_back({"mic_feed", "TestMicFeed", 48000, 1});
  auto pulse = testing::PulseServer::start(po);
  ASSERT_TRUE(pulse) << pulse.error();

  testing::TempDir dir{"kestrelon-listen-session"};
  const auto speech = dir / "speech.wav", padded = dir / "padded.wav";
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"espeak-ng", "-v", "en-us", "-s", "160", "-w", speech.string(),
                                 "Got him, what a shot that was."},
        std::vector<std::string>{"sox", speech.string(), padded.string(), "pad", "1.0", "1.5"}}) {
    ChildProgram p;
    p.program = cmd[0];
    p.args.assign(cmd.begin() + 1, cmd.end());
    p.limit = 20s;
    auto r = run_child(p);
    ASSERT_TRUE(r && r->success()) << cmd[0];
  }

  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::FakeStt stt;
  stt.reply_with(testing::FakeReply::text(200, R"({"text":"Got him, what a shot that was."})"));
  SessionSettings settings = default_settings();
  settings.persona_id = "alpha";
  settings.preset_id = "arena";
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

  const auto has = [&](auto pred) {
    for (const auto& e : recent_entries(*session, 1000))
      if (pred(e)) return true;
    return false;
  };
  const auto wait_for = [&](auto pred, std::chrono::seconds limit) {
    return testing::eventually([&] { return has(pred); }, limit);
  };
  ASSERT_TRUE(wait_for(
      [](const ActivityEntry& e) {
        return e.message == "Mic: listening on Monitor of TestMicFeed";
      },
      10s));

  std::thread player([&] {
    ChildProgram p;
    p.program = "paplay";
    p.args = {"--latency-msec=20", "-d", "mic_feed", padded.string()};
    p.limit = 30s;
    (void)run_child(p);
  });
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
  EXPECT_EQ(session->heard.load(), 1u);
  // The heard text became a moment of the preset's "kill" event.
  EXPECT_TRUE(wait_for(
      [](const ActivityEntry& e) { return e.kind == ActivityKind::trigger && e.event == "kill"; },
      5s));

  SessionSettings off = settings;
  off.mic_enabled = false;
  ASSERT_TRUE(update_settings(*session, off));
  EXPECT_TRUE(wait_for([](const ActivityEntry& e) { return e.message == "Mic stopped"; }, 5s));
  std::this_thread::sleep_for(300ms);
  pulse->reset();
  if (previous)
    ::setenv("PULSE_SERVER", previous->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kestrelon
