// Streaming sample-rate conversion of mono 32-bit float audio, and mono <-> interleaved
// channel conversion.
//
// The converter interpolates with the cubic polynomial through the four nearest input
// samples and works on input chunks of exactly kResampleChunk samples: input between
// chunk boundaries waits in `pending`, so output arrives in bursts of about
// kResampleChunk x ratio samples. Each chunk's output lags its input by two samples; the
// interpolation history carries over from chunk to chunk, so chunks join without seams.
// Equal rates give the identity, which only copies.
//
// A Resampler is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_error.hpp"

namespace kestrelon {

inline constexpr std::size_t kResampleChunk = 512;

class Resampler {
 public:
  std::uint32_t from_rate() const { return from_rate_; }
  std::uint32_t to_rate() const { return to_rate_; }
  bool identity() const { return from_rate_ == to_rate_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  friend AudioResult<Resampler> new_resampler(std::uint32_t, std::uint32_t);
  friend AudioResult<std::vector<float>> resampler_process(Resampler&, std::span<const float>);
  friend AudioResult<std::vector<float>> resampler_flush(Resampler&);

  // Converts one whole chunk, appending to out.
  void convert_chunk(const float* chunk, std::vector<float>& out);

  std::vector<float> pending_;
  std::uint32_t from_rate_ = 0;
  std::uint32_t to_rate_ = 0;
  // The three input samples before the current chunk, oldest first, then the chunk.
  std::vector<float> window_;
  // Input samples converted so far, and output samples produced so far: output j sits
  // at input position j * from / to, which is tracked exactly as whole part + remainder.
  std::uint64_t in_done_ = 0;
  std::uint64_t next_index_ = 0;
  std::uint64_t next_rem_ = 0;
  std::uint64_t step_whole_ = 0;
  std::uint64_t step_rem_ = 0;
  double inv_to_ = 0.0;
};

// Fails with Resample when the target rate is 0 (the ratio is not above 0) or the source
// rate is 0.
AudioResult<Resampler> new_resampler(std::uint32_t from_rate, std::uint32_t to_rate);
// Converts every whole chunk that the new samples complete; the rest waits.
AudioResult<std::vector<float>> resampler_process(Resampler& r, std::span<const float> samples);
// Converts what waits, padded with zeros to one chunk, and keeps the share of the output
// that belongs to the real samples (n x ratio, rounded half away from zero).
AudioResult<std::vector<float>> resampler_flush(Resampler& r);

// Each mono sample repeated once per channel.
std::vector<float> upmix(std::span<const float> mono, std::uint16_t channels);
// The mean of each frame; a trailing partial frame is still divided by the channel count.
std::vector<float> downmix(std::span<const float> interleaved, std::uint16_t channels);

}  // namespace kestrelon
