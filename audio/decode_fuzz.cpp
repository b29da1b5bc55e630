// The decoder on arbitrary bytes, with each of the hints callers pass.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const char* hint : {"wav", "mp3"}) {
    auto clip = kestrelon::decode_bytes(bytes, hint);
    if (clip && (clip->sample_rate == 0 || clip->channels == 0)) __builtin_trap();
  }
  return 0;
}
