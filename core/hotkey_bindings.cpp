/*
 * Turns JSON text into Bindings and key combination text into modifier bits and a key number.
 * load_bindings reads the file, checks its encoding and passes the text to read_bindings, which
 * walks the JSON token by token and calls read_binding for each array element. Members that depend
 * on the action wait in Deferred until the object has been read, since the action may come last.
 * parse_key_combination is a separate step: the keys string is stored as written, so a binding can
 * load and still name an unknown key.
 */
#include "core/hotkey_bindings.hpp"

#include <array>
#include <utility>

#include "core/file_read.hpp"
#include "core/json_input.hpp"
#include "core/json_record.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

// Has the form that read_bindings takes. The 300 seconds written out for toggle_mute equal the
// value read_binding fills in when the member is absent.
const std::string_view kDefaultBindingsText = R"({
  "bindings": [
    { "keys": "Ctrl+Shift+F1", "action": "trigger", "event": "kill" },
    { "keys": "Ctrl+Shift+F2", "action": "trigger", "event": "killed" },
    { "keys": "Ctrl+Shift+F3", "action": "trigger", "event": "spotted" },
    { "keys": "Ctrl+Shift+F4", "action": "trigger", "event": "fail" },
    { "keys": "Ctrl+Shift+F5", "action": "trigger", "event": "victory" },
    { "keys": "Ctrl+Shift+F9", "action": "toggle_mute", "seconds": 300 },
    { "keys": "Ctrl+Shift+F12", "action": "say_now", "context": "The player pressed the button that demands commentary right now." }
  ]
}
)";

namespace {

using json::Tok;

// The position of a name is its case number in the switch of read_binding, so a change of order
// here must be made there too.
constexpr std::array<std::string_view, 4> kActionNames{"trigger", "custom", "say_now",
                                                       "toggle_mute"};

// A member of a binding that only some actions use: it is looked at once the action is
// known, so the first occurrence's value (or the error it gives) and a second
// occurrence are kept until then.
template <class T>
struct Deferred {
  // Empty means the member was not seen; otherwise it holds either the parsed value or the error
  // from reading it.
  std::optional<json::Result<T>> value;
  std::optional<json::Error> duplicate;
};

// After a type error on an array or object only its opening token has been taken. This reads the
// rest, so that the next call to next_key starts at the following member. Other tokens are already
// complete.
json::Result<void> pass_container(json::TextIn& in, const json::Token& t) {
  if (t.tok != Tok::Array && t.tok != Tok::Object) return {};
  json::Value ignored;
  return json::Codec<json::Value>::read(in, t, ignored);
}

// Returns an error only when the reader itself can't go on. A value of the wrong type is stored in
// out and counts as success here, because the action may turn out not to use the member.
template <class T>
json::Result<void> read_deferred(json::TextIn& in, std::string_view key, Deferred<T>& out) {
  if (out.value) {
    // Only the first repeat is recorded, and its error is built now, while the reader stands at
    // the repeated member.
    if (!out.duplicate) out.duplicate = in.error("duplicate field `" + std::string(key) + "`");
    return in.skip();
  }
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  T v{};
  auto r = json::Codec<T>::read(in, *t, v);
  if (r) {
    out.value = std::move(v);
    return {};
  }
  out.value = std::unexpected(r.error());
  return pass_container(in, *t);
}

// Settles a deferred member once the action is known to need it. A bad first value is reported
// ahead of a repeat: with "event": 5 followed by "event": "kill", a trigger fails on the type of
// 5. A fallback applies only to an absent member, not to a malformed one.
template <class T>
json::Result<T> take_deferred(json::TextIn& in, std::string_view key, Deferred<T>& d,
                              std::optional<T> fallback) {
  if (!d.value) {
    if (fallback) return *fallback;
    return std::unexpected(in.error("missing field `" + std::string(key) + "`"));
  }
  if (!*d.value) return std::unexpected(d.value->error());
  if (d.duplicate) return std::unexpected(*d.duplicate);
  return std::move(**d.value);
}

// Reads one element of the array, with its members in any order. Members the action doesn't use
// are dropped along with their stored errors, so "seconds": "x" does no harm to a trigger.
json::Result<Binding> read_binding(json::TextIn& in) {
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  if (t->tok != Tok::Object) {
    auto e = json::type_error(in, *t, "struct Binding");
    return std::unexpected(e);
  }
  std::optional<std::string> keys;
  std::optional<std::size_t> action;
  Deferred<std::string> event, context;
  Deferred<std::uint64_t> seconds;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string_view k = **key;
    if (k == "keys" || k == "action") {
      const bool is_keys = k == "keys";
      // These two are needed by every action, so a repeat or a wrong type fails at once instead of
      // being deferred.
      if (is_keys ? keys.has_value() : action.has_value()) {
        return std::unexpected(in.error("duplicate field `" + std::string(k) + "`"));
      }
      auto v = in.next();
      if (!v) return std::unexpected(v.error());
      if (v->tok != Tok::String) return std::unexpected(json::type_error(in, *v, "a string"));
      if (is_keys) {
        keys = std::string(v->s);
        continue;
      }
      std::size_t i = 0;
      // Matches the exact spelling, case included; stopping at size() means no name matched.
      while (i < kActionNames.size() && kActionNames[i] != v->s)
        ++i;
      if (i == kActionNames.size()) {
        return std::unexpected(in.error("unknown variant `" + std::string(v->s) + "`, expected " +
                                        json::expected_names(kActionNames)));
      }
      action = i;
    } else if (k == "event") {
      if (auto r = read_deferred(in, k, event); !r) return std::unexpected(r.error());
    } else if (k == "context") {
      if (auto r = read_deferred(in, k, context); !r) return std::unexpected(r.error());
    } else if (k == "seconds") {
      if (auto r = read_deferred(in, k, seconds); !r) return std::unexpected(r.error());
    } else if (auto r = in.skip(); !r) {
      // Unknown members are skipped, so this is reached only when the skipped value can't be read.
      return std::unexpected(r.error());
    }
  }
  // Checked before the members of the action, so an empty object reports `keys` first.
  if (!keys) return std::unexpected(in.error("missing field `keys`"));
  if (!action) return std::unexpected(in.error("missing field `action`"));
  Binding b{std::move(*keys), {}};
  // The numbers are positions in kActionNames.
  switch (*action) {
    case 0: {
      auto e = take_deferred<std::string>(in, "event", event, std::nullopt);
      if (!e) return std::unexpected(e.error());
      b.action = BindingTrigger{std::move(*e)};
      break;
    }
    case 1:
    case 2: {
      auto c = take_deferred<std::string>(in, "context", context, std::nullopt);
      if (!c) return std::unexpected(c.error());
      // Both actions require a context and differ only in the type that carries it.
      if (*action == 1) {
        b.action = BindingCustom{std::move(*c)};
      } else {
        b.action = BindingSayNow{std::move(*c)};
      }
      break;
    }
    default: {
      auto s = take_deferred<std::uint64_t>(in, "seconds", seconds, std::uint64_t{300});
      if (!s) return std::unexpected(s.error());
      b.action = BindingToggleMute{*s};
    }
  }
  return b;
}

