// Listening and the clip bed on real sound: a private sound server whose null sinks
// stand in for the streamer's microphone and game audio. Speech made with espeak-ng is
// played into one sink with paplay and captured from its monitor by its friendly name;
// a tone played into another feeds the clip bed.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/bed_capture.hpp"
#include "audio/mic_input.hpp"
#include "audio/vad.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/listen_fixture.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

class RealSound : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sound_.error(), ""); }

  static testing::PulseServerOptions sinks() {
    testing::PulseServerOptions o;
    o.sinks.push_back({"mic_feed", "TestMicFeed", 48000, 2});
    o.sinks.push_back({"game", "TestGame", 44100, 2});
    o.default_sink = "game";
    return o;
  }

  testing::TempDir dir_{"kestrelon-listen"};
  testing::PrivateSound sound_{sinks()};
};

TEST_F(RealSound, SpokenSentenceBecomesOneUtterance) {
  const auto speech = dir_ / "speech.wav";
  testing::run_output("espeak-ng", {"-v", "en-us", "-s", "160", "-w", speech.string(),
                                    "Good evening chat, let us begin the show."});
  // A second of silence on each side, so the detector sees the start and the end.
  const auto padded = dir_ / "padded.wav";
  testing::run_output("sox", {speech.string(), padded.string(), "pad", "1.0", "1.5"});

  auto mic = open_input_stream("Monitor of TestMicFeed");
  ASSERT_TRUE(mic) << audio_error_display(mic.error());
  EXPECT_EQ(mic->device(), "Monitor of TestMicFeed");
  EXPECT_EQ(mic->sample_rate(), 48000u);
  EXPECT_EQ(mic->channels(), 2u);

  std::thread player = testing::play_into("mic_feed", padded);
  VoiceDetector detector;
  std::vector<std::vector<float>> utterances;
  float loudest = -100.0f;
  const auto until = std::chrono::steady_clock::now() + 15s;
  int frames = 0;
  while (std::chrono::steady_clock::now() < until && utterances.empty()) {
    auto frame = mic->recv_frame(250ms);
    if (!frame) continue;
    ++frames;
    loudest = std::max(loudest, mic->level_db());
    if (auto u = detector.voice_activity_detector(*frame)) utterances.push_back(std::move(*u));
  }
  player.join();
  ASSERT_EQ(utterances.size(), 1u) << frames << " frames, loudest " << loudest << " dB";
  const double seconds = static_cast<double>(utterances[0].size()) / 16000.0;
  // The sentence lasts about 2.3 s; with pre-roll and the kept tail a little more.
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 4.5);
  EXPECT_GT(loudest, -30.0f);
}

TEST_F(RealSound, ClipBedRecordsTheMonitorOfAPlayingTone) {
  const auto tone = dir_ / "tone.wav";
  testing::run_output("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth",
                              "4", "sine", "440", "vol", "0.5"});
  auto bed = open_bed_capture("monitor of testgame", 1);
  ASSERT_TRUE(bed) << audio_error_display(bed.error());
  EXPECT_EQ(bed->device(), "Monitor of TestGame");
  EXPECT_EQ(bed->seconds(), 1u);
  std::thread player = testing::play_into("game", tone);
  // Taken while the tone plays; the bed keeps only the newest second.
  std::vector<float> snap;
  for (int i = 0; i < 40 && snap.size() < 48000; ++i) {
    std::this_thread::sleep_for(100ms);
    snap = bed_snapshot(*bed);
  }
  std::this_thread::sleep_for(500ms);
  snap = bed_snapshot(*bed);
  player.join();
  // Resampled from 44.1 kHz stereo to 48 kHz mono.
  ASSERT_EQ(snap.size(), 48000u);
  // A busy machine may drop a few periods: judge the sounding runs.
  const auto runs = testing::sounding(testing::tone_runs(snap, 48000));
  ASSERT_FALSE(runs.empty());
  double tone_seconds = 0;
  for (const testing::ToneRun& r : runs) {
    EXPECT_NEAR(r.frequency, 440.0, 15.0);
    EXPECT_NEAR(r.rms, 0.354, 0.05);
    tone_seconds += r.seconds;
  }
  EXPECT_GT(tone_seconds, 0.5);
}

}  // namespace
}  // namespace kestrelon
