// What the keyboard hook does with each raw key event: it tracks which keys are held
// (raw events carry no modifier state, repeat presses while a key is held and may repeat
// a release), takes the modifiers from the keys held at the moment of a press, and names
// the combination bound on the press, if any. A press of a key already held is an
// auto-repeat and fires nothing.
//
// Left and right modifier keys count alike; the match is exact (Ctrl+F1 does not fire
// while Shift is also held, and nothing fires while AltGr is held).
//
// Not thread-safe: used by the hook's thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "hotkeyd/key_tables.hpp"

namespace kestrelon {

// Virtual-key codes of the modifier keys as the back end reports them.
inline constexpr std::uint32_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12;
inline constexpr std::uint32_t kVkLeftShift = 0xA0, kVkRightShift = 0xA1;
inline constexpr std::uint32_t kVkLeftControl = 0xA2, kVkRightControl = 0xA3;
inline constexpr std::uint32_t kVkLeftMenu = 0xA4, kVkRightMenu = 0xA5;
inline constexpr std::uint32_t kVkLeftWin = 0x5B, kVkRightWin = 0x5C;
// AltGr (ISO Level 3 Shift), a code no bindable key has.
inline constexpr std::uint32_t kVkAltGr = 0xE1;
// Held AltGr's bit in the hook's mask: outside the four a binding can hold, so that no
// combination fires while AltGr is down (the key types a character then).
inline constexpr std::uint8_t kModAltGr = 0x10;

// One key event as the platform layer reports it.
struct RawKey {
  std::uint32_t key = 0;  // the physical key (the back end's key code)
  std::uint32_t vk = 0;   // its virtual-key code; 0 for a key without one
  bool down = false;
};

// The modifier bit a virtual-key code stands for; 0 for other keys.
std::uint8_t modifier_bit_of(std::uint32_t vk);

class HookState {
 public:
  explicit HookState(KeyTable table) : table_(std::move(table)) {}

  // The combination that this event fires: only a first press of a bound key with
  // exactly the bound modifiers held.
  std::optional<BindingId> on_key(const RawKey& event);

  std::size_t held() const { return held_.size(); }

 private:
  KeyTable table_;
  std::unordered_map<std::uint32_t, std::uint32_t> held_;  // physical key to its vk
};

}  // namespace kestrelon
