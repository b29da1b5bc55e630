/*
 * Checks the WAV writer by reading its bytes back at fixed offsets, through helpers that assemble
 * little-endian numbers themselves. One test covers the header of stereo PCM, one an empty input,
 * and one the conversion of float samples, with NaN and the infinities among them.
 */
#include "providers/wav.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

// The top byte is widened to unsigned first; as an int, a value of 0x80 or more would be shifted
// into the sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Samples start after the 44-byte header, so sample 3 is read from byte 50.
std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(u16_at(b, 44 + 2 * i));
}

TEST(Wav, HeaderOfStereoPcm) {
  const std::vector<std::uint8_t> pcm{1, 2, 3, 4, 5, 6, 7, 8};
  auto w = wav_from_pcm16(pcm, 24000, 2);
  ASSERT_EQ(w.size(), 52u);
  EXPECT_EQ(std::memcmp(w.data(), "RIFF", 4), 0);
  EXPECT_EQ(u32_at(w, 4), 8u + 36);
  EXPECT_EQ(std::memcmp(w.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(w, 16), 16u);
  EXPECT_EQ(u16_at(w, 20), 1);
  EXPECT_EQ(u16_at(w, 22), 2);
  EXPECT_EQ(u32_at(w, 24), 24000u);
  EXPECT_EQ(u32_at(w, 28), 24000u * 2 * 2);
  EXPECT_EQ(u16_at(w, 32), 4);
  EXPECT_EQ(u16_at(w, 34), 16);
  EXPECT_EQ(std::memcmp(w.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(w, 40), 8u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), w.begin() + 44));
}

TEST(Wav, EmptyInputIsAHeaderOnly) {
  auto w = wav_from_samples({});
  ASSERT_EQ(w.size(), 44u);
  EXPECT_EQ(u32_at(w, 40), 0u);
  EXPECT_EQ(u32_at(w, 4), 36u);
  EXPECT_EQ(u32_at(w, 24), 16000u);
  EXPECT_EQ(u16_at(w, 22), 1);
}

TEST(Wav, SamplesAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values beyond 1 in size, infinities included, end at the limits; 0.5 and -0.5 both lose their
  // fraction towards zero, giving 16383 and -16383.
  const std::vector<float> in{1.0f, -1.0f, 1.5f, -1.5f, nan, 0.5f, -0.5f, 0.0f, inf, -inf};
  const std::vector<std::int16_t> want{32767, -32767, 32767, -32767, 0,
                                       16383, -16383, 0,     32767,  -32767};
  auto w = wav_from_samples(in);
  ASSERT_EQ(w.size(), 44 + 2 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(sample_at(w, i), want[i]) << i;
}

}  // namespace
}  // namespace kestrelon
