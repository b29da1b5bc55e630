/*
 * Pins down the reader of the bindings file, the loader around it and the key-combination grammar
 * by exact values and exact message texts. The format tests feed literals to read_bindings,
 * through two helpers when a failure is expected; the load test goes through real files in a
 * temporary directory. The combination tests run tables of spellings through parse_key_combination
 * and compare modifiers, key, id and virtual key. The message texts are part of what is tested, so
 * a change of wording in the reader or the grammar has to be made here too.
 */
#include "core/hotkey_bindings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

// Gives the failure with its position, or a marker in place of an error when the text was read.
// The marker lets a test compare strings without first checking which of the two happened.
std::string error_of(std::string_view text) {
  auto r = read_bindings(text);
  if (r) return "(accepted)";
  return r.error().text();
}

// The message without the position, which must be there.
std::string message_of(std::string_view text) {
  auto r = read_bindings(text);
  if (r) return "(accepted)";
  // A missing position is recorded as a failure but does not stop the helper, so the caller still
  // compares the message.
  EXPECT_TRUE(r.error().has_position) << r.error().message;
  return r.error().message;
}

TEST(HotkeyBindings, DefaultFileReadsAsSevenBindings) {
  // The length guards the whole default text, since the checks below look closely at just three of
  // the seven entries.
  EXPECT_EQ(kDefaultBindingsText.size(), 594u);
  auto b = read_bindings(kDefaultBindingsText);
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->bindings.size(), 7u);
  EXPECT_EQ(b->bindings[0], (Binding{"Ctrl+Shift+F1", BindingTrigger{"kill"}}));
  EXPECT_EQ(b->bindings[5], (Binding{"Ctrl+Shift+F9", BindingToggleMute{300}}));
  EXPECT_EQ(b->bindings[6].action,
            BindingAction(
                BindingSayNow{"The player pressed the button that demands commentary right now."}));
}

// Members that belong to another action, or to none, are passed over whatever their type and
// however often they occur. Binding B shows it with two `event` members of the wrong type beside
// toggle_mute, binding C with a repeated `label` and a negative `seconds` beside custom. An absent
// `seconds` gives 300, while a written 0 stays 0.
TEST(HotkeyBindings, ActionsTakeOnlyTheirOwnMembers) {
  auto b = read_bindings(R"({"other": [1, {"x": 2}], "bindings": [
    {"keys": "A", "action": "toggle_mute"},
    {"keys": "B", "action": "toggle_mute", "seconds": 0, "event": 5, "event": null},
    {"action": "custom", "context": "", "label": "x", "label": 3, "keys": "C", "seconds": -1},
    {"keys": "D", "action": "trigger", "event": "", "context": [1]},
    {"keys": "E", "seconds": 18446744073709551615, "action": "toggle_mute"}
  ]})");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->bindings.size(), 5u);
  EXPECT_EQ(b->bindings[0].action, BindingAction(BindingToggleMute{300}));
  EXPECT_EQ(b->bindings[1].action, BindingAction(BindingToggleMute{0}));
  EXPECT_EQ(b->bindings[2], (Binding{"C", BindingCustom{""}}));
  EXPECT_EQ(b->bindings[3].action, BindingAction(BindingTrigger{""}));
  // `seconds` stands before `action` in this entry, so its value has to survive until the action
  // is known. The number is 2^64 - 1, the largest a u64 holds, and must arrive without rounding.
  EXPECT_EQ(b->bindings[4].action, BindingAction(BindingToggleMute{18446744073709551615ull}));
  EXPECT_EQ(read_bindings(R"({"bindings": []})")->bindings.size(), 0u);
}

