/*
 * Checks the decoder with WAV images built in memory, so that each expected sample can be worked
 * out by hand. One helper wraps raw little-endian sample bytes in a minimal header; the tests pass
 * the result to decode_bytes, or write it to a temporary directory for decode_file, and compare
 * the floats exactly. The remaining tests pin down which input must fail and with what kind of
 * error, the wording for a missing file, and the extension rule.
 */
#include "audio/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v)
    out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A WAV image of raw sample bytes with the given format tag and bit width.
std::vector<std::uint8_t> wav_image(int format_tag, int bits, std::uint16_t channels,
                                    std::uint32_t rate, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  // Appends the low n bytes of v, least significant first, as RIFF stores its numbers: put(16, 4)
  // gives 10 00 00 00 in hex.
  const auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  // Bytes per frame: 16-bit stereo gives 2 * 2 = 4, and so a byte rate of 176400 at 44100 Hz.
  const std::uint32_t block = channels * (bits / 8);
  tag("RIFF");
  // The RIFF size leaves out its own eight-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
  // the data header make 36, plus the samples.
  put(36 + static_cast<std::uint32_t>(data.size()), 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(format_tag, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * block, 4);
  put(block, 2);
  put(bits, 2);
  tag("data");
  put(static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Exact comparison works because dividing a 16-bit integer by 32768 loses nothing in a float.
TEST(Decode, SixteenBitStereoIsScaledAndInterleaved) {
  // left 16384, right -32768; left 1, right 32767
  const auto data = bytes_of({0x00, 0x40, 0x00, 0x80, 0x01, 0x00, 0xFF, 0x7F});
  auto clip = decode_bytes(wav_image(1, 16, 2, 44100, data), "wav");
  ASSERT_TRUE(clip) << audio_error_display(clip.error());
  EXPECT_EQ(clip->channels, 2u);
  EXPECT_EQ(clip->sample_rate, 44100u);
  EXPECT_EQ(clip->samples, (std::vector<float>{0.5f, -1.0f, 1.0f / 32768, 32767.0f / 32768}));
}

TEST(Decode, ConvertsEachSampleFormat) {
  struct Case {
    int tag, bits;
    std::vector<std::uint8_t> data;
    std::vector<float> expected;
  };
  float f32 = -0.375f;
  std::vector<std::uint8_t> f32_bytes(4);
  std::memcpy(f32_bytes.data(), &f32, 4);
  double f64 = 0.1;
  std::vector<std::uint8_t> f64_bytes(8);
  std::memcpy(f64_bytes.data(), &f64, 8);
  // Tag 1 is integer PCM and tag 3 is IEEE float. Unsigned 8-bit is centred first, so 255 gives
  // (255 - 128) / 128; the 24-bit bytes 00 00 80 are -8388608, hence -1.
  const std::vector<Case> cases{
      {1, 8, bytes_of({0, 128, 255}), {-1.0f, 0.0f, 127.0f / 128}},
      {1, 24, bytes_of({0x00, 0x00, 0x80, 0x01, 0x00, 0x00}), {-1.0f, 1.0f / 8388608}},
      {1,
       32,
       bytes_of({0x00, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF}),
       {0.5f, -1.0f / 2147483648.0f}},
      {3, 32, f32_bytes, {-0.375f}},
      {3, 64, f64_bytes, {static_cast<float>(0.1)}},
  };
  for (const Case& c : cases) {
    auto clip = decode_bytes(wav_image(c.tag, c.bits, 1, 8000, c.data), "wav");
    ASSERT_TRUE(clip) << c.bits << ": " << audio_error_display(clip.error());
    EXPECT_EQ(clip->samples, c.expected) << "tag " << c.tag << " bits " << c.bits;
    EXPECT_EQ(clip->sample_rate, 8000u);
  }
}

TEST(Decode, AWavWithoutSamplesIsAnEmptyClip) {
  auto clip = decode_bytes(wav_image(1, 16, 1, 16000, {}), "wav");
  ASSERT_TRUE(clip) << audio_error_display(clip.error());
  EXPECT_TRUE(clip->samples.empty());
  EXPECT_EQ(clip->sample_rate, 16000u);
}

// The last input carries an explicit length of 12, since a view made from the bare literal would
// end at its first zero byte.
TEST(Decode, WhatIsNotAudioFailsWithTheDecodersText) {
  for (const std::string_view junk :
       {std::string_view("hello, this is not audio at all"), std::string_view(""),
        std::string_view("RIFF\0\0\0\0WAVE", 12)}) {
    auto clip = decode_bytes(junk, "mp3");
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().kind, AudioError::Kind::Decode);
    EXPECT_FALSE(clip.error().text.empty());
  }
}

TEST(Decode, FilesAndTheirErrors) {
  testing::TempDir dir;
  const auto data = bytes_of({0x00, 0x40});
  const auto image = wav_image(1, 16, 1, 22050, data);
  testing::write_file(dir / "a.wav", std::string(image.begin(), image.end()));
  auto clip = decode_file(dir / "a.wav");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->samples, std::vector<float>{0.5f});

  const auto missing = dir / "missing.wav";
  auto err = decode_file(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, missing.string() + ": No such file or directory");
}

TEST(Decode, ExtensionIsTheTextAfterTheLastDot) {
  EXPECT_EQ(file_extension("x/01.wav"), "wav");
  EXPECT_EQ(file_extension("x/a.b.MP3"), "MP3");
  EXPECT_EQ(file_extension("x/.wav"), "");
  EXPECT_EQ(file_extension("x/noext"), "");
  EXPECT_EQ(file_extension("x/a.\xFF"), "");
}

}  // namespace
}  // namespace kestrelon