// ------------------------------------------------------------------ key names

// Recognised names without a virtual-key code get numbers from here on.
constexpr std::uint16_t kNoCode = 0x100;

struct KeyName {
  std::string_view name;  // upper case
  std::uint16_t key;
};

// Looked up by key_number with upper-case text. Spellings of the same key share one number, so
// they give equal combinations. "+" has no entry because parse_key_combination splits on it.
constexpr KeyName kNamedKeys[] = {
    {"`", 0xC0},
    {"BACKQUOTE", 0xC0},
    {"\\", 0xDC},
    {"BACKSLASH", 0xDC},
    {"[", 0xDB},
    {"BRACKETLEFT", 0xDB},
    {"]", 0xDD},
    {"BRACKETRIGHT", 0xDD},
    {",", 0xBC},
    {"COMMA", 0xBC},
    {"=", 0xBB},
    {"EQUAL", 0xBB},
    {"-", 0xBD},
    {"MINUS", 0xBD},
    {".", 0xBE},
    {"PERIOD", 0xBE},
    {"'", 0xDE},
    {"QUOTE", 0xDE},
    {";", 0xBA},
    {"SEMICOLON", 0xBA},
    {"/", 0xBF},
    {"SLASH", 0xBF},
    {"BACKSPACE", 0x08},
    {"CAPSLOCK", 0x14},
    {"ENTER", 0x0D},
    {"SPACE", 0x20},
    {"TAB", 0x09},
    {"DELETE", 0x2E},
    {"END", 0x23},
    {"HOME", 0x24},
    {"INSERT", 0x2D},
    {"PAGEDOWN", 0x22},
    {"PAGEUP", 0x21},
    {"ARROWDOWN", 0x28},
    {"DOWN", 0x28},
    {"ARROWLEFT", 0x25},
    {"LEFT", 0x25},
    {"ARROWRIGHT", 0x27},
    {"RIGHT", 0x27},
    {"ARROWUP", 0x26},
    {"UP", 0x26},
    {"NUMLOCK", 0x90},
    {"NUMPADADD", 0x6B},
    {"NUMADD", 0x6B},
    {"NUMPADPLUS", 0x6B},
    {"NUMPLUS", 0x6B},
    {"NUMPADDECIMAL", 0x6E},
    {"NUMDECIMAL", 0x6E},
    {"NUMPADDIVIDE", 0x6F},
    {"NUMDIVIDE", 0x6F},
    {"NUMPADMULTIPLY", 0x6A},
    {"NUMMULTIPLY", 0x6A},
    {"NUMPADSUBTRACT", 0x6D},
    {"NUMSUBTRACT", 0x6D},
    {"ESCAPE", 0x1B},
    {"ESC", 0x1B},
    {"PRINTSCREEN", 0x2C},
    {"SCROLLLOCK", 0x91},
    {"PAUSE", 0x13},
    {"PAUSEBREAK", 0x13},
    // Recognised, but the hook cannot watch them.
    {"NUMPADENTER", kNoCode + 0},
    {"NUMENTER", kNoCode + 0},
    {"NUMPADEQUAL", kNoCode + 1},
    {"NUMEQUAL", kNoCode + 1},
    {"MEDIAPLAYPAUSE", kNoCode + 2},
    {"MEDIAPLAY", kNoCode + 3},
    {"MEDIAPAUSE", kNoCode + 4},
    {"MEDIASTOP", kNoCode + 5},
    {"MEDIATRACKNEXT", kNoCode + 6},
    {"MEDIATRACKPREVIOUS", kNoCode + 7},
    {"AUDIOVOLUMEUP", kNoCode + 8},
    {"VOLUMEUP", kNoCode + 8},
    {"AUDIOVOLUMEDOWN", kNoCode + 9},
    {"VOLUMEDOWN", kNoCode + 9},
    {"AUDIOVOLUMEMUTE", kNoCode + 10},
    {"VOLUMEMUTE", kNoCode + 10},
};

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr shortens the range when s is the shorter one, so the comparison is then just false.
  return s.substr(0, prefix.size()) == prefix;
}

