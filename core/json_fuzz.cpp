// Feeds arbitrary bytes to the JSON reader; its direct path must agree with the token
// reader. Whatever reads must write out and read back
// to the same value, in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/json_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kestrelon::json::parse(text);
  // The direct reader and the token reader agree on every text.
  auto reference = kestrelon::json::parse_by_tokens(text);
  if (value.has_value() != reference.has_value()) std::abort();
  if (value && !(*value == *reference)) std::abort();
  if (!value && !(value.error() == reference.error())) std::abort();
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
