// Feeds arbitrary bytes to the persona and preset readers. Whatever reads must write out
// and read back to the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/content.hpp"

namespace {

using namespace kestrelon;

void check_persona(std::string_view text) {
  auto persona = read_persona_text(text);
  if (!persona) {
    (void)persona.error().text();
    return;
  }
  // A temperature beyond the f32 range reads as infinity and is written as null.
  if (persona->temperature && !std::isfinite(*persona->temperature)) persona->temperature.reset();
  for (bool pretty : {false, true}) {
    const auto written = write_persona_json(*persona, pretty);
    auto again = read_persona_text(written);
    if (!again || !(*again == *persona)) std::abort();
    auto value = json::parse(written);
    if (!value) std::abort();
    auto from_value = read_persona(*value);
    if (!from_value || !(*from_value == *persona)) std::abort();
  }
}

void check_preset(std::string_view text) {
  auto preset = read_game_preset(text);
  if (!preset) {
    (void)preset.error().text();
    return;
  }
  for (bool pretty : {false, true}) {
    auto again = read_game_preset(json::to_text(*preset, pretty));
    if (!again || !(*again == *preset)) std::abort();
  }
  (void)json::write(event_defs_value(preset->events));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_persona(text);
  check_preset(text);
  return 0;
}
