#include "session/clips/clip_mix.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(ClipMix, LineOverSilenceSitsBeforeTheTail) {
  const std::vector<float> line(96000, 0.5f);
  const auto out = mix_clip_audio(line, 48000, {}, 15);
  ASSERT_EQ(out.size(), 141600u);
  EXPECT_EQ(out[16799], 0.0f);
  EXPECT_EQ(out[16800], 0.5f);
  EXPECT_EQ(out[112799], 0.5f);
  EXPECT_EQ(out[112800], 0.0f);
}

TEST(ClipMix, BedIsCutToTheClipLengthAndDuckedUnderTheLine) {
  const std::size_t bed_len = 20 * 48000;
  std::vector<float> bed(bed_len);
  for (std::size_t i = 0; i < bed_len; ++i)
    bed[i] = static_cast<float>(i % 1000) / 10000.0f;
  const std::vector<float> line(48000, 0.0f);

  const auto out = mix_clip_audio(line, 48000, bed, 15);
  const std::size_t O = 15 * 48000;
  ASSERT_EQ(out.size(), O);
  const std::size_t S = O - 48000 - 28800, E = S + 48000;
  const auto bed_at = [&](std::size_t j) { return bed[bed_len - O + j]; };
  // Far from the line 0.8, under it 0.3, half-way down the ramp 0.55.
  EXPECT_FLOAT_EQ(out[1234], bed_at(1234) * 0.8f);
  EXPECT_FLOAT_EQ(out[S + 100], bed_at(S + 100) * 0.3f);
  EXPECT_NEAR(out[S - 3600], bed_at(S - 3600) * 0.55f, 1e-6);
  EXPECT_NEAR(out[E + 3600], bed_at(E + 3600) * 0.55f, 1e-6);
  EXPECT_FLOAT_EQ(out[E + 7200], bed_at(E + 7200) * 0.8f);

  // A longer clip length than the bed keeps the whole bed.
  EXPECT_EQ(mix_clip_audio(line, 48000, bed, 30).size(), bed_len);
  // A short bed fills from the start; the rest stays silent.
  const std::vector<float> short_bed(1000, 0.5f);
  const auto padded = mix_clip_audio(line, 48000, short_bed, 15);
  EXPECT_EQ(padded.size(), 48000u + 45600u);
  EXPECT_FLOAT_EQ(padded[0], 0.4f);
  EXPECT_EQ(padded[1000], 0.0f);
}

TEST(ClipMix, LineIsConvertedToTheClipRateAndOnlyItsSamplesAreClamped) {
  // 24 kHz speech takes twice its sample count in the mix.
  EXPECT_EQ(mix_clip_audio(std::vector<float>(24000, 0.5f), 24000, {}, 15).size(), 48000u + 45600u);

  const std::vector<float> bed(200000, 0.9f);
  struct Case {
    float line;
    float bed;
    float expected;
  };
  for (Case c : {Case{0.5f, 0.9f, 0.77f}, Case{0.9f, 0.9f, 1.0f}, Case{-0.9f, -0.9f, -1.0f}}) {
    const auto out = mix_clip_audio(std::vector<float>(24000, c.line), 24000,
                                    std::vector<float>(200000, c.bed), 5);
    ASSERT_EQ(out.size(), 200000u);
    const std::size_t S = 200000 - 48000 - 28800;
    EXPECT_NEAR(out[S + 24000], c.expected, 1e-6);
    // Bed samples away from the line keep 0.8 and are not clamped.
    EXPECT_FLOAT_EQ(out[10], c.bed * 0.8f);
  }
}

TEST(ClipMix, CaptionWrapping) {
  using L = std::vector<std::string>;
  EXPECT_EQ(wrap_caption("a b", 26, 6), (L{"a b"}));
  EXPECT_EQ(wrap_caption("  \t\n ", 26, 6), L{});
  const std::string word40(40, 'w');
  EXPECT_EQ(wrap_caption("hi " + word40 + " yo", 26, 6), (L{"hi", word40, "yo"}));
  EXPECT_EQ(wrap_caption("aaaa bbbb\u00a0cccc\u2003dddd eeee ffff", 14, 6),
            (L{"aaaa bbbb cccc", "dddd eeee ffff"}));

  // Seven lines of 26 bytes: six remain and the sixth is cut to 25 and given "…".
  std::string seven;
  for (int i = 0; i < 7; ++i)
    seven += std::string(12, 'a' + i) + " " + std::string(13, 'z') + " ";
  const L wrapped = wrap_caption(seven, 26, 6);
  ASSERT_EQ(wrapped.size(), 6u);
  EXPECT_EQ(wrapped[5], std::string(12, 'f') + " " + std::string(12, 'z') + "\u2026");
  EXPECT_EQ(wrapped[4], std::string(12, 'e') + " " + std::string(13, 'z'));

  // Bytes, not characters: "é" is two bytes, and the cut never splits one.
  std::string accents;
  for (int i = 0; i < 7; ++i)
    accents += std::string(24, 'x') + "\u00e9 ";
  const L cut = wrap_caption(accents, 26, 6);
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut[0], std::string(24, 'x') + "\u00e9");
  EXPECT_EQ(cut[5], std::string(24, 'x') + "\u2026");
  // A short last line still gets the ellipsis when lines were dropped.
  EXPECT_EQ(wrap_caption("a b c", 1, 2), (L{"a", "\u2026"}));
}

TEST(ClipMix, NameParts) {
  EXPECT_EQ(clip_name_part("--neo host--"), "neo-host");
  EXPECT_EQ(clip_name_part(std::string(40, 'k')), std::string(32, 'k'));
  EXPECT_EQ(clip_name_part("caf\u00e9_x"), "caf-_x");
  EXPECT_EQ(clip_name_part("../.."), "");
  EXPECT_EQ(clip_base_name(0, "--neo host--"), "19700101-000000-neo-host");
  EXPECT_EQ(clip_base_name(0, "***"), "19700101-000000-");
  // 2026-12-15 20:01:10.999 UTC
  EXPECT_EQ(clip_base_name(1797364870999ull, "host"), "20261215-200110-host");
}

}  // namespace
}  // namespace kestrelon
