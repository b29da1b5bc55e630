/*
 * Keeps the map of held keys current and, on a first press, looks up the pressed key with a mask
 * built from the other keys still held.
 */
#include "hotkeyd/hook_state.hpp"

namespace kestrelon {

std::uint8_t modifier_bit_of(std::uint32_t vk) {
  switch (vk) {
    case kVkShift:
    case kVkLeftShift:
    case kVkRightShift:
      return kModShift;
    case kVkControl:
    case kVkLeftControl:
    case kVkRightControl:
      return kModControl;
    case kVkMenu:
    case kVkLeftMenu:
    case kVkRightMenu:
      return kModAlt;
    case kVkLeftWin:
    case kVkRightWin:
      return kModSuper;
    case kVkAltGr:
      return kModAltGr;
    default:
      return 0;
  }
}

std::optional<BindingId> HookState::on_key(const RawKey& event) {
  if (!event.down) {
    held_.erase(event.key);
    return std::nullopt;
  }
  // Insertion fails for a key already held. Recording comes before the next test, so keys without
  // a code are tracked too.
  if (!held_.emplace(event.key, event.vk).second) return std::nullopt;
  if (table_.empty() || event.vk == 0) return std::nullopt;
  std::uint8_t mask = 0;
  for (const auto& [key, vk] : held_) {
    // With left Ctrl and right Shift held, pressing F1 looks up kModControl | kModShift.
    if (key != event.key) mask |= modifier_bit_of(vk);
  }
  if (const BindingId* id = table_.find(event.vk, mask)) return *id;
  return std::nullopt;
}

}  // namespace kestrelon
