// Decoding of WAV and MP3 audio from a file or from bytes into interleaved 32-bit float
// samples.
//
// Integer samples are scaled by their full range (x / 32768 for 16-bit, unsigned formats
// offset to their middle first), float samples are kept, doubles narrowed. Every failure
// is a Decode error carrying the decoder library's text. All functions are reentrant.
//
// Thread safety: reentrant; safe from any thread (decoding a file blocks on its reads).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_error.hpp"

namespace kestrelon {

struct AudioClip {
  std::vector<float> samples;  // interleaved by frame
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// A readable, seekable source of encoded bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t size() = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position or -1.
  virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
  // Returns the number of bytes read; 0 at the end.
  virtual std::int64_t read(void* into, std::int64_t count) = 0;
  virtual std::int64_t tell() = 0;
};

AudioResult<AudioClip> decode_file(const std::filesystem::path& path);
// Works on its own copy of the bytes. The hint is a file extension such as "wav".
AudioResult<AudioClip> decode_bytes(std::span<const std::uint8_t> bytes, std::string_view hint);
AudioResult<AudioClip> decode_bytes(std::string_view bytes, std::string_view hint);
// The container is recognised by its content; the hint (an extension, or empty) only
// says what the caller expects.
AudioResult<AudioClip> decode_audio(ByteSource& source, std::string_view hint);

// The extension of a file name: the text after its last dot; empty when there is no
// dot, when the only dot is the first character, or when it is not valid UTF-8.
std::string file_extension(const std::filesystem::path& path);

}  // namespace kestrelon
