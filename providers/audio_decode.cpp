/*
 * Converts raw bytes to float samples, then passes them through hold_full_scale, so no decoded
 * sample leaves f32le_samples unbounded.
 */
#include "providers/audio_decode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kestrelon {

std::vector<float> f32le_samples(std::string_view bytes) {
  // Integer division drops a torn tail: 11 bytes give 2 samples.
  std::vector<float> samples(bytes.size() / 4);
  if (samples.empty()) return samples;  // memcpy must not see the null data of an empty vector
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::uint32_t u = 0;
      // Starts at the highest byte: 00 00 80 3F becomes 0x3F800000, which is 1.0.
      for (int k = 3; k >= 0; --k)
        u = (u << 8) | static_cast<unsigned char>(bytes[i * 4 + k]);
      samples[i] = std::bit_cast<float>(u);
    }
  }
  hold_full_scale(samples);
  return samples;
}

// Finiteness is tested first because clamp would turn an infinity into full scale and cannot order
// a NaN.
void hold_full_scale(std::span<float> samples) {
  for (float& x : samples)
    x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
}

}  // namespace kestrelon
