// Voice-list replies from both providers, read as the voice picker reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/voices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : kestrelon::read_elevenlabs_voices(text)) {
    if (entry.provider != "elevenlabs") __builtin_trap();
  }
  if (auto voices = kestrelon::read_cartesia_voice(text)) {
    for (const auto& v : *voices)
      (void)kestrelon::cartesia_voice_entry(v);
  }
  return 0;
}