// Each row holds one defect and the full message it must give. The same member can be an error or
// be ignored depending on the action: a second `event` is a duplicate for trigger, though the test
// above accepts it for toggle_mute. The numeric rows show that 3e2 counts as floating point and is
// refused, although its value is whole.
TEST(HotkeyBindings, FormatErrorsNameTheFieldAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({})", "missing field `bindings`"},
      {R"({"bindings": [{"action": "trigger", "event": "x"}]})", "missing field `keys`"},
      {R"({"bindings": [{"keys": "A"}]})", "missing field `action`"},
      {R"({"bindings": [{"keys": "A", "action": "trigger"}]})", "missing field `event`"},
      {R"({"bindings": [{"keys": "A", "action": "say_now", "event": "x"}]})",
       "missing field `context`"},
      {R"({"bindings": [], "bindings": []})", "duplicate field `bindings`"},
      {R"({"bindings": [{"keys": "A", "keys": "B", "action": "toggle_mute"}]})",
       "duplicate field `keys`"},
      {R"({"bindings": [{"keys": "A", "event": "x", "action": "trigger", "event": "y"}]})",
       "duplicate field `event`"},
      {R"({"bindings": [{"keys": "A", "action": "Trigger"}]})",
       "unknown variant `Trigger`, expected one of `trigger`, `custom`, `say_now`, `toggle_mute`"},
      {R"({"bindings": [{"keys": "A", "action": "toggle_mute", "seconds": -5}]})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"bindings": [{"keys": "A", "action": "toggle_mute", "seconds": 1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"bindings": [{"keys": "A", "action": "toggle_mute", "seconds": 3e2}]})",
       "invalid type: floating point `300.0`, expected u64"},
      {R"({"bindings": [{"keys": "A", "action": "trigger", "event": null}]})",
       "invalid type: null, expected a string"},
      {R"({"bindings": [{"keys": 7, "action": "trigger", "event": "x"}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"bindings": ["Ctrl+A"]})", "invalid type: string \"Ctrl+A\", expected struct Binding"},
      {R"({"bindings": {}})", "invalid type: map, expected a sequence"},
      {R"([])", "invalid type: sequence, expected struct Bindings"},
  };
  // The failing text is printed with the mismatch, because the rows share this one check.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(c.text), c.message) << c.text;
  }
  // Text after the document and broken JSON are the reader's own errors.
  EXPECT_NE(error_of(R"({"bindings": []} x)"), "(accepted)");
  // These two rows just require a refusal and leave the wording open: a comma with no element
  // before it, and a text that ends inside an object.
  EXPECT_NE(error_of(R"({"bindings": [,]})"), "(accepted)");
  EXPECT_NE(error_of(R"({"bindings": [{"keys": "A", "action": "toggle_mute",)"), "(accepted)");
  // The first 30 characters end right after "at line", so this checks that the position follows
  // the message without fixing its numbers.
  EXPECT_EQ(error_of("{\n  \"bindings\": [\n    {\"keys\": \"A\"}\n  ]\n}").substr(0, 30),
            "missing field `action` at line");
}

// Separates the stages of loading: opening the file, checking that it is a regular one, checking
// its encoding and parsing it. The context says which step failed and the cause says why.
TEST(HotkeyBindings, LoadNamesWhatFailed) {
  testing::TempDir dir;
  auto missing = load_bindings((dir / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().context, "reading " + (dir / "nope.json").string());
  EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2)");

  // A FIFO would hang the daemon's start; a link to a device would never end.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // The link itself leads to a device, so the refusal below shows that the kind of the link's
  // target is what counts.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  for (const char* odd : {"fifo.json", "zero.json"}) {
    auto refused = load_bindings((dir / odd).string());
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error().cause, "not a regular file") << odd;
  }

  // 0xE9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote after
  // it cannot continue one. The bad byte sits in a member the format does not know, and the load
  // must fail all the same.
  testing::write_file(dir / "latin1.json", "{\"bindings\": [], \"x\": \"\xE9\"}");
  auto latin1 = load_bindings((dir / "latin1.json").string());
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().cause, "stream did not contain valid UTF-8");

  // This binding lacks both `keys` and `event`; the check below expects `keys` to be the one
  // reported.
  testing::write_file(dir / "bad.json", R"({"bindings": [{"action": "trigger"}]})");
  auto bad = load_bindings((dir / "bad.json").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context, "parsing bindings json");
  // Finding the text at offset 0 makes this a prefix test, which leaves the column number free.
  EXPECT_EQ(bad.error().cause.rfind("missing field `keys` at line 1 column ", 0), 0u)
      << bad.error().cause;

  testing::write_file(dir / "good.json", kDefaultBindingsText);
  EXPECT_TRUE(load_bindings((dir / "good.json").string()));
}

