#include "audio/vad.hpp"

#include <algorithm>
#include <cmath>

namespace kestrelon {

namespace {
constexpr float kSilenceDb = -100.0f;
constexpr float kFloorMax = -20.0f;
// The closing silence that stays on a returned utterance: 3200 samples (200 ms).
constexpr std::uint64_t kKeptTail = 3200;
constexpr std::size_t kUtteranceReserve = 32000;
}  // namespace

float frame_rms_db(std::span<const float> frame) {
  float sum = 0.0f;
  for (float s : frame)
    sum += s * s;
  const float n = frame.empty() ? 1.0f : static_cast<float>(frame.size());
  const float mean_square = sum / n;
  if (!(mean_square > 0.0f)) return kSilenceDb;
  return std::max(20.0f * std::log10(std::sqrt(mean_square)), kSilenceDb);
}

VoiceDetector::VoiceDetector(VadConfig config) : config_(config) {}

std::optional<std::vector<float>> VoiceDetector::voice_activity_detector(
    std::span<const float> frame) {
  const float level = frame_rms_db(frame);
  const float floor = noise_floor_db_;
  const bool speech = level > config_.threshold_db && level > floor + config_.margin_db;

  if (!speech) {
    const float rate = level < floor ? 0.2f : 0.02f;
    noise_floor_db_ = std::clamp(floor + (level - floor) * rate, kSilenceDb, kFloorMax);
  }

  if (utterance_) {
    utterance_->insert(utterance_->end(), frame.begin(), frame.end());
    ++frame_count_;
    silent_run_ = speech ? 0 : silent_run_ + 1;
    if (silent_run_ < config_.hangover_frames && frame_count_ < config_.max_frames)
      return std::nullopt;

    std::vector<float> buffer = std::move(*utterance_);
    utterance_.reset();
    const std::uint64_t speech_frames = frame_count_ > silent_run_ ? frame_count_ - silent_run_ : 0;
    silent_run_ = 0;
    frame_count_ = 0;
    if (speech_frames < config_.min_speech_frames) return std::nullopt;

    const std::uint64_t hangover_samples = config_.hangover_frames * kVadFrameSamples;
    const std::uint64_t trim = hangover_samples > kKeptTail ? hangover_samples - kKeptTail : 0;
    buffer.resize(trim >= buffer.size() ? 0 : buffer.size() - static_cast<std::size_t>(trim));
    return buffer;
  }

  preroll_.emplace_back(frame.begin(), frame.end());
  while (preroll_.size() > config_.preroll_frames)
    preroll_.pop_front();
  speech_run_ = speech ? speech_run_ + 1 : 0;
  if (speech_run_ >= config_.start_frames) {
    std::vector<float> buffer;
    buffer.reserve(kUtteranceReserve);
    for (const std::vector<float>& f : preroll_)
      buffer.insert(buffer.end(), f.begin(), f.end());
    preroll_.clear();
    utterance_ = std::move(buffer);
    // Counted as a full pre-roll whatever it held, so the length limit stays fixed.
    frame_count_ = config_.preroll_frames;
    speech_run_ = 0;
    silent_run_ = 0;
  }
  return std::nullopt;
}

}  // namespace kestrelon
