// Feeds arbitrary bytes to the bindings reader and the key-combination grammar. A file the
// reader accepts must be JSON; every combination that parses must read back from its
// own canonical spelling to the same id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hotkey_bindings.hpp"
#include "core/json.hpp"

namespace {

using namespace kestrelon;

void check_combination(std::string_view text) {
  auto k = parse_key_combination(text);
  if (!k) {
    if (k.error().empty()) std::abort();
    return;
  }
  if (k->key == 0 || (k->modifiers & ~0x0F) != 0) std::abort();
  if (k->virtual_key() && *k->virtual_key() > 0xFF) std::abort();
  // Spelled again by modifiers only plus a plain key name, the id must not change.
  if (k->virtual_key() &&
      ((k->key >= 'A' && k->key <= 'Z') || (k->key >= 0x70 && k->key <= 0x87))) {
    std::string again;
    if (k->modifiers & kModShift) again += "shift+";
    if (k->modifiers & kModControl) again += "ctrl+";
    if (k->modifiers & kModAlt) again += "alt+";
    if (k->modifiers & kModSuper) again += "super+";
    again += k->key <= 'Z' ? std::string(1, static_cast<char>(k->key))
                           : "F" + std::to_string(k->key - 0x6F);
    auto r = parse_key_combination(again);
    if (!r || r->id() != k->id()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_combination(text);
  auto bindings = read_bindings(text);
  if (!bindings) {
    (void)bindings.error().text();
    return 0;
  }
  if (!json::parse(text)) std::abort();
  for (const Binding& b : bindings->bindings)
    check_combination(b.keys);
  return 0;
}
