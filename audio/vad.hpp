// Voice-activity segmentation of the microphone's 20 ms frames into utterances worth
// transcribing: an utterance starts after a short run of speech frames (with a pre-roll
// so that the first syllable survives), ends after a stretch of silence or at a length
// limit, is dropped when it holds too little speech, and loses most of its closing
// silence. Loudness is judged against a fixed threshold and a noise floor that follows
// the room's background level.
//
// Plain computation: no I/O, no clock, no lock. One thread uses a detector at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace kestrelon {

// The samples of one frame as the microphone delivers them (16 kHz, 20 ms).
inline constexpr std::size_t kVadFrameSamples = 320;

struct VadConfig {
  std::uint64_t start_frames = 3;
  std::uint64_t preroll_frames = 12;
  std::uint64_t hangover_frames = 30;
  std::uint64_t min_speech_frames = 15;
  std::uint64_t max_frames = 500;
  float margin_db = 9.0f;
  float threshold_db = -42.0f;
};

// The level of a frame in dBFS from its mean square; -100 for silence or an empty frame.
float frame_rms_db(std::span<const float> frame);

class VoiceDetector {
 public:
  explicit VoiceDetector(VadConfig config = {});

  // Feeds one frame (any length); returns a finished, trimmed utterance of 16 kHz mono
  // samples, or nothing. Never returns one on the frame that starts it.
  std::optional<std::vector<float>> voice_activity_detector(std::span<const float> frame);
  bool in_utterance() const { return utterance_.has_value(); }

  const VadConfig& config() const { return config_; }
  float noise_floor_db() const { return noise_floor_db_; }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t silent_run() const { return silent_run_; }
  std::uint64_t speech_run() const { return speech_run_; }
  std::size_t preroll_size() const { return preroll_.size(); }
  // Samples of the utterance in progress (0 while idle).
  std::size_t utterance_samples() const { return utterance_ ? utterance_->size() : 0; }

 private:
  std::deque<std::vector<float>> preroll_;
  std::optional<std::vector<float>> utterance_;
  VadConfig config_;
  std::uint64_t speech_run_ = 0;
  std::uint64_t silent_run_ = 0;
  std::uint64_t frame_count_ = 0;
  float noise_floor_db_ = -60.0f;
};

}  // namespace kestrelon
