// Loading a stinger set into the library: a set of 6 events × 6 stingers, each a WAV file
// of about a second at 24 kHz as a speaker renders it, written once with the set writer
// and then loaded again and again from the warm page cache. The figure is the median
// load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "audio/stingers.hpp"
#include "core/stinger_set.hpp"
#include "core/wav.hpp"
#include "session/stingers/stinger_sets.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kestrelon;
using Steady = std::chrono::steady_clock;

constexpr int kEvents = 6;
constexpr int kPerEvent = 6;
constexpr std::uint32_t kRate = 24000;
constexpr int kRuns = 25;

std::vector<std::uint8_t> stinger_wav(int n) {
  // 0.8 to 1.3 s, a different pitch each, so no two files are alike.
  const auto frames = static_cast<std::size_t>(kRate * (0.8 + 0.1 * (n % 6)));
  std::vector<float> samples(frames);
  const double hz = 220.0 + 20.0 * n;
  for (std::size_t i = 0; i < frames; ++i)
    samples[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * i / kRate));
  return write_wav(samples, kRate, 1);
}

}  // namespace

int main() {
  testing::TempDir dir("kestrelon-bench-stingers");
  const SetKey key{"cartesia", "voice-a", "alpha", "arena"};
  std::vector<RenderedStinger> stingers;
  for (int e = 0; e < kEvents; ++e)
    for (int s = 0; s < kPerEvent; ++s)
      stingers.push_back(RenderedStinger{"event_" + std::to_string(e),
                                         "[gasps] Reaction " + std::to_string(s),
                                         stinger_wav(e * kPerEvent + s)});
  auto written = write_set_manifest(dir.path(), key, "cartesia", stingers);
  if (!written) {
    std::fprintf(stderr, "writing the set failed: %s\n", written.error().message().c_str());
    return 1;
  }
  const auto folder = stinger_set_dir(dir.path(), key);
  const std::string text = set_key_text(key);

  StingerLibrary library;
  std::vector<double> ms;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Steady::now();
    const std::size_t loaded = load_stinger_set(library, folder, text);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    if (loaded != static_cast<std::size_t>(kEvents * kPerEvent)) {
      std::fprintf(stderr, "loaded %zu stingers, not %d\n", loaded, kEvents * kPerEvent);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("set of %d events x %d stingers, %llu bytes of audio, %d loads\n", kEvents, kPerEvent,
              static_cast<unsigned long long>(written->bytes), kRuns);
  std::printf("figure stinger_set_load_ms %.2f ms\n", ms[ms.size() / 2]);
  return 0;
}
