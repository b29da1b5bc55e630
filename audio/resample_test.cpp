/*
 * Checks the rate converter and the channel helpers with computed signals, without a device. The
 * cases cover refused rates, how many samples come out and when, that cutting the input
 * differently changes nothing, and that a tone keeps its shape. Calls whose result is not under
 * test are dereferenced directly, so an error there is not reported as a failed check.
 */
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kestrelon {
namespace {

// The phase is computed from the index in double precision, so rounding does not build up over
// long signals.
std::vector<float> sine(std::size_t n, double freq, double rate, double amp = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return out;
}

TEST(Resampler, EqualRatesAreTheIdentity) {
  auto r = new_resampler(48000, 48000);
  ASSERT_TRUE(r);
  const std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(*resampler_process(*r, in), in);
  EXPECT_TRUE(resampler_flush(*r)->empty());
}

TEST(Resampler, RefusesAZeroRate) {
  auto to_zero = new_resampler(44100, 0);
  ASSERT_FALSE(to_zero);
  EXPECT_EQ(audio_error_display(to_zero.error()),
            "resample error: Invalid resample_ratio provided: 0. resample_ratio must be > 0");
  auto from_zero = new_resampler(0, 48000);
  ASSERT_FALSE(from_zero);
  EXPECT_EQ(from_zero.error().kind, AudioError::Kind::Resample);
}

TEST(Resampler, ConvertsOnlyWholeChunks) {
  auto r = *new_resampler(24000, 48000);
  EXPECT_TRUE(resampler_process(r, std::vector<float>(300, 0.25f))->empty());
  EXPECT_EQ(r.pending(), 300u);
  // 300 + 212 completes one chunk of 512, which doubles to 1024 outputs. With nothing left
  // waiting, the flush adds nothing.
  EXPECT_EQ(resampler_process(r, std::vector<float>(212, 0.25f))->size(), 1024u);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_TRUE(resampler_flush(r)->empty());
}

TEST(Resampler, FlushKeepsTheShareOfTheRealSamples) {
  struct Case {
    std::uint32_t from, to;
    std::size_t n, expected;
  };
  // The expected counts are n x to / from, rounded: 441 samples give exactly 480, while 5 / 3 =
  // 1.67 and 7 / 3 = 2.33 both become 2. Each n is below a chunk, so all output comes from the
  // flush.
  for (const Case& c : {Case{24000, 48000, 100, 200}, Case{44100, 48000, 441, 480},
                        Case{48000, 16000, 5, 2}, Case{48000, 16000, 7, 2}}) {
    auto r = *new_resampler(c.from, c.to);
    ASSERT_TRUE(resampler_process(r, std::vector<float>(c.n, 0.5f))->empty());
    auto tail = resampler_flush(r);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), c.expected) << c.from << "->" << c.to << " n=" << c.n;
    EXPECT_EQ(r.pending(), 0u);
  }
}

// Output per chunk follows the ratio exactly over a long run, however the input is cut.
TEST(Resampler, PiecesJoinLikeOneCall) {
  // The extra 77 samples never fill a chunk, so the expected size counts 40 chunks alone: 22291.2
  // rounded up.
  const std::vector<float> in = sine(512 * 40 + 77, 440, 44100);
  auto whole = *new_resampler(44100, 48000);
  const std::vector<float> expected = *resampler_process(whole, in);
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(std::ceil(512.0 * 40 * 48000 / 44100)));

  auto pieces = *new_resampler(44100, 48000);
  std::vector<float> got;
  std::size_t at = 0, step = 1;
  while (at < in.size()) {
    const std::size_t n = std::min(step, in.size() - at);
    auto part = *resampler_process(pieces, std::span(in).subspan(at, n));
    got.insert(got.end(), part.begin(), part.end());
    at += n;
    // Steps run 1, 4, 13, 40, 121 and so on within 1 to 1000, so pieces fall both below and above
    // the chunk size.
    step = step * 3 % 1000 + 1;
  }
  // Exact equality holds because chunk boundaries depend on the total input, not on how it was
  // cut.
  EXPECT_EQ(got, expected);
}

// A tone comes out as the same tone at the new rate, two input samples late, without
// seams at chunk boundaries.
TEST(Resampler, KeepsATone) {
  for (const auto& [from, to] :
       {std::pair{24000u, 48000u}, std::pair{44100u, 48000u}, std::pair{48000u, 16000u}}) {
    auto r = *new_resampler(from, to);
    const std::vector<float> out = *resampler_process(r, sine(512 * 20, 300, from));
    double worst = 0;
    // The first outputs are skipped because they mix in the zeros the history starts with.
    for (std::size_t j = 64; j < out.size(); ++j) {
      // Output j sits at input position j x from / to, less the two samples of delay.
      const double t = static_cast<double>(j) * from / to - 2.0;
      const double want = 0.5 * std::sin(2 * std::numbers::pi * 300 * t / from);
      worst = std::max(worst, std::abs(out[j] - want));
    }
    EXPECT_LT(worst, 2e-3) << from << "->" << to;
  }
}

TEST(Resampler, UpmixAndDownmix) {
  EXPECT_EQ(upmix(std::vector<float>{0.5f, -0.5f}, 2),
            (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
  // Zero channels acts like one: the samples are copied.
  EXPECT_EQ(upmix(std::vector<float>{0.5f}, 0), std::vector<float>{0.5f});
  EXPECT_EQ(downmix(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f}, 2),
            (std::vector<float>{0.5f, 0.5f}));
  const std::vector<float> partial = downmix(std::vector<float>{1.0f, 0.0f, 0.6f}, 2);
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_FLOAT_EQ(partial[0], 0.5f);
  // The lone 0.6 is divided by two channels, giving 0.3.
  EXPECT_FLOAT_EQ(partial[1], 0.3f);
  EXPECT_EQ(downmix(std::vector<float>{0.2f, 0.4f}, 1), (std::vector<float>{0.2f, 0.4f}));
}

}  // namespace
}  // namespace kestrelon
