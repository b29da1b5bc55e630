// The 16-bit PCM WAV writer shared by the transcribers, the speakers' renders and the
// voice preview: a 44-byte RIFF header followed by the samples.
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

// A 16000 Hz mono file of float samples: each is clamped to [-1, 1] and scaled by 32767
// (so -1.0 becomes -32767); a sample that is not a number becomes 0.
std::vector<std::uint8_t> wav_from_samples(std::span<const float> samples);

}  // namespace kestrelon
