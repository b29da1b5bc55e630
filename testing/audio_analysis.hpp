// Measuring recorded sound in tests: level, frequency and the order of tones, from
// mono float samples. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrelon::testing {

// A sine of `seconds` at `rate`.
std::vector<float> tone(double frequency, double seconds, std::uint32_t rate,
                        double amplitude = 0.5);
double rms(std::span<const float> samples);
// Frequency estimated from rising zero crossings; 0 for fewer than two.
double zero_crossing_frequency(std::span<const float> samples, std::uint32_t rate);
// The first channel of interleaved samples.
std::vector<float> first_channel(std::span<const float> interleaved, std::uint16_t channels);

// Consecutive windows of the same kind: silence (frequency 0) or a tone of about one
// frequency (windows whose frequencies differ by less than `tolerance` Hz join). Windows
// that are partly silent are left out, so `seconds` can fall short of the real length.
struct ToneRun {
  double frequency = 0;  // 0 for silence
  double seconds = 0;
  double rms = 0;  // the loudest window: windows at a tone's edges or a dropout are partly silent
};
std::vector<ToneRun> tone_runs(std::span<const float> samples, std::uint32_t rate,
                               double window_seconds = 0.05, double silence_rms = 0.01,
                               double tolerance = 40);
// The runs with sound only: runs shorter than `min_seconds` are dropped (the edges of a
// tone), and runs of one frequency separated by less than `max_gap` seconds of silence
// are joined (a busy machine may drop a few periods); `seconds` counts sound only.
std::vector<ToneRun> sounding(const std::vector<ToneRun>& runs, double min_seconds = 0.1,
                              double max_gap = 0.25, double tolerance = 40);

// The runs as one line of text for a failed assertion: "[440 Hz 0.5 s rms 0.2] ...".
std::string describe(const std::vector<ToneRun>& runs);

}  // namespace kestrelon::testing
