// The 2xx body of a speech-to-text reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/cloud_transcribers_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestrelon::transcript_from_body(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
