// Feeds arbitrary bytes to the JSON reader. Whatever reads must write out and read back
// to the same value, in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kestrelon::json::parse(text);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  for (bool pretty : {false, true}) {
    auto written = kestrelon::json::write(*value, pretty);
    auto again = kestrelon::json::parse(written);
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
