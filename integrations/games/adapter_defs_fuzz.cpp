// Feeds arbitrary bytes to the adapter definition reader. Whatever reads must write out
// and read back to the same definition.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "integrations/games/adapter_defs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto def = read_adapter_definition(text);
  if (!def) return 0;
  for (bool pretty : {false, true}) {
    auto again = read_adapter_definition(json::to_text(*def, pretty));
    if (!again || !(*again == *def)) std::abort();
  }
  return 0;
}
