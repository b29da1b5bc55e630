// The X11 back end of the keyboard hook: XInput 2 raw key events from every master
// device, selected on the root window. Raw events reach every client that selected them,
// whoever grabs the keyboard, and they never consume a key.
// Our headers come first: Xlib defines macros (Bool, Status, None) that would change them.
#include "hotkeyd/daemon_log.hpp"
#include "hotkeyd/keyboard_hook.hpp"
#include "hotkeyd/status_line.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrelon {

std::uint32_t vk_for_keysym(unsigned long ks) {
  if (ks >= XK_a && ks <= XK_z) return static_cast<std::uint32_t>(ks - XK_a + 0x41);
  if (ks >= XK_A && ks <= XK_Z) return static_cast<std::uint32_t>(ks - XK_A + 0x41);
  if (ks >= XK_0 && ks <= XK_9) return static_cast<std::uint32_t>(ks - XK_0 + 0x30);
  if (ks >= XK_F1 && ks <= XK_F24) return static_cast<std::uint32_t>(ks - XK_F1 + 0x70);
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<std::uint32_t>(ks - XK_KP_0 + 0x60);
  switch (ks) {
    case XK_grave:
      return 0xC0;
    case XK_backslash:
      return 0xDC;
    case XK_bracketleft:
      return 0xDB;
    case XK_bracketright:
      return 0xDD;
    case XK_comma:
      return 0xBC;
    case XK_equal:
      return 0xBB;
    case XK_minus:
      return 0xBD;
    case XK_period:
      return 0xBE;
    case XK_apostrophe:
      return 0xDE;
    case XK_semicolon:
      return 0xBA;
    case XK_slash:
      return 0xBF;
    case XK_BackSpace:
      return 0x08;
    case XK_Caps_Lock:
      return 0x14;
    case XK_Return:
    case XK_KP_Enter:
      return 0x0D;
    case XK_space:
      return 0x20;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return 0x09;
    case XK_Delete:
      return 0x2E;
    case XK_End:
      return 0x23;
    case XK_Home:
      return 0x24;
    case XK_Insert:
      return 0x2D;
    case XK_Next:
      return 0x22;
    case XK_Prior:
      return 0x21;
    case XK_Down:
      return 0x28;
    case XK_Left:
      return 0x25;
    case XK_Right:
      return 0x27;
    case XK_Up:
      return 0x26;
    case XK_Num_Lock:
      return 0x90;
    case XK_KP_Add:
      return 0x6B;
    case XK_KP_Decimal:
    case XK_KP_Separator:
      return 0x6E;
    case XK_KP_Divide:
      return 0x6F;
    case XK_KP_Multiply:
      return 0x6A;
    case XK_KP_Subtract:
      return 0x6D;
    case XK_Escape:
      return 0x1B;
    case XK_Print:
      return 0x2C;
    case XK_Scroll_Lock:
      return 0x91;
    case XK_Pause:
      return 0x13;
    case XK_Shift_L:
      return kVkLeftShift;
    case XK_Shift_R:
      return kVkRightShift;
    case XK_Control_L:
      return kVkLeftControl;
    case XK_Control_R:
      return kVkRightControl;
    case XK_Alt_L:
      return kVkLeftMenu;
    case XK_Alt_R:
      return kVkRightMenu;
    // AltGr (Right Alt on layouts that type a third character with it) chooses characters,
    // it is not Alt: it has a code of its own, which no binding can name.
    case XK_ISO_Level3_Shift:
      return kVkAltGr;
    case XK_Super_L:
      return kVkLeftWin;
    case XK_Super_R:
      return kVkRightWin;
    default:
      return 0;
  }
}

