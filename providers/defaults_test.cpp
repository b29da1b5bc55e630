// The providers' fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include <chrono>

#include "providers/anthropic_writer.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/chunker.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/hosted_writer.hpp"
#include "providers/viewer_queue.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

// An absent limit becomes -1, which no expected value in the table equals, so a default that loses
// its limit fails the test.
long long ms_or_none(const std::optional<std::chrono::milliseconds>& d) {
  return d ? d->count() : -1;
}

TEST(ProvidersDefaults, TimeLimitsRatesAndTheChunker) {
  // Default-constructed, so the table reads the values that the members themselves start with.
  const TextChunker chunker;
  const ElevenLabsConfig eleven;
  // Each row holds a label, the actual value and the expected one. The labels name the unit
  // because count() drops it: a limit of 30'000 ms redeclared as 30 s would give 30 and fail,
  // although the duration is the same.
  testing::expect_defaults({
      {"writer request, ms", ms_or_none(AnthropicConfig::default_client().timeout), 20'000},
      {"hosted write, ms", kHostedWriteLimit.count(), 30'000},
      {"hosted render, ms", kHostedRenderLimit.count(), 60'000},
      {"viewer queue request, ms", ms_or_none(HostedViewerQueue::default_options().timeout),
       40'000},
      {"viewer poll wait at most, s", kViewerPollMaxWait, 25},
      {"chunker soft length, bytes", chunker.soft_len, 90},
      {"chunker hard length, bytes", chunker.max_len, 160},
      {"chunker first piece, bytes", chunker.first_len, 40},
      {"Cartesia rate, Hz", CartesiaConfig{}.sample_rate, 24000},
      {"ElevenLabs rate, Hz", eleven.sample_rate, 24000},
      {"ElevenLabs stability", eleven.stability, 0.5f},
      {"ElevenLabs similarity boost", eleven.similarity_boost, 0.8f},
      {"ElevenLabs style", eleven.style, 0.2f},
  });
}

}  // namespace
}  // namespace kestrelon
