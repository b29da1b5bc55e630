// Feeds arbitrary bytes to the POST /config body reader. It must accept exactly what the
// settings file reader accepts, build the same record, and fail with the same message
// behind the path of the value at fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto config = read_config_body(body);
  auto file = read_settings_json(body);
  if (config.has_value() != file.has_value()) std::abort();
  if (config) {
    if (!(*config == *file)) std::abort();
    return 0;
  }
  if (!config.error().text().ends_with(file.error().text())) std::abort();
  return 0;
}
