/*
 * Builds a WAV file in memory by writing a fixed-size header and appending the samples. Float
 * input is first turned into 16-bit PCM and then takes the same route as PCM input. Numbers are
 * written low byte first by shifting, so the header does not depend on the machine's byte order.
 */
#include "providers/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrelon {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// The array holds four letters and the terminating zero; only the letters are written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

std::vector<std::uint8_t> header(std::size_t data_len, std::uint32_t sample_rate,
                                 std::uint16_t channels) {
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_len);
  const auto len = static_cast<std::uint32_t>(data_len);
  put_tag(out, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 8 bytes of PCM give 44 here in a file
  // of 52.
  put_u32(out, len + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  // Bytes per second: 24000 Hz stereo gives 96000.
  put_u32(out, sample_rate * channels * 2);
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, len);
  return out;
}

}  // namespace

std::vector<std::uint8_t> wav_from_pcm16(std::span<const std::uint8_t> pcm,
                                         std::uint32_t sample_rate, std::uint16_t channels) {
  auto out = header(pcm.size(), sample_rate, channels);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

std::vector<std::uint8_t> wav_from_pcm16(std::string_view pcm, std::uint32_t sample_rate,
                                         std::uint16_t channels) {
  return wav_from_pcm16(std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()),
                        sample_rate, channels);
}

std::vector<std::uint8_t> wav_from_samples(std::span<const float> samples) {
  std::vector<std::uint8_t> pcm;
  pcm.reserve(samples.size() * 2);
  for (float s : samples) {
    std::int16_t v = 0;
    // std::clamp would let NaN through, and casting that to an integer is undefined.
    if (!std::isnan(s)) {
      const float scaled = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
      // The cast drops the fraction: 0.5 scales to 16383.5 and is stored as 16383.
      v = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    const auto u = static_cast<std::uint16_t>(v);
    pcm.push_back(static_cast<std::uint8_t>(u & 0xff));
    pcm.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return wav_from_pcm16(pcm, 16000, 1);
}

}  // namespace kestrelon
