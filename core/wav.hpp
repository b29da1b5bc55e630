// The one WAV writer: 16-bit PCM behind a 44-byte RIFF header. Clips, stinger files, the
// transcribers' uploads and the speakers' renders are written with it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrelon {

// Wraps little-endian 16-bit PCM bytes (channels interleaved) as a WAV file.
std::vector<std::uint8_t> wav_from_pcm16(std::span<const std::uint8_t> pcm,
                                         std::uint32_t sample_rate, std::uint16_t channels);
std::vector<std::uint8_t> wav_from_pcm16(std::string_view pcm, std::uint32_t sample_rate,
                                         std::uint16_t channels);

// Float samples (channels interleaved) as signed 16-bit: clamped to [-1, 1], times 32767,
// cut toward zero (so -1.0 becomes -32767); not-a-number becomes 0.
std::vector<std::uint8_t> write_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                    std::uint16_t channels);

}  // namespace kestrelon
