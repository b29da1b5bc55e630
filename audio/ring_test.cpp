#include "audio/ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace kestrelon {
namespace {

TEST(SampleRing, WrapsAroundInOrder) {
  SampleRing ring(5);
  std::vector<float> out(5);
  EXPECT_EQ(ring.push(std::vector<float>{1, 2, 3, 4}), 4u);
  EXPECT_EQ(ring.pop(std::span(out).first(3)), 3u);
  EXPECT_EQ(ring.push(std::vector<float>{5, 6, 7, 8, 9}), 4u);  // one does not fit
  EXPECT_EQ(ring.queued(), 5u);
  EXPECT_EQ(ring.pop(out), 5u);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 8}));
  EXPECT_EQ(ring.pop(out), 0u);
}

TEST(SampleRing, DiscardDropsOnlyWhatWasWrittenBefore) {
  SampleRing ring(8);
  ring.push(std::vector<float>{1, 2, 3});
  ring.discard_queued();
  EXPECT_EQ(ring.queued(), 0u);
  ring.push(std::vector<float>{4, 5});
  EXPECT_EQ(ring.queued(), 2u);
  std::vector<float> out(8);
  EXPECT_EQ(ring.pop(out), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
}

TEST(SampleRing, OneWriterOneReaderKeepEverySampleInOrder) {
  SampleRing ring(97);
  constexpr std::size_t kTotal = 200000;
  std::thread writer([&] {
    std::vector<float> block(61);
    std::size_t next = 0;
    while (next < kTotal) {
      const std::size_t n = std::min(block.size(), kTotal - next);
      for (std::size_t i = 0; i < n; ++i)
        block[i] = static_cast<float>(next + i);
      std::size_t done = 0;
      while (done < n)
        done += ring.push(std::span(block).subspan(done, n - done));
      next += n;
    }
  });
  std::vector<float> out(37);
  std::size_t seen = 0;
  bool in_order = true;
  while (seen < kTotal) {
    const std::size_t n = ring.pop(out);
    for (std::size_t i = 0; i < n; ++i)
      in_order = in_order && out[i] == static_cast<float>(seen + i);
    seen += n;
  }
  writer.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace kestrelon