namespace {

// Set while a request whose errors matter is checked with XSync; X errors are reported
// asynchronously through this handler.
int g_last_x_error = 0;

constexpr std::string_view kLogTarget = "kestrelon_hotkeyd::x11";

int on_x_error(Display* display, XErrorEvent* e) {
  g_last_x_error = e->error_code;
  char text[256] = {};
  XGetErrorText(display, e->error_code, text, sizeof text);
  daemon_log(LogLevel::Warn, kLogTarget,
             std::string("X error: ") + text + " (request " +
                 std::to_string(static_cast<int>(e->request_code)) + ")");
  return 0;
}

// Xlib ends the process itself when the connection breaks inside one of its calls; say
// why first, as any other failure of the event loop would be said.
int on_x_io_error(Display*) {
  {
    std::lock_guard lock(stdout_lock());
    std::fflush(stdout);
  }
  std::fputs("Error: event loop: connection to the X server lost\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

bool is_keypad_number(KeySym ks) {
  return (ks >= XK_KP_0 && ks <= XK_KP_9) || ks == XK_KP_Decimal || ks == XK_KP_Separator;
}

class X11KeyboardHook final : public KeyboardHook {
 public:
  X11KeyboardHook(Display* display, int xi_opcode) : display_(display), xi_opcode_(xi_opcode) {
    load_key_map();
  }
  ~X11KeyboardHook() override { XCloseDisplay(display_); }

  std::string run(const std::function<void(const RawKey&)>& on_key) override {
    const int fd = ConnectionNumber(display_);
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event, on_key);
      }
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, -1);
      if (n < 0 && errno != EINTR) return std::string("poll failed: ") + std::strerror(errno);
      if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
        return "connection to the X server lost";
      }
    }
  }

 private:
  void handle(XEvent& event, const std::function<void(const RawKey&)>& on_key) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingKeyboard) load_key_map();
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(display_, &event.xcookie)) return;
    const int type = event.xcookie.evtype;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      const auto code = static_cast<std::uint32_t>(raw->detail);
      const std::uint32_t vk = code < vk_of_.size() ? vk_of_[code] : 0;
      on_key(RawKey{code, vk, type == XI_RawKeyPress});
    }
    XFreeEventData(display_, &event.xcookie);
  }

  // Each key code's virtual-key code, from the server's current keyboard mapping. A
  // keypad key counts as its number whatever the state of Num Lock.
  void load_key_map() {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    vk_of_.assign(static_cast<std::size_t>(max) + 1, 0);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return;
    for (int code = min; code <= max; ++code) {
      const KeySym* s = syms + static_cast<std::ptrdiff_t>(code - min) * per;
      const KeySym first = per > 0 ? s[0] : NoSymbol;
      const KeySym second = per > 1 ? s[1] : NoSymbol;
      std::uint32_t vk = is_keypad_number(second) ? vk_for_keysym(second) : vk_for_keysym(first);
      if (vk == 0 && second != NoSymbol) vk = vk_for_keysym(second);
      vk_of_[static_cast<std::size_t>(code)] = vk;
    }
    XFree(syms);
    daemon_log(LogLevel::Debug, kLogTarget,
               "keyboard mapping loaded for key codes " + std::to_string(min) + " to " +
                   std::to_string(max));
  }

  Display* display_;
  int xi_opcode_;
  std::vector<std::uint32_t> vk_of_;
};

}  // namespace

std::expected<std::unique_ptr<KeyboardHook>, HookOpenError> open_keyboard_hook() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return std::unexpected(HookOpenError{true, "no X display: DISPLAY is not set"});
  }
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_x_io_error);
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return std::unexpected(HookOpenError{true, "cannot open the X display " + std::string(name)});
  }
  int opcode = 0, event = 0, error = 0;
  // Raw events reach every client that selected them, grab or not, from XInput 2.1 on;
  // a client that announces 2.0 gets none while another client grabs the keyboard.
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) {
    XCloseDisplay(display);
    return std::unexpected(HookOpenError{
        true, "the X server has no XInput 2.1 extension: global keys cannot be seen"});
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  g_last_x_error = 0;
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  if (g_last_x_error != 0) {
    char text[256] = {};
    XGetErrorText(display, g_last_x_error, text, sizeof text);
    XCloseDisplay(display);
    return std::unexpected(HookOpenError{false, std::string("XISelectEvents failed: ") + text});
  }
  return std::make_unique<X11KeyboardHook>(display, opcode);
}

}  // namespace kestrelon
