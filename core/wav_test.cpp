#include "core/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kestrelon {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(Wav, HeaderStatesRateChannelsAndSize) {
  const std::vector<std::uint8_t> pcm{1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t data_size;
  };
  const std::vector<Case> cases = {
      {"stereo PCM", wav_from_pcm16(pcm, 24000, 2), 24000, 2, 8},
      {"PCM as text", wav_from_pcm16(std::string_view("\x01\x02", 2), 22050, 1), 22050, 1, 2},
      {"mono floats", write_wav(std::vector<float>{0.0f, 0.5f, -0.5f}, 48000, 1), 48000, 1, 6},
      {"no samples", write_wav({}, 16000, 2), 16000, 2, 0},
  };
  for (const auto& c : cases) {
    const auto& w = c.image;
    ASSERT_EQ(w.size(), 44u + c.data_size) << c.what;
    EXPECT_EQ(std::memcmp(w.data(), "RIFF", 4), 0) << c.what;
    EXPECT_EQ(u32_at(w, 4), 36u + c.data_size) << c.what;
    EXPECT_EQ(std::memcmp(w.data() + 8, "WAVEfmt ", 8), 0) << c.what;
    EXPECT_EQ(u32_at(w, 16), 16u) << c.what;
    EXPECT_EQ(u16_at(w, 20), 1) << c.what;  // PCM
    EXPECT_EQ(u16_at(w, 22), c.channels) << c.what;
    EXPECT_EQ(u32_at(w, 24), c.rate) << c.what;
    EXPECT_EQ(u32_at(w, 28), c.rate * c.channels * 2u) << c.what;
    EXPECT_EQ(u16_at(w, 32), c.channels * 2) << c.what;
    EXPECT_EQ(u16_at(w, 34), 16) << c.what;
    EXPECT_EQ(std::memcmp(w.data() + 36, "data", 4), 0) << c.what;
    EXPECT_EQ(u32_at(w, 40), c.data_size) << c.what;
  }
  const auto stereo = wav_from_pcm16(pcm, 24000, 2);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), stereo.begin() + 44));
}

TEST(Wav, SamplesAreClampedScaledAndCutTowardZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-1.5f, -32767}, {2.0f, 32767},  {nan, 0},
      {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},     {inf, 32767},    {-inf, -32767},
  };
  std::vector<float> in;
  for (const auto& [s, _] : cases)
    in.push_back(s);
  const auto w = write_wav(in, 48000, 1);
  ASSERT_EQ(w.size(), 44 + 2 * in.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(w, 44 + 2 * i)), cases[i].second) << cases[i].first;
}

}  // namespace
}  // namespace kestrelon
