/*
 * Encodes a table of samples to bytes, decodes them and compares each result exactly, which covers
 * byte order, range limits and torn input together.
 */
#include "providers/audio_decode.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace kestrelon {
namespace {

// Shifts out the low byte first, so the result is little-endian on any host: 1.0f gives 00 00 80
// 3F.
std::string f32le(const std::vector<float>& samples) {
  std::string bytes;
  for (float f : samples) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int k = 0; k < 4; ++k)
      bytes.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  }
  return bytes;
}

// A speech service's floats reach the broadcast: anything out of range would be heard as
// full-scale noise.
TEST(F32leSamples, HoldsEverySampleWithinFullScale) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    float out;
  };
  // Finite values beyond the range keep their sign at full scale, while infinities and NaNs become
  // silence. The smallest denormal must survive unchanged, not be flushed to zero.
  const std::vector<Case> cases = {
      {0.25f, 0.25f},
      {-0.5f, -0.5f},
      {1.0f, 1.0f},
      {-1.0f, -1.0f},
      {4.0f, 1.0f},
      {-4.0f, -1.0f},
      {1e30f, 1.0f},
      {-1e30f, -1.0f},
      {kInf, 0.0f},
      {-kInf, 0.0f},
      {kNan, 0.0f},
      {-kNan, 0.0f},
      {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
  };
  std::vector<float> in;
  for (const Case& c : cases)
    in.push_back(c.in);
  std::string bytes = f32le(in);
  bytes += "\x01\x02";  // a torn last sample is dropped
  const std::vector<float> got = f32le_samples(bytes);
  // 13 cases make 52 bytes; with the two extra bytes, 54 / 4 still gives 13.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], cases[i].out) << "sample " << i << " was " << cases[i].in;
  // Three bytes are less than one sample, so nothing is decoded.
  EXPECT_TRUE(f32le_samples("abc").empty());
}

}  // namespace
}  // namespace kestrelon
