#include "audio/vad.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

// A frame whose RMS level is `db` dBFS (a constant signal of that amplitude).
std::vector<float> frame_at(float db, std::size_t n = kVadFrameSamples) {
  return std::vector<float>(n, std::pow(10.0f, db / 20.0f));
}
std::vector<float> silence() {
  return std::vector<float>(kVadFrameSamples, 0.0f);
}
const std::vector<float> kSpeech = frame_at(-20.0f);

struct Fed {
  std::vector<std::vector<float>> utterances;
};

// Feeds the same frame `count` times and collects what comes out.
Fed feed(VoiceDetector& d, const std::vector<float>& frame, int count) {
  Fed out;
  for (int i = 0; i < count; ++i)
    if (auto u = d.voice_activity_detector(frame)) out.utterances.push_back(std::move(*u));
  return out;
}

TEST(VoiceDetector, LevelsAndSpeechTestAgainstThresholdAndFloor) {
  EXPECT_FLOAT_EQ(frame_rms_db({}), -100.0f);
  EXPECT_FLOAT_EQ(frame_rms_db(silence()), -100.0f);
  EXPECT_NEAR(frame_rms_db(frame_at(-30.0f)), -30.0f, 1e-3);
  EXPECT_FLOAT_EQ(frame_rms_db(frame_at(-130.0f)), -100.0f);

  VoiceDetector fresh;
  EXPECT_FLOAT_EQ(fresh.noise_floor_db(), -60.0f);
  // -30 dBFS is speech right after creation: the floor stays.
  fresh.voice_activity_detector(frame_at(-30.0f));
  EXPECT_FLOAT_EQ(fresh.noise_floor_db(), -60.0f);
  EXPECT_EQ(fresh.speech_run(), 1u);

  // -45 dBFS is below the threshold: not speech, and the floor rises slowly towards it.
  VoiceDetector quiet;
  quiet.voice_activity_detector(frame_at(-45.0f));
  EXPECT_NEAR(quiet.noise_floor_db(), -59.7f, 1e-3);
  EXPECT_EQ(quiet.speech_run(), 0u);

  // Zeros pull the floor down quickly: -68, then -74.4, and towards -100.
  VoiceDetector zeros;
  zeros.voice_activity_detector(silence());
  EXPECT_NEAR(zeros.noise_floor_db(), -68.0f, 1e-4);
  zeros.voice_activity_detector(std::vector<float>{});
  EXPECT_NEAR(zeros.noise_floor_db(), -74.4f, 1e-4);
  for (int i = 0; i < 200; ++i)
    zeros.voice_activity_detector(silence());
  EXPECT_GE(zeros.noise_floor_db(), -100.0f);
  EXPECT_NEAR(zeros.noise_floor_db(), -100.0f, 1e-3);
  EXPECT_FALSE(zeros.in_utterance());

  // A loud floor is held at -20: nothing at -21 dBFS can rise above it.
  VoiceDetector loud;
  for (int i = 0; i < 2000; ++i)
    loud.voice_activity_detector(frame_at(-5.0f));
  EXPECT_LE(loud.noise_floor_db(), -20.0f);
}

TEST(VoiceDetector, StartsOnTheThirdSpeechFrameWithTheWholePreroll) {
  VoiceDetector d;
  feed(d, silence(), 50);
  feed(d, kSpeech, 2);
  EXPECT_FALSE(d.in_utterance());
  EXPECT_FALSE(d.voice_activity_detector(kSpeech));
  EXPECT_TRUE(d.in_utterance());
  EXPECT_EQ(d.utterance_samples(), 12u * kVadFrameSamples);
  EXPECT_EQ(d.frame_count(), 12u);
  EXPECT_EQ(d.preroll_size(), 0u);
}

// Runs of speech then silence after a long silence; each case says whether an
// utterance comes out and how long it is.
struct RunCase {
  int speech_frames;
  bool returned;
  std::size_t samples;  // after the trim
};