// Covers case, spaces around the pieces, order, repeated modifiers and alternative names.
// CmdOrCtrl gives the control bit while Cmd alone gives the super bit. The fourth row starts with
// an em space, so trimming has to know more than ASCII blanks.
TEST(KeyCombinations, SpellingsOfOneCombinationShareAnId) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    std::uint16_t key;
  } cases[] = {
      {"Ctrl+Shift+F1", kModControl | kModShift, 0x70},
      {"shift + ctrl + f1", kModControl | kModShift, 0x70},
      {"Ctrl + F1", kModControl, 0x70},
      {"\xE2\x80\x83"
       "Ctrl\t+F24",
       kModControl, 0x87},
      {"Ctrl+Ctrl+KeyA", kModControl, 0x41},
      {"Cmd+K", kModSuper, 0x4B},
      {"CmdOrCtrl+K", kModControl, 0x4B},
      {"CommandOrControl+Option+z", kModControl | kModAlt, 0x5A},
      {"Super+Alt+Shift+Control+Digit0", 15, 0x30},
      {"9", 0, 0x39},
      {"Numpad7", 0, 0x67},
      {"Alt+num0", kModAlt, 0x60},
      {"Shift+`", kModShift, 0xC0},
      {"Ctrl+\\", kModControl, 0xDC},
      {"Ctrl+,", kModControl, 0xBC},
      {"Alt+PageDown", kModAlt, 0x22},
      {"Esc", 0, 0x1B},
      {"PauseBreak", 0, 0x13},
      {"NumPlus", 0, 0x6B},
      {"\xC5\xBFhift+F2", kModShift, 0x71},  // the long s upper-cases to S
  };
  for (const Case& c : cases) {
    auto k = parse_key_combination(c.text);
    ASSERT_TRUE(k) << c.text << ": " << k.error();
    EXPECT_EQ(k->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(k->key, c.key) << c.text;
    // The expected id is built by hand from the table: Ctrl+Shift+F1 has modifiers 3 and key 0x70,
    // which makes 0x30070.
    EXPECT_EQ(k->id(), static_cast<BindingId>(c.modifiers) << 16 | c.key) << c.text;
    EXPECT_EQ(k->virtual_key(), std::optional<std::uint32_t>(c.key)) << c.text;
  }
  // The same key under different modifiers must not collide, or one binding would stand in for the
  // other.
  EXPECT_NE(parse_key_combination("Ctrl+A")->id(), parse_key_combination("Shift+A")->id());
}

// An unknown name quotes the piece, while a wrong order or a missing key quotes the whole text. A
// text without a plus is taken as a key name just as it stands, so " F1" fails with its space and
// a lone "Ctrl" is an unknown key. With a plus the pieces are trimmed, so " Hyper " is quoted as
// "Hyper".
TEST(KeyCombinations, ErrorsQuoteThePieceOrTheText) {
  // The reason alone: there is nowhere to send a report to.
  const std::string unknown_tail = "\" as a valid key for hotkey";
  // Builds the message for a wrong order around the complete input, so the rows need to give just
  // the text.
  auto invalid = [](std::string t) {
    return "Invalid hotkey format: \"" + t +
           "\", an hotkey should have the modifiers first and only one main key, for example: "
           "\"Shift + Alt + K\"";
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Ctrl", "Couldn't recognize \"Ctrl" + unknown_tail},
      {" F1", "Couldn't recognize \" F1" + unknown_tail},
      {"Ctrl+ Hyper ", "Couldn't recognize \"Hyper" + unknown_tail},
      {"Ctrl+Shift+ctrl", invalid("Ctrl+Shift+ctrl")},
      {"Ctrl+Shift", invalid("Ctrl+Shift")},
      {"F1+Ctrl", invalid("F1+Ctrl")},
      {"Ctrl+A+B", invalid("Ctrl+A+B")},
      {"Ctrl++F1", "Found empty token while parsing hotkey: Ctrl++F1"},
      {"Ctrl+", "Found empty token while parsing hotkey: Ctrl+"},
      {"+F1", "Found empty token while parsing hotkey: +F1"},
      {"Ctrl+ +F1", "Found empty token while parsing hotkey: Ctrl+ +F1"},
      {"Ctrl+F25", "Couldn't recognize \"F25" + unknown_tail},
      {"Ctrl+F01", "Couldn't recognize \"F01" + unknown_tail},
      {"Ctrl+Numpad10", "Couldn't recognize \"Numpad10" + unknown_tail},
      {"Ctrl+LShift", "Couldn't recognize \"LShift" + unknown_tail},
      {" ", "Couldn't recognize \" " + unknown_tail},
      {"", "Couldn't recognize \"" + unknown_tail},
  };
  for (const Case& c : cases) {
    auto k = parse_key_combination(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error(), c.error) << c.text;
  }
  // The modifier words are no key ("Ctrl+Ctrl" has no key at all).
  ASSERT_FALSE(parse_key_combination("Ctrl+Ctrl"));
  EXPECT_EQ(parse_key_combination("Ctrl+Ctrl").error(), invalid("Ctrl+Ctrl"));
}

// These names must parse, so that their bindings do not fail as misspelt, yet they give no
// virtual-key code.
TEST(KeyCombinations, MediaAndVolumeKeysParseButCannotBeWatched) {
  for (const char* text : {"Ctrl+VolumeUp", "AudioVolumeMute", "MediaPlayPause", "NumEnter",
                           "Shift+NumpadEqual", "MediaTrackPrevious"}) {
    auto k = parse_key_combination(text);
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(k->virtual_key(), std::nullopt) << text;
  }
  // Two names of one key share an id, and different keys stay apart even though neither has a code
  // to watch.
  EXPECT_EQ(parse_key_combination("VolumeUp")->id(), parse_key_combination("AudioVolumeUp")->id());
  EXPECT_NE(parse_key_combination("VolumeUp")->id(), parse_key_combination("VolumeDown")->id());
}

}  // namespace
}  // namespace kestrelon