// A number 1..max written as plain decimal digits without a leading zero.
std::optional<unsigned> small_number(std::string_view s, unsigned max) {
  // The two-digit limit also keeps n at 99 or below, so the sum can't overflow. "05" and "100" are
  // refused here, "25" with a max of 24 only at the end.
  if (s.empty() || s.size() > 2 || s[0] == '0') return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return c >= 'A' && c <= 'Z';
}

// `name` is upper case.
std::optional<std::uint16_t> key_number(std::string_view name) {
  // A letter or digit is its own character code: "K" gives 0x4B. This also settles a lone "F"
  // before the function-key test below.
  if (name.size() == 1 && (is_letter(name[0]) || is_digit(name[0]))) {
    return static_cast<std::uint16_t>(name[0]);
  }
  if (name.size() == 4 && starts_with(name, "KEY") && is_letter(name[3])) {
    return static_cast<std::uint16_t>(name[3]);
  }
  if (name.size() == 6 && starts_with(name, "DIGIT") && is_digit(name[5])) {
    return static_cast<std::uint16_t>(name[5]);
  }
  if (starts_with(name, "F")) {
    // F1 gives 0x70 and F24 gives 0x87. Other words that start with F fail in small_number and go
    // on to the table.
    if (auto n = small_number(name.substr(1), 24)) return static_cast<std::uint16_t>(0x6F + *n);
  }
  for (std::string_view prefix : {std::string_view("NUMPAD"), std::string_view("NUM")}) {
    // The exact length keeps longer names such as "NUMPADADD" for the table. "NUMPAD7" and "NUM7"
    // both give 0x67.
    if (name.size() == prefix.size() + 1 && starts_with(name, prefix) &&
        is_digit(name[prefix.size()])) {
      return static_cast<std::uint16_t>(0x60 + (name[prefix.size()] - '0'));
    }
  }
  for (const KeyName& k : kNamedKeys) {
    if (k.name == name) return k.key;
  }
  return std::nullopt;
}

