/*
 * Converts mono float audio between sample rates one chunk at a time, and spreads or averages
 * samples across channels. resampler_process collects input in pending_ until a chunk is full and
 * hands it to convert_chunk, which interpolates and leaves the read position and the last three
 * samples ready for the next chunk. resampler_flush pads the remainder through the same path, so
 * it belongs after the last process call of a stream.
 */
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kestrelon {

namespace {

// Each output reads four neighbouring inputs, the newest at its own position, so three older ones
// must be at hand at the start of a chunk.
constexpr std::size_t kHistory = 3;

}  // namespace

AudioResult<Resampler> new_resampler(std::uint32_t from_rate, std::uint32_t to_rate) {
  Resampler r;
  r.from_rate_ = from_rate;
  r.to_rate_ = to_rate;
  if (from_rate == to_rate) return r;
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  if (from_rate == 0)
    return std::unexpected(AudioError::resample("source sample rate must be > 0"));
  // A target rate of 0 gives ratio 0 and stops here, ahead of the integer divisions by to_rate.
  if (!(ratio > 0.0))
    return std::unexpected(AudioError::resample(
        fmt::format("Invalid resample_ratio provided: {}. resample_ratio must be > 0", ratio)));
  // The history starts as zeros, so the first outputs rise out of silence.
  r.window_.assign(kHistory + kResampleChunk, 0.0f);
  r.step_whole_ = from_rate / to_rate;
  r.step_rem_ = from_rate % to_rate;
  r.inv_to_ = 1.0 / static_cast<double>(to_rate);
  r.pending_.reserve(kResampleChunk);
  return r;
}

// Output j uses the input at position p = j * from / to, with i = floor(p) and t = the
// fraction, and interpolates between x[i-2] and x[i-1] through x[i-3] .. x[i]: the
// two-sample delay lets every output whose i lies in the chunk be made from the chunk
// and the three samples before it.
void Resampler::convert_chunk(const float* chunk, std::vector<float>& out) {
  std::copy_n(chunk, kResampleChunk, window_.data() + kHistory);
  const std::uint64_t base = in_done_;
  const std::uint64_t end = base + kResampleChunk;
  const float* w = window_.data();
  std::uint64_t index = next_index_;
  std::uint64_t rem = next_rem_;
  const std::uint64_t to = to_rate_;
  // Outputs of this chunk: j * from / to in [base, end).
  const std::size_t first = out.size();
  // An upper bound, so the loop can write without checking for room: 44100 to 48000 gives 557 + 2
  // = 559, and a chunk makes at most 558.
  const std::uint64_t count_estimate =
      (kResampleChunk * static_cast<std::uint64_t>(to_rate_)) / from_rate_ + 2;
  out.resize(first + count_estimate);
  float* o = out.data() + first;
  std::size_t made = 0;
  while (index < end) {
    const float t = static_cast<float>(static_cast<double>(rem) * inv_to_);
    // The window begins three samples before the chunk, so p[3] is x[i]. For the chunk's last
    // position, 511, that is w[514], the window's final element.
    const float* p = w + (index - base);
    const float xm1 = p[0], x0 = p[1], x1 = p[2], x2 = p[3];
    // Lagrange form of the cubic through (-1, xm1), (0, x0), (1, x1), (2, x2).
    const float c1 = x1 - xm1 * (1.0f / 3.0f) - x0 * 0.5f - x2 * (1.0f / 6.0f);
    const float c2 = 0.5f * (xm1 + x1) - x0;
    const float c3 = (1.0f / 6.0f) * (x2 - xm1) + 0.5f * (x0 - x1);
    o[made++] = ((c3 * t + c2) * t + c1) * t + x0;
    index += step_whole_;
    rem += step_rem_;
    // Both terms are below `to`, so one carry is enough. From 44100 to 48000 the remainder goes 0,
    // 44100, then 88200 - 48000 = 40200 with a carry. Integers keep long runs free of drift.
    if (rem >= to) {
      rem -= to;
      ++index;
    }
  }
  out.resize(first + made);
  next_index_ = index;
  next_rem_ = rem;
  in_done_ = end;
  // The chunk's last three samples become the history of the next one.
  std::copy_n(window_.data() + kResampleChunk, kHistory, window_.data());
}

AudioResult<std::vector<float>> resampler_process(Resampler& r, std::span<const float> samples) {
  if (r.identity()) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out;
  std::size_t used = 0;
  // Complete the chunk that waits first, then convert whole chunks straight from the input.
  if (!r.pending_.empty()) {
    const std::size_t take = std::min(kResampleChunk - r.pending_.size(), samples.size());
    r.pending_.insert(r.pending_.end(), samples.begin(), samples.begin() + take);
    used = take;
    // Still short of a chunk: the input is used up and nothing comes out yet.
    if (r.pending_.size() < kResampleChunk) return out;
    r.convert_chunk(r.pending_.data(), out);
    r.pending_.clear();
  }
  while (samples.size() - used >= kResampleChunk) {
    r.convert_chunk(samples.data() + used, out);
    used += kResampleChunk;
  }
  // Fewer than kResampleChunk samples are left here, so pending_ never holds a full chunk between
  // calls.
  r.pending_.insert(r.pending_.end(), samples.begin() + used, samples.end());
  return out;
}

AudioResult<std::vector<float>> resampler_flush(Resampler& r) {
  std::vector<float> out;
  if (r.identity() || r.pending_.empty()) return out;
  const std::size_t n = r.pending_.size();
  r.pending_.resize(kResampleChunk, 0.0f);
  r.convert_chunk(r.pending_.data(), out);
  r.pending_.clear();
  const double keep = std::round(static_cast<double>(n) * static_cast<double>(r.to_rate_) /
                                 static_cast<double>(r.from_rate_));
  // Five samples from 48000 to 16000: the padded chunk makes about 170 outputs, and round(1.67) =
  // 2 are kept. The result is cut, never lengthened.
  if (keep < static_cast<double>(out.size())) out.resize(static_cast<std::size_t>(keep));
  return out;
}

std::vector<float> upmix(std::span<const float> mono, std::uint16_t channels) {
  if (channels <= 1) return {mono.begin(), mono.end()};
  std::vector<float> out(mono.size() * channels);
  float* o = out.data();
  for (float s : mono)
    for (std::uint16_t c = 0; c < channels; ++c)
      *o++ = s;
  return out;
}

std::vector<float> downmix(std::span<const float> interleaved, std::uint16_t channels) {
  // Zero channels returns here as well, which keeps the divisions below away from a zero divisor.
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
  std::vector<float> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    const std::size_t end = std::min(interleaved.size(), (f + 1) * channels);
    for (std::size_t i = f * channels; i < end; ++i)
      sum += interleaved[i];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

}  // namespace kestrelon
