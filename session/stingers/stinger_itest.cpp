// A stinger set made for real: rendered through the hosted speaker's render endpoint on
// the loopback fake, written, listed and loaded by the main loop, then heard at a null
// sink's monitor of a private sound server, right before the line of a high moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/wav.hpp"
#include "providers/hosted_speaker.hpp"
#include "providers/hosted_writer.hpp"
#include "session/session.hpp"
#include "session/stingers/stinger_render.hpp"
#include "session/stingers/stinger_sets.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/pulse_server.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;

// The rate of the audio the fake sends. The sink below runs at 48000, so frequencies are measured
// at that rate later.
constexpr std::uint32_t kRate = 24000;

// The body is a complete WAV file, since a rendered clip is stored only if it decodes and holds
// sound.
testing::FakeReply wav_reply(double hz, double seconds) {
  const std::vector<float> samples = testing::tone(hz, seconds, kRate, 0.5);
  const std::vector<std::uint8_t> wav = write_wav(samples, kRate, 1);
  return testing::FakeReply::text(200, std::string(wav.begin(), wav.end()), "audio/wav");
}

class StingerSound : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the private server starts, so that TearDown can restore the value the process
    // came with, or remove the variable if there was none.
    if (const char* before = std::getenv("PULSE_SERVER")) previous_ = before;
    testing::PulseServerOptions o;
    o.sinks.push_back({"speaker", "TestSpeaker", 48000, 2});
    o.default_sink = "speaker";
    auto started = testing::PulseServer::start(o);
    ASSERT_TRUE(started) << started.error();
    pulse_ = std::move(*started);
    ::setenv("KESTRELON_RELAY_URL", hosted_.base_url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KESTRELON_RELAY_URL");
    // The server is stopped before the variable is restored, so the restored value is the last one
    // written.
    pulse_.reset();
    if (previous_)
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
  }

  std::optional<std::string> previous_;
  std::unique_ptr<testing::PulseServer> pulse_;
  testing::FakeHosted hosted_;
};

TEST_F(StingerSound, ARenderedSetIsHeardBeforeTheLineOfAHighMoment) {
  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::TempDir data{"kestrelon-stinger-sound"};

  // Arena's stinger events are ace and kill: one reaction each, then the line itself.
  hosted_.write_replies(
      {testing::sse_reply({testing::FakeHosted::text_event("1. [gasps] All of them?!"),
                           testing::FakeHosted::done_event()}),
       testing::sse_reply(
           {testing::FakeHosted::text_event("[laughs] Gotcha"), testing::FakeHosted::done_event()}),
       testing::sse_reply(
           {testing::FakeHosted::text_event("Clean shot."), testing::FakeHosted::done_event()})});
  // The stingers sound at 880 Hz, the line at 440 Hz.
  hosted_.render_replies({wav_reply(880, 0.6)});
  // The line is streamed as an audio frame followed by a done frame, unlike the stingers, which
  // come as whole files.
  testing::HostedSpeakScript speak;
  speak.frames = {testing::FakeHosted::audio(testing::tone(440, 1.0, kRate, 0.5)),
                  testing::WsFrame{true, R"({"type":"done"})"}};
  hosted_.speak_script(speak);

  SessionSettings settings = testing::arena_settings();
  settings.output_device = "TestSpeaker";
  settings.volume = 100;
  // One reaction per event, so the two events give exactly two renders and each one has a known
  // text.
  settings.stinger_count = 1;
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  // The main loop reaches the stinger code through these hooks, so they must be in the options
  // before the session is built.
  install_stinger_hooks(o.hooks);
  auto session = *session_new(tree.roots, settings, std::move(o));
  const std::filesystem::path root = data / "stingers";
  // Without a folder stingers are off, so it is set before the loop's first pass looks for the
  // set.
  set_stinger_root(*session, root);
  HostedConfig config;
  config.token = "device-token";
  set_writer(*session, std::make_shared<HostedWriter>(config));
  set_speaker(*session, std::make_shared<HostedSpeaker>(config));
  ASSERT_TRUE(open_output(*session).has_value());

  // The first pass of the main loop finds no set and renders it.
  session_start(session);
  // The parts are provider, voice, persona and preset. They must equal the key the session works
  // out for itself, or the wait below would run out.
  const SetKey key{"hosted", "persona:alpha", "alpha", "arena"};
  const std::string text = set_key_text(key);
  ASSERT_TRUE(eventually([&] { return has_stinger_set(*session->stingers.library, text); }, 20s));
  // The claim on the set ends only after the set is loaded and the "Rendered" entry is published.
  // Waiting for it keeps that entry out of the activity compared below.
  ASSERT_TRUE(eventually([&] { return rendering_set_keys(*session).empty(); }, 20s));

  std::vector<std::string> rendered;
  // The fake also records the writer's requests, so only those to the render path are counted.
  for (const auto& r : hosted_.requests())
    if (r.path() == "/v1/render") rendered.push_back(r.body);
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_THAT(rendered[0], HasSubstr("persona:alpha"));
  // Ace is rendered first. The list number "1. " from the reply has been stripped, but the
  // delivery tag stays because the speaker needs it.
  EXPECT_THAT(rendered[0], HasSubstr("[gasps] All of them?!"));
  const auto listed = list_stinger_set_manifests(root);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key(), key);
  EXPECT_EQ(listed[0].model, "hosted");
  EXPECT_THAT(listed[0].events, ElementsAre("ace", "kill"));
  // Clip files are numbered from 1 within their event's folder.
  EXPECT_TRUE(std::filesystem::exists(stinger_set_dir(root, key) / "kill" / "01.wav"));

  auto recording = pulse_->record_monitor("speaker", 48000, 1);
  ASSERT_TRUE(recording) << recording.error();
  // Marks where this moment's entries will begin. An index works only while the log is below its
  // limit, since dropped entries would shift it.
  const std::size_t from = recent_entries(*session, 1000).size();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  auto since = [&] {
    std::vector<ActivityEntry> out;
    const auto all = recent_entries(*session, 1000);
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i]);
    return out;
  };
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : since())
          if (e.kind == ActivityKind::spoke) return true;
        return false;
      },
      20s));
  std::vector<ActivityKind> kinds;
  for (const auto& e : since())
    kinds.push_back(e.kind);
  // The stinger comes before the writing starts, so it fills the wait while the line is written.
  EXPECT_THAT(kinds,
              ElementsAre(ActivityKind::trigger, ActivityKind::stinger, ActivityKind::writing,
                          ActivityKind::line, ActivityKind::speaking, ActivityKind::spoke));
  // The log message keeps the delivery tag, while the caption meant for reading drops it.
  EXPECT_EQ(since()[1].message, "[laughs] Gotcha");
  EXPECT_EQ(since()[1].caption, "Gotcha");

  // Lets the end of the line reach the monitor before the recording is closed.
  std::this_thread::sleep_for(300ms);
  const std::vector<float> heard = (*recording)->finish();
  const auto runs = testing::sounding(testing::tone_runs(heard, 48000));
  ASSERT_GE(runs.size(), 2u);
  // The stinger's 880 Hz has to come before the line's 440 Hz. The two tones lie so far apart that
  // the tolerances can't confuse them.
  EXPECT_NEAR(runs[0].frequency, 880, 20);
  EXPECT_NEAR(runs[1].frequency, 440, 15);
}

}  // namespace
}  // namespace kestrelon
