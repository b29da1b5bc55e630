// The hotkey bindings file (`hotkeys.json`) and the key-combination grammar.
//
// The file is one JSON object with a `bindings` array; each binding names a key
// combination ("Ctrl+Shift+F1") and, in the same object, an action tagged by `action`.
// The hotkey daemon reads it at start-up; the desktop shell writes it (the default text
// below) and hands it to the daemon. A file that does not match the format is refused
// whole; a combination that does not parse only drops its binding, which the reader of
// the file decides (parse_key_combination is separate from read_bindings for that).
//
// Plain value types and pure functions (load_bindings reads a file); safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kestrelon {

struct BindingTrigger {
  std::string event;
  bool operator==(const BindingTrigger&) const = default;
};
struct BindingCustom {
  std::string context;
  bool operator==(const BindingCustom&) const = default;
};
struct BindingSayNow {
  std::string context;
  bool operator==(const BindingSayNow&) const = default;
};
struct BindingToggleMute {
  std::uint64_t seconds = 300;
  bool operator==(const BindingToggleMute&) const = default;
};
using BindingAction = std::variant<BindingTrigger, BindingCustom, BindingSayNow, BindingToggleMute>;

struct Binding {
  std::string keys;  // the combination as written in the file
  BindingAction action;
  bool operator==(const Binding&) const = default;
};

struct Bindings {
  std::vector<Binding> bindings;
  bool operator==(const Bindings&) const = default;
};

// The text the desktop shell writes when `hotkeys.json` is missing: seven bindings.
extern const std::string_view kDefaultBindingsText;

// Reads the file's content. The errors carry the JSON reader's messages ("missing field
// `keys`", "duplicate field `event`", "unknown variant ...", "invalid type: ...") and
// the position.
json::Result<Bindings> read_bindings(std::string_view text);

// A failure to load the file: what was being done ("reading {path}", "parsing bindings
// json") and why (the operating system's message, "stream did not contain valid UTF-8",
// or the reader's error text with its position).
struct BindingsLoadError {
  std::string context;
  std::string cause;
};
std::expected<Bindings, BindingsLoadError> load_bindings(const std::string& path);

// Modifier mask bits.
inline constexpr std::uint8_t kModShift = 1;
inline constexpr std::uint8_t kModControl = 2;
inline constexpr std::uint8_t kModAlt = 4;
inline constexpr std::uint8_t kModSuper = 8;

// Equal for the same modifiers and key however they were spelled: the modifier mask in
// the upper 16 bits, the key number in the lower 16.
using BindingId = std::uint32_t;

struct KeyCombination {
  std::uint8_t modifiers = 0;
  // The key's virtual-key code (0x08 to 0xDE) for the keys that can be watched; 0x100 and
  // up for the names that are recognised but have no code (media and volume keys).
  std::uint16_t key = 0;

  BindingId id() const { return static_cast<BindingId>(modifiers) << 16 | key; }
  // The virtual-key code the keyboard hook reports for the key; nothing for the keys
  // that cannot be watched.
  std::optional<std::uint32_t> virtual_key() const;
  bool operator==(const KeyCombination&) const = default;
};

// Parses "Ctrl+Shift+F1", "shift + ctrl + f1", "CmdOrCtrl+K"; the error is the message
// for the user (unrecognised key, empty piece, wrong order).
std::expected<KeyCombination, std::string> parse_key_combination(std::string_view text);

}  // namespace kestrelon
