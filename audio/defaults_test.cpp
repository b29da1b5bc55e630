// The audio engine's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include "audio/bed_capture.hpp"
#include "audio/capture_stream.hpp"
#include "audio/mic_input.hpp"
#include "audio/resample.hpp"
#include "audio/vad.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

// The detector's values are read from a default-constructed VadConfig, so its member initialisers
// are what is checked; the other rows read named constants. Frame counts turn into time through
// the frame length: 320 samples at 16000 Hz last 20 ms, so 3 frames are 60 ms, 30 are 600 ms and
// 500 are 10 s. An intended change of a default needs its row changed too.
TEST(AudioDefaults, RatesFramesCapacitiesAndTheVoiceDetector) {
  const VadConfig vad;
  testing::expect_defaults({
      {"microphone rate, Hz", kMicRate, 16000},
      {"microphone frame, samples", kMicFrameSamples, 320},
      {"voice frame, samples", kVadFrameSamples, 320},
      {"frame channel, frames", kFrameChannelCapacity, 256},
      {"capture channel, deliveries", kCaptureRingDeliveries, 64},
      {"resampler chunk, frames", kResampleChunk, 512},
      {"clip bed rate, Hz", kBedRate, 48000},
      {"frames to start speech", vad.start_frames, 3},
      {"frames kept before speech", vad.preroll_frames, 12},
      {"frames of hangover", vad.hangover_frames, 30},
      {"shortest utterance, frames", vad.min_speech_frames, 15},
      {"longest utterance, frames", vad.max_frames, 500},
      {"margin over the floor, dB", vad.margin_db, 9.0},
      {"threshold, dBFS", vad.threshold_db, -42.0},
  });
}

}  // namespace
}  // namespace kestrelon
