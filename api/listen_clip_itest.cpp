// A clip of a spoken line on real parts: the session's main loop opens the clip bed on
// the monitor of a null sink where a tone plays (through the installed hooks), a line is
// spoken on another sink, its candidate keeps the bed, and the export makes an MP4 with
// Debian's ffmpeg whose audio carries the bed's tone and whose WAV and text are gone.
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "api/child_process.hpp"
#include "api/clip_video.hpp"
#include "api/clips.hpp"
#include "api/listen_hooks.hpp"
#include "api/session_test_support.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/eventually.hpp"
#include "testing/pulse_server.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

// Runs a real audio server, session and ffmpeg from end to end, then measures the sound in the
// finished file. The tone is captured as the bed while a scripted line is spoken, the export mixes
// and encodes both, and run_output decodes the result back to raw samples for the level and pitch
// checks. Order matters: the bed must be open before the tone plays, and must hold five seconds of
// it before the line is pushed. run_output records a failed run without stopping the test and
// returns whatever output there was, or an empty string if the child gave no result.
std::string run_output(std::string program, std::vector<std::string> args) {
  ChildProgram p;
  p.program = std::move(program);
  p.args = std::move(args);
  p.limit = 60s;
  p.keep_bytes = 8 << 20;
  auto out = run_child(p);
  EXPECT_TRUE(out && out->success()) << p.program << ": " << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

TEST(ListenClip, ASpokenLineOverTheBedBecomesAnMp4WithTheBedInIt) {
  const auto ffmpeg = resolve_ffmpeg("");
  ASSERT_TRUE(ffmpeg) << "the ffmpeg package is missing";
  // Copied into a string because the pointer from getenv may not survive a later change to the
  // environment.
  std::optional<std::string> previous;
  if (const char* p = std::getenv("PULSE_SERVER")) previous = p;
  testing::PulseServerOptions po;
  po.sinks.push_back({"speaker", "TestSpeaker", 48000, 2});
  // This sink runs at 44100 Hz while the bed is counted at 48000 samples a second, so the bed size
  // check below also covers the change of rate.
  po.sinks.push_back({"game", "TestGame", 44100, 2});
  po.default_sink = "speaker";
  auto pulse = testing::PulseServer::start(po);
  ASSERT_TRUE(pulse) << pulse.error();

  testing::TempDir dir{"kestrelon-listen-clip"};
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(testing::run_program({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16",
                                    tone.string(), "synth", "8", "sine", "440", "vol", "0.5"}));

  testing::Runtime runtime;
  testing::ContentTree tree;
  SessionSettings settings = default_settings();
  settings.persona_id = "alpha";
  settings.preset_id = "arena";
  settings.output_device = "TestSpeaker";
  // The bed listens to the game sink and the line goes to the speaker sink, so the speech cannot
  // leak into the captured bed.
  settings.clip_bed_device = "Monitor of TestGame";
  settings.clip_seconds = 5;
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  install_listen_hooks(o.hooks);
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

  const auto has = [&](auto pred) {
    for (const auto& e : recent_entries(*session, 1000))
      if (pred(e)) return true;
    return false;
  };
  // Playing before this entry appears could leave the start of the tone out of the bed.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return has([](const ActivityEntry& e) {
          return e.message == "Clip bed: Monitor of TestGame (5 s)";
        });
      },
      10s));

  // run_child holds its thread until paplay exits, so the eight-second tone needs a thread of its
  // own while the test pushes the line at about six seconds.
  std::thread player([&] {
    ChildProgram p;
    p.program = "paplay";
    p.args = {"--latency-msec=20", "-d", "game", tone.string()};
    p.limit = 30s;
    (void)run_child(p);
  });
  // Let the bed fill with the tone, then speak a line over it.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  // The result is kept and asserted only after the join, because a failed ASSERT leaves the test
  // at once and a thread still joinable when destroyed ends the process.
  const bool spoke = testing::eventually(
      [&] { return has([](const ActivityEntry& e) { return e.kind == ActivityKind::spoke; }); },
      10s);
  player.join();
  ASSERT_TRUE(spoke);
  // With no candidate this gives 0, so the check fails on size instead of reading an empty deque.
  // Five seconds of one channel is 5 * 48000 = 240000 samples.
  const std::size_t bed_samples = session->clips.with(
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
  EXPECT_TRUE(has([&](const ActivityEntry& e) {
    return e.kind == ActivityKind::clip &&
           e.message == "Clip saved: " + exported->path.filename().string();
  }));

  // The bed plays at 0.8 of its level well before the line.
  const std::string raw = run_output("ffmpeg", {"-v", "error", "-i", exported->path.string(), "-f",
                                                "f32le", "-ac", "1", "-ar", "48000", "-"});
  std::vector<float> audio(raw.size() / sizeof(float));
  // Copied because a string's bytes cannot portably be read in place as floats.
  std::memcpy(audio.data(), raw.data(), audio.size() * sizeof(float));
  // Must stop the test on failure: the span below reads up to sample 24000 + 96000 = 120000, which
  // is from 0.5 s to 2.5 s of the clip.
  ASSERT_GT(audio.size(), 4u * 48000u);
  const std::span<const float> early(audio.data() + 24000, 2 * 48000);
  const auto runs = testing::sounding(testing::tone_runs(early, 48000));
  ASSERT_FALSE(runs.empty());
  EXPECT_NEAR(runs.front().frequency, 440.0, 15.0);
  // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, and 0.8 of that is 0.283. The
  // tolerance accepts about 0.223 to 0.343, so a bed mixed at its full level would fail.
  EXPECT_NEAR(runs.front().rms, 0.354 * 0.8, 0.06);

  session->clip_config.set(std::nullopt);
  pulse->reset();
  // A variable that was absent is removed, not set to an empty string, so later tests in this
  // process find the environment as it was.
  if (previous)
    ::setenv("PULSE_SERVER", previous->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kestrelon
