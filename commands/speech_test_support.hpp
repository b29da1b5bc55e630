// Speech audio as the speech services' stand-ins answer it in the commands' tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "core/wav.hpp"

namespace kestrelon::testing {

// 16-bit little-endian PCM of a quarter second of 440 Hz at 24 kHz.
inline std::string tone_pcm16() {
  std::string pcm;
  for (int i = 0; i < 6000; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 440.0 * 6.2831853 / 24000));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return pcm;
}

// The same tone as a WAV file.
inline std::string tone_wav() {
  auto wav = wav_from_pcm16(tone_pcm16(), 24000, 1);
  return std::string(wav.begin(), wav.end());
}

}  // namespace kestrelon::testing
