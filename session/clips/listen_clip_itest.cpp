// A clip of a spoken line on real parts: the session's main loop opens the clip bed on
// the monitor of a null sink where a tone plays (through the installed hooks), a line is
// spoken on another sink, its candidate keeps the bed, and the export makes an MP4 with
// Debian's ffmpeg whose audio carries the bed's tone and whose WAV and text are gone.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "session/clips/clip_video.hpp"
#include "session/clips/clips.hpp"
#include "session/listen/listen_hooks.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/listen_fixture.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

TEST(ListenClip, ASpokenLineOverTheBedBecomesAnMp4WithTheBedInIt) {
  const auto ffmpeg = resolve_ffmpeg("");
  ASSERT_TRUE(ffmpeg) << "the ffmpeg package is missing";
  testing::PulseServerOptions po;
  po.sinks.push_back({"speaker", "TestSpeaker", 48000, 2});
  po.sinks.push_back({"game", "TestGame", 44100, 2});
  po.default_sink = "speaker";
  testing::PrivateSound sound(po);
  ASSERT_EQ(sound.error(), "");

  testing::TempDir dir{"kestrelon-listen-clip"};
  const auto tone = dir / "tone.wav";
  testing::run_output("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth",
                              "8", "sine", "440", "vol", "0.5"});

  testing::Runtime runtime;
  testing::ContentTree tree;
  SessionSettings settings = testing::arena_settings();
  settings.output_device = "TestSpeaker";
  settings.clip_bed_device = "Monitor of TestGame";
  settings.clip_seconds = 5;
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  install_listen_hooks(o.hooks);
  install_clip_hooks(o.hooks);
  auto session = *session_new(tree.roots, settings, o);
  auto writer = std::make_shared<testing::ScriptedWriter>();
  writer->reply({std::string("What a shot.")});
  set_writer(*session, writer);
  set_speaker(*session, std::make_shared<testing::ScriptedSpeaker>());
  ASSERT_TRUE(open_output(*session));
  ClipConfig config;
  config.dir = dir / "clips";
  config.caption_link = "example.test";
  config.ffmpeg = ffmpeg;
  config.clip_seconds = 5;
  set_clip_config(*session, config);
  session_start(session);

  ASSERT_TRUE(testing::wait_for_entry(
      *session,
      [](const ActivityEntry& e) { return e.message == "Clip bed: Monitor of TestGame (5 s)"; },
      10s));

  std::thread player = testing::play_into("game", tone);
  // Let the bed fill with the tone, then speak a line over it.
  std::this_thread::sleep_for(6s);
  const bool pushed =
      push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt).has_value();
  const bool spoke =
      pushed &&
      testing::wait_for_entry(
          *session, [](const ActivityEntry& e) { return e.kind == ActivityKind::spoke; }, 10s);
  player.join();
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(spoke);
  const std::size_t bed_samples = session->clips.candidates.with(
      [](std::deque<ClipCandidate>& c) { return c.empty() ? 0 : c.back().bed.size(); });
  EXPECT_EQ(bed_samples, 5u * 48000u);

  auto exported = runtime.run(export_clip_files(session, std::nullopt), 120s);
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_TRUE(exported->video);
  EXPECT_EQ(exported->path.extension(), ".mp4");
  EXPECT_DOUBLE_EQ(exported->seconds, 5.0);
  // Only the video remains.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(config.dir))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{exported->path.filename().string()});
  EXPECT_TRUE(testing::has_entry(*session, [&](const ActivityEntry& e) {
    return e.kind == ActivityKind::clip &&
           e.message == "Clip saved: " + exported->path.filename().string();
  }));

  // The bed plays at 0.8 of its level well before the line.
  const std::string raw =
      testing::run_output("ffmpeg", {"-v", "error", "-i", exported->path.string(), "-f", "f32le",
                                     "-ac", "1", "-ar", "48000", "-"});
  std::vector<float> audio(raw.size() / sizeof(float));
  std::memcpy(audio.data(), raw.data(), audio.size() * sizeof(float));
  ASSERT_GT(audio.size(), 4u * 48000u);
  const std::span<const float> early(audio.data() + 24000, 2 * 48000);
  const auto runs = testing::sounding(testing::tone_runs(early, 48000));
  ASSERT_FALSE(runs.empty());
  EXPECT_NEAR(runs.front().frequency, 440.0, 15.0);
  EXPECT_NEAR(runs.front().rms, 0.354 * 0.8, 0.06);
}

}  // namespace
}  // namespace kestrelon
