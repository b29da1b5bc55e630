// Feeds arbitrary bytes to the settings file reader. Whatever reads must read the same
// from its parsed value, and write out and read back to the same record in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = read_settings_json(text);
  if (!settings) {
    (void)settings.error().text();
    return 0;
  }
  auto value = json::parse(text);
  if (!value) std::abort();
  auto from_value = read_settings_value(*value);
  if (!from_value || !(*from_value == *settings)) std::abort();
  for (bool pretty : {false, true}) {
    auto again = read_settings_json(write_settings_json(*settings, pretty));
    if (!again || !(*again == *settings)) std::abort();
  }
  return 0;
}
