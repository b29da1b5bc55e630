#include "core/wav.hpp"

#include <algorithm>
#include <cmath>

namespace kestrelon {

namespace {

void put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

// The header, with room reserved for the data after it.
std::vector<std::uint8_t> header(std::size_t data_size, std::uint32_t sample_rate,
                                 std::uint16_t channels) {
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_size);
  const auto size = static_cast<std::uint32_t>(data_size);
  put_tag(out, "RIFF");
  put(out, 36 + size, 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, channels, 2);
  put(out, sample_rate, 4);
  put(out, sample_rate * channels * 2u, 4);
  put(out, static_cast<std::uint32_t>(channels) * 2u, 2);
  put(out, 16, 2);
  put_tag(out, "data");
  put(out, size, 4);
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

std::vector<std::uint8_t> write_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                    std::uint16_t channels) {
  auto out = header(2 * samples.size(), sample_rate, channels);
  for (float s : samples) {
    const float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(c * 32767.0f))), 2);
  }
  return out;
}

}  // namespace kestrelon
