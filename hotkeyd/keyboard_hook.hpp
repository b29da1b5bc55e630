// The keyboard hook: the platform layer that observes every key press and release on the
// desktop without consuming it, even while another program (a full-screen game) grabs
// the keyboard. The Linux back end reads XInput 2 raw key events on the root window of
// the X display named by DISPLAY.
//
// The hook reports physical keys with their virtual-key codes; what a key means for the
// bindings is HookState's business. One owner; run() delivers on the calling thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "hotkeyd/hook_state.hpp"

namespace kestrelon {

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Calls on_key for every key event, in order, until the connection to the window
  // system ends; returns why it ended.
  virtual std::string run(const std::function<void(const RawKey&)>& on_key) = 0;
};

struct HookOpenError {
  // True when this machine cannot have a hook at all (no display, no raw key events):
  // starting again will not help.
  bool unsupported = false;
  std::string message;
};

std::expected<std::unique_ptr<KeyboardHook>, HookOpenError> open_keyboard_hook();

// The virtual-key code of an X key symbol (XK_a and XK_A give 0x41, XK_F1 0x70,
// XK_Control_R 0xA3); 0 for a symbol without one.
std::uint32_t vk_for_keysym(unsigned long keysym);

}  // namespace kestrelon