// Upper-cases as Unicode does for what can become a name here: ASCII letters, and the
// few other characters whose upper case is ASCII (the long s, the dotless i and the
// Latin ligatures). Any other character is kept, and then matches no name.
std::string upper(std::string_view s) {
  // No sequence is the start of another, so the order of the entries doesn't matter.
  static constexpr std::pair<std::string_view, std::string_view> kSpecial[] = {
      {"\xC5\xBF", "S"},       {"\xC4\xB1", "I"},       {"\xC3\x9F", "SS"},
      {"\xEF\xAC\x80", "FF"},  {"\xEF\xAC\x81", "FI"},  {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"}, {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto& [from, to] : kSpecial) {
      if (s.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A character without an entry is copied byte by byte. In valid UTF-8 its later bytes can't
      // begin one of the sequences above, so moving on by one byte finds no false match.
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Takes upper-case words. The "or" spellings such as CMDORCTRL give Control, while CMD alone gives
// Super.
std::optional<std::uint8_t> modifier_bit(std::string_view word) {
  if (word == "ALT" || word == "OPTION") return kModAlt;
  if (word == "CTRL" || word == "CONTROL" || word == "CMDORCTRL" || word == "CMDORCONTROL" ||
      word == "COMMANDORCTRL" || word == "COMMANDORCONTROL") {
    return kModControl;
  }
  if (word == "SHIFT") return kModShift;
  if (word == "SUPER" || word == "CMD" || word == "COMMAND") return kModSuper;
  return std::nullopt;
}

std::string unrecognised(std::string_view piece) {
  return "Couldn't recognize \"" + std::string(piece) + "\" as a valid key for hotkey";
}

std::string invalid_format(std::string_view text) {
  return "Invalid hotkey format: \"" + std::string(text) +
         "\", an hotkey should have the modifiers first and only one main key, for example: "
         "\"Shift + Alt + K\"";
}

}  // namespace

// Reads the whole document; one bad binding fails all of it, and no partial list is returned.
json::Result<Bindings> read_bindings(std::string_view text) {
  json::TextIn in(text);
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  if (t->tok != Tok::Object) return std::unexpected(json::type_error(in, *t, "struct Bindings"));
  // Stays empty until the member is seen, which tells {} (an error) from {"bindings": []} (a valid
  // empty list) and also reveals a repeat.
  std::optional<Bindings> out;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key != "bindings") {
      if (auto r = in.skip(); !r) return std::unexpected(r.error());
      continue;
    }
    if (out) return std::unexpected(in.error("duplicate field `bindings`"));
    auto a = in.next();
    if (!a) return std::unexpected(a.error());
    if (a->tok != Tok::Array) return std::unexpected(json::type_error(in, *a, "a sequence"));
    out.emplace();
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto b = read_binding(in);
      if (!b) return std::unexpected(b.error());
      out->bindings.push_back(std::move(*b));
    }
  }
  if (!out) return std::unexpected(in.error("missing field `bindings`"));
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return std::move(*out);
}

// Read and encoding failures carry the path in their context; parse failures carry a fixed context
// and the parser's text.
std::expected<Bindings, BindingsLoadError> load_bindings(const std::string& path) {
  const std::string context = "reading " + path;
  auto read = read_whole_file(path);
  if (!read) return std::unexpected(BindingsLoadError{context, std::move(read.error())});
  const std::string& text = *read;
  if (!json::is_valid_utf8(text)) {
    return std::unexpected(BindingsLoadError{context, "stream did not contain valid UTF-8"});
  }
  auto bindings = read_bindings(text);
  if (!bindings)
    return std::unexpected(BindingsLoadError{"parsing bindings json", bindings.error().text()});
  return std::move(*bindings);
}

// Gives nothing for 0 and for the numbers from kNoCode up. "MEDIASTOP" therefore parses, as 0x105,
// but has no virtual key.
std::optional<std::uint32_t> KeyCombination::virtual_key() const {
  if (key == 0 || key >= kNoCode) return std::nullopt;
  return key;
}

// Takes modifiers first and one main key last. "Ctrl+Shift+F1" sets two modifier bits, then the
// key 0x70. Errors quote the text as it was written, not its upper-case form.
std::expected<KeyCombination, std::string> parse_key_combination(std::string_view text) {
  // Without a plus the whole text must be a key name and is not trimmed: " K" is refused, though
  // "Ctrl + K" is accepted. A lone "Shift" is reported as unrecognised, not as a wrong format.
  if (text.find('+') == std::string_view::npos) {
    auto key = key_number(upper(text));
    if (!key) return std::unexpected(unrecognised(text));
    return KeyCombination{0, *key};
  }
  KeyCombination out;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view raw =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string_view piece = utf8::trim(raw);
    // Catches a leading, doubled or trailing plus. It is tested before have_key, so "K+" reports
    // an empty token.
    if (piece.empty())
      return std::unexpected("Found empty token while parsing hotkey: " + std::string(text));
    // Anything after the main key is refused, which covers both "A+B" and "K+Ctrl".
    if (have_key) return std::unexpected(invalid_format(text));
    const std::string word = upper(piece);
    // Modifiers are tried before keys. Naming one twice sets the same bit again and is accepted.
    if (auto bit = modifier_bit(word)) {
      out.modifiers |= *bit;
    } else if (auto key = key_number(word)) {
      out.key = *key;
      have_key = true;
    } else {
      return std::unexpected(unrecognised(piece));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached with modifiers alone, as in "Ctrl+Shift".
  if (!have_key) return std::unexpected(invalid_format(text));
  return out;
}

}  // namespace kestrelon