TEST(VoiceDetector, EndsAfterTheHangoverAndKeepsOnlyEnoughSpeech) {
  const RunCase cases[] = {
      {3, false, 0},      // 12 speech frames counted: below 15
      {5, false, 0},      // 14
      {6, true, 8000},    // 15: 14400 samples less the 6400 trim
      {20, true, 12480},  // (12 + 17 + 30) frames x 320 - 6400
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.speech_frames);
    VoiceDetector d;
    feed(d, silence(), 40);
    feed(d, kSpeech, c.speech_frames);
    ASSERT_TRUE(d.in_utterance());
    Fed early = feed(d, silence(), 29);
    EXPECT_TRUE(early.utterances.empty());
    EXPECT_TRUE(d.in_utterance());
    auto out = d.voice_activity_detector(silence());
    EXPECT_FALSE(d.in_utterance());
    EXPECT_EQ(d.frame_count(), 0u);
    EXPECT_EQ(d.silent_run(), 0u);
    EXPECT_EQ(out.has_value(), c.returned);
    if (out) {
      EXPECT_EQ(out->size(), c.samples);
      // The trim leaves the speech and 200 ms of the closing silence.
      EXPECT_FLOAT_EQ(out->back(), 0.0f);
      EXPECT_FLOAT_EQ((*out)[out->size() - 3200 - 1], kSpeech[0]);
    }
  }
}

TEST(VoiceDetector, SpeechDuringTheClosingSilenceContinuesTheUtterance) {
  VoiceDetector d;
  feed(d, silence(), 40);
  feed(d, kSpeech, 10);
  feed(d, silence(), 29);
  EXPECT_EQ(d.silent_run(), 29u);
  d.voice_activity_detector(kSpeech);
  EXPECT_EQ(d.silent_run(), 0u);
  EXPECT_TRUE(feed(d, silence(), 29).utterances.empty());
  EXPECT_TRUE(d.in_utterance());
  EXPECT_EQ(feed(d, silence(), 1).utterances.size(), 1u);
}

TEST(VoiceDetector, NextUtteranceSoonAfterStartsWithAShortPrerollButAFullCount) {
  VoiceDetector d;
  feed(d, silence(), 40);
  feed(d, kSpeech, 10);
  ASSERT_EQ(feed(d, silence(), 30).utterances.size(), 1u);
  feed(d, kSpeech, 3);
  ASSERT_TRUE(d.in_utterance());
  EXPECT_EQ(d.utterance_samples(), 3u * kVadFrameSamples);
  EXPECT_EQ(d.frame_count(), 12u);
}

TEST(VoiceDetector, UnbrokenSpeechIsCutAtTheLengthLimit) {
  VoiceDetector d;
  feed(d, silence(), 40);
  // Start on frame 3 with a count of 12; 488 more frames reach 500.
  Fed first = feed(d, kSpeech, 3 + 487);
  EXPECT_TRUE(first.utterances.empty());
  auto cut = d.voice_activity_detector(kSpeech);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), (12u + 488u) * kVadFrameSamples - 6400u);
  EXPECT_FALSE(d.in_utterance());
  // The third speech frame after the cut starts the next one.
  feed(d, kSpeech, 2);
  EXPECT_FALSE(d.in_utterance());
  feed(d, kSpeech, 1);
  EXPECT_TRUE(d.in_utterance());
}

TEST(VoiceDetector, SteadyLoudBackgroundYieldsBackToBackUtterances) {
  VoiceDetector d;
  const std::vector<float> hum = frame_at(-35.0f);
  Fed out = feed(d, hum, 2 * (3 + 488));
  EXPECT_EQ(out.utterances.size(), 2u);
  EXPECT_FLOAT_EQ(d.noise_floor_db(), -60.0f);
}

TEST(VoiceDetector, AnyFrameLengthIsAcceptedAndTheTrimCanEmptyTheBuffer) {
  // Short frames: the trim still counts 320 samples per hangover frame and may take
  // everything.
  VadConfig c;
  c.min_speech_frames = 1;
  VoiceDetector d(c);
  const std::vector<float> tiny_speech = frame_at(-20.0f, 10);
  const std::vector<float> tiny_silence(10, 0.0f);
  feed(d, tiny_speech, 5);
  Fed out = feed(d, tiny_silence, 30);
  ASSERT_EQ(out.utterances.size(), 1u);
  EXPECT_TRUE(out.utterances[0].empty());
}

}  // namespace
}  // namespace kestrelon
