// The media commands against real peers: a private sound server whose null sinks stand in
// for the streamer's devices (the device list, the test tone and a voice preview heard at
// a sink's monitor), and a real OBS Studio for the OBS checks.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/commands_test_support.hpp"
#include "commands/speech_test_support.hpp"
#include "integrations/obs/obs_task.hpp"
#include "session/session.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/fake_cartesia.hpp"
#include "testing/obs_studio.hpp"
#include "testing/pulse_server.hpp"

namespace kestrelon::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::describe;
using testing::ToneRun;

class RealSound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::PulseServer::start(
        {{{"speaker", "TestSpeaker", 48000, 2}, {"cable", "TestCable", 44100, 1}}, "speaker"});
    if (!started) {
      setup_error_ = started.error();
      return;
    }
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    // The session speaks through the real device layer on the cable.
    SessionSettings settings = testing::arena_settings();
    settings.output_device = "TestCable";
    SessionOptions options;
    options.executor = world.runtime.io.get_executor();
    options.blocking = world.blocking;
    auto made = session_new(world.roots, settings, std::move(options));
    ASSERT_TRUE(made);
    world.state->session = std::move(*made);
  }

  // What the cable's monitor heard while `play` ran, as runs of tone.
  template <class F>
  std::vector<ToneRun> heard(F&& play) {
    auto rec = server_->record_monitor("cable", 44100, 1);
    EXPECT_TRUE(rec) << rec.error();
    if (!rec) return {};
    play();
    std::this_thread::sleep_for(300ms);  // the monitor's own latency
    const std::vector<float> samples = (*rec)->finish();
    return testing::sounding(testing::tone_runs(samples, 44100));
  }

  static inline testing::PulseServer* server_ = nullptr;
  static inline std::string setup_error_;
  CommandFixture world;
};

TEST_F(RealSound, DevicesAreListedByTheirDescriptions) {
  auto reply = world.call("get_devices");
  ASSERT_TRUE(reply) << reply.error();
  const std::string text = reply->text();
  EXPECT_TRUE(text.starts_with(R"({"output":[)")) << text;
  EXPECT_NE(
      text.find(R"({"name":"TestSpeaker","is_default":true,"channels":2,"sample_rate":48000})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"({"name":"TestCable","is_default":false,"channels":1,"sample_rate":44100})"),
      std::string::npos)
      << text;
  EXPECT_TRUE(reply->find("input")->is_array());
}

TEST_F(RealSound, TheTestToneIsHeardOnTheConfiguredDevice) {
  std::optional<commands::Reply> reply;
  const auto runs = heard([&] { reply = world.call("test_output"); });
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
  EXPECT_EQ((*reply)->text(), "null");
  ASSERT_EQ(runs.size(), 1u) << describe(runs);
  EXPECT_NEAR(runs[0].frequency, 440, 15) << describe(runs);
  // Half a second fading out: the quiet end falls under the silence level.
  EXPECT_GT(runs[0].seconds, 0.15) << describe(runs);
  EXPECT_LT(runs[0].seconds, 0.65) << describe(runs);
  EXPECT_TRUE(testing::has_message(world.session(), "Output: TestCable @ 44100 Hz"));
}

TEST_F(RealSound, AVoicePreviewIsHeardOnTheConfiguredDevice) {
  testing::FakeCartesia cartesia;
  cartesia.render_replies({testing::FakeReply::text(200, testing::tone_wav(), "audio/wav")});
  ASSERT_TRUE(KeyStore(world.credentials).store_key(KeyKind::cartesia, "ca-key"));
  world.state->providers = ProviderSetup::create(KeyStore(world.credentials), world.folder,
                                                 endpoints_at(cartesia.server().base_url()));
  std::optional<commands::Reply> reply;
  const auto runs = heard([&] {
    reply = world.call("preview_voice",
                       R"({"personaId":"alpha","provider":"cartesia","voiceId":"ca-voice"})");
  });
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
  EXPECT_EQ((*reply)->text(), R"("And there... movement. Remarkable.")");
  ASSERT_EQ(runs.size(), 1u) << describe(runs);
  EXPECT_NEAR(runs[0].frequency, 440, 15) << describe(runs);
  EXPECT_GT(runs[0].seconds, 0.1) << describe(runs);
  EXPECT_LT(runs[0].seconds, 0.4) << describe(runs);
}

// OBS's WebSocket server cannot be bound to loopback, so the whole test runs on a thread
// of its own that moves into a private network namespace first; OBS, the runtime's
// threads and the connections all start from there.
TEST(RealObsCommands, TestAndInputsThroughTheSessionsObsTask) {
  std::string skipped;
  auto body = [&] {
    if (auto netns = testing::enter_private_network(); !netns) {
      skipped = "OBS needs a private network namespace (" + netns.error() + ")";
      return;
    }
    testing::TempDir dir("kestrelon-obs-commands");
    const std::string tone = (dir / "tone.wav").string();
    auto made = testing::run_program(
        {"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "2", "sine", "440"});
    ASSERT_TRUE(made) << made.error();
    auto obs = testing::ObsStudio::start({});
    ASSERT_TRUE(obs) << obs.error();
    const std::uint16_t port = (*obs)->port();
    const std::string password = (*obs)->password();
    ASSERT_TRUE(testing::obs_add_media_input(port, password, "Tone", tone));

    CommandFixture world;
    ObsSettings settings;
    settings.port = port;
    world.session().obs.link.set(
        spawn_obs_task(world.runtime.io.get_executor(), settings, "wrong", ObsTaskOptions{}));
    auto refused = world.call("obs_test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OBS closed the connection");

    world.session().obs.link.get()->send(ObsNewSettings{settings, password});
    auto version = world.call("obs_test");
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(version->text().starts_with("\"5.")) << version->text();
    auto inputs = world.call("obs_inputs");
    ASSERT_TRUE(inputs) << inputs.error();
    EXPECT_NE(inputs->text().find(R"({"name":"Tone","kind":"ffmpeg_source"})"), std::string::npos)
        << inputs->text();
    world.runtime.run(world.session().obs.link.get()->stop());
  };
  std::thread runner(body);
  runner.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace kestrelon::commands
