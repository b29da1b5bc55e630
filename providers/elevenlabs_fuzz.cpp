// Text frames from the ElevenLabs stream-input WebSocket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/elevenlabs_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A frame the reader refuses ends the run here; one that parses goes on to base64 decoding and
  // sample conversion.
  if (auto msg = kestrelon::elevenlabs::read_server_msg(text)) {
    (void)kestrelon::elevenlabs::frame_outcome(*msg, 24000);
  }
  return 0;
}
