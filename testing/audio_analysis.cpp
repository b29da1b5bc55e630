/*
 * Makes test tones and reduces recorded samples to a short list of runs that a test can compare.
 * The path is first_channel for interleaved input, then tone_runs, which classes fixed windows by
 * rms and zero_crossing_frequency, then sounding, which keeps the audible runs. Silence is marked
 * by frequency 0 throughout, so both run functions test for exactly that value.
 */
#include "testing/audio_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrelon::testing {

std::vector<float> tone(double frequency, double seconds, std::uint32_t rate, double amplitude) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude *
                                std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) /
                                         static_cast<double>(rate)));
  return out;
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples)
    sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Divides whole periods by the samples they span, so partial periods at either end don't count.
// Rising crossings at 100, 200 and 300 with a rate of 48000 give 2 * 48000 / 200 = 480 Hz.
double zero_crossing_frequency(std::span<const float> samples, std::uint32_t rate) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

std::vector<float> first_channel(std::span<const float> interleaved, std::uint16_t channels) {
  std::vector<float> out;
  if (channels == 0) return out;
  for (std::size_t i = 0; i < interleaved.size(); i += channels)
    out.push_back(interleaved[i]);
  return out;
}

std::vector<ToneRun> tone_runs(std::span<const float> samples, std::uint32_t rate,
                               double window_seconds, double silence_rms, double tolerance) {
  std::vector<ToneRun> runs;
  const auto window = static_cast<std::size_t>(window_seconds * rate);
  constexpr std::size_t kParts = 5;
  // Each fifth needs at least one sample, since rms of an empty part is 0 and would read as
  // silence.
  if (window < kParts) return runs;
  // Trailing samples that don't fill a window are ignored.
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    const auto part = samples.subspan(at, window);
    const double level = rms(part);
    std::size_t loud = 0;
    for (std::size_t k = 0; k < kParts; ++k)
      if (rms(part.subspan(k * window / kParts, window / kParts)) >= silence_rms) ++loud;
    // A window that is partly silent (a tone's edge, a dropout) tells neither a frequency
    // nor silence: it is left out.
    if (loud != 0 && loud != kParts) continue;
    // A loud window with fewer than two rising crossings also gets 0 and so joins silence.
    const double freq = loud == 0 ? 0 : zero_crossing_frequency(part, rate);
    const bool joins = !runs.empty() && ((freq == 0 && runs.back().frequency == 0) ||
                                         (freq != 0 && runs.back().frequency != 0 &&
                                          std::abs(runs.back().frequency - freq) < tolerance));
    if (joins) {
      ToneRun& r = runs.back();
      // Averages by duration: 0.15 s at 440 Hz plus a 0.05 s window at 448 Hz gives w = 0.75 and
      // 442 Hz.
      const double w = r.seconds / (r.seconds + window_seconds);
      r.frequency = r.frequency * w + freq * (1 - w);
      r.rms = std::max(r.rms, level);
      r.seconds += window_seconds;
    } else {
      runs.push_back({freq, window_seconds, level});
    }
  }
  return runs;
}

std::vector<ToneRun> sounding(const std::vector<ToneRun>& runs, double min_seconds, double max_gap,
                              double tolerance) {
  std::vector<ToneRun> out;
  double gap = 0;
  for (const ToneRun& r : runs) {
    if (r.frequency == 0) {
      gap += r.seconds;
      continue;
    }
    // A dropped run leaves the gap as it is, so silences of 0.1 s on both sides of it add up to
    // 0.2 s.
    if (r.seconds < min_seconds) continue;
    if (!out.empty() && gap < max_gap && std::abs(out.back().frequency - r.frequency) < tolerance) {
      ToneRun& last = out.back();
      const double w = last.seconds / (last.seconds + r.seconds);
      last.frequency = last.frequency * w + r.frequency * (1 - w);
      last.rms = std::max(last.rms, r.rms);
      last.seconds += r.seconds;
    } else {
      out.push_back(r);
    }
    gap = 0;
  }
  return out;
}

// The cast cuts the fraction off, so 439.9 prints as 439.
std::string describe(const std::vector<ToneRun>& runs) {
  std::string out;
  for (const ToneRun& r : runs)
    out += "[" + std::to_string(static_cast<int>(r.frequency)) + " Hz " +
           std::to_string(r.seconds) + " s rms " + std::to_string(r.rms) + "] ";
  return out;
}

}  // namespace kestrelon::testing
