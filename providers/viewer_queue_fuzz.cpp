// Pages of the viewer queue's long poll.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/viewer_queue_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestrelon::read_queue_page(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
