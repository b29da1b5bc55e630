// The readers of speech-service frames and of the hosted service's error bodies, over
// arbitrary text; base64 that decodes must encode back to itself (it is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.hpp"
#include "providers/audio_decode.hpp"
#include "providers/cartesia_messages.hpp"
#include "providers/hosted_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kestrelon::cartesia_read_frame(text, 24000);
  if (c.kind == kestrelon::FrameOutcome::Kind::Chunk && c.chunk.sample_rate != 24000) std::abort();
  (void)kestrelon::hosted_read_ready(text);
  (void)kestrelon::hosted_read_frame(text, 16000);
  auto mapped = kestrelon::map_relay_error(size > 0 ? 500 + data[0] % 5 : 400, text);
  if (mapped.kind != kestrelon::ProviderError::Kind::Status &&
      mapped.kind != kestrelon::ProviderError::Kind::MissingKey) {
    std::abort();
  }
  if (auto bytes = kestrelon::base64_decode(text)) {
    if (kestrelon::base64_encode(*bytes) != text) std::abort();
    if (kestrelon::f32le_samples(*bytes).size() != bytes->size() / 4) std::abort();
  }
  return 0;
}
