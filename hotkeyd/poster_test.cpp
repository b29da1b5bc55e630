/*
 * Drives the way from a bindings file to a posted request with the network and the keyboard
 * replaced by plain data. A Fixture reads JSON text into key tables and hands them to a
 * PressHandler whose post function and status sink only record, so a test sends presses and then
 * compares requests and lines. Press times are passed in as offsets, which lets the repeat guard
 * be checked without sleeping. One test puts the handler behind a real ActionPoster thread, and
 * the remaining ones feed bindings and hand-made RawKey values to the key tables and to HookState.
 */
#include "hotkeyd/poster.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "hotkeyd/hook_state.hpp"
#include "hotkeyd/keyboard_hook.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string url;
  HttpHeaders headers;
  std::string body;
};

// A handler over the given bindings file whose requests and lines are recorded.
struct Fixture {
  std::vector<Sent> sent;
  std::vector<std::string> lines;
  std::vector<std::expected<HttpReply, std::string>> replies;  // in turn; then 200
  KeyTables tables;
  std::optional<PressHandler> handler;
  // Origin of a test's press times; press() adds its offset to it, so the intervals are exact
  // however slowly the test runs.
  Clock::time_point t0 = Clock::now();

  explicit Fixture(std::string_view file, std::optional<std::string> token = "tok",
                   std::string base = "http://127.0.0.1:3847") {
    auto b = read_bindings(file);
    EXPECT_TRUE(b) << b.error().text();
    // The sink and the post function capture this, so a Fixture has to stay where it was
    // constructed: a copy's handler would still record into the first object. Errors found while
    // building the tables go to the same lines vector, ahead of the press lines, so a test that
    // compares lines also shows that its bindings were accepted.
    auto sink = [this](const StatusLine& l) { lines.push_back(format_status_line(l)); };
    tables = build_key_tables(*b, sink);
    drop_unsupported(tables, sink);
    // The handler is optional because it can only be built once the tables exist; it gets the
    // bindings left after drop_unsupported.
    handler.emplace(
        PosterConfig{std::move(base), std::move(token), tables.bindings},
        [this](const std::string& url, const HttpHeaders& h,
               const std::string& body) -> std::expected<HttpReply, std::string> {
          sent.push_back({url, h, body});
          // The request is already recorded, so sent.size() - 1 is its own index: with six replies
          // the sixth request gets replies[5] and a seventh would get the plain 200. With no
          // replies set, even the first request falls through, since 1 <= 0 is false.
          if (sent.size() <= replies.size()) return replies[sent.size() - 1];
          return HttpReply{200, std::nullopt};
        },
        sink);
  }
  // Looks the binding up by the id of the parsed combination, so the spelling here may differ from
  // the file's. The text must parse, as the result is dereferenced unchecked.
  void press(std::string_view keys, std::chrono::milliseconds at) {
    handler->handle(Press{parse_key_combination(keys)->id(), t0 + at});
  }
};

TEST(ActionPosting, BodiesHeadersAndPressLines) {
  Fixture f(R"({"bindings": [
    {"keys": "Ctrl+Shift+F1", "action": "trigger", "event": "kill"},
    {"keys": "Alt+C", "action": "custom", "context": "a \"quoted\" thing"},
    {"keys": "Alt+S", "action": "say_now", "context": "now"},
    {"keys": "Alt+M", "action": "toggle_mute"},
    {"keys": "Alt+N", "action": "toggle_mute", "seconds": 0}]})");
  // Typed in lower case on purpose: the press line must still show the file's spelling,
  // Ctrl+Shift+F1.
  f.press("ctrl+shift+f1", 0ms);
  f.press("Alt+C", 1ms);
  f.press("Alt+S", 2ms);
  f.press("Alt+M", 3ms);
  f.press("Alt+N", 4ms);  // shares the flag: unmute
  // 296 ms after this binding's press at 4 ms, so the 250 ms guard lets it through. It is the
  // third toggle in a row, hence a mute again.
  f.press("Alt+N", 300ms);
  ASSERT_EQ(f.sent.size(), 6u);
  EXPECT_EQ(f.sent[0].url, "http://127.0.0.1:3847/trigger");
  // The whole text is compared, so the two-space indentation and the alphabetical order of the
  // keys are part of what is pinned.
  EXPECT_EQ(f.sent[0].body, "{\n  \"event\": \"kill\",\n  \"source\": \"hotkey\"\n}");
  EXPECT_EQ(f.sent[0].headers, (HttpHeaders{{"Content-Type", "application/json; charset=utf-8"},
                                            {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(f.sent[1].body,
            "{\n  \"context\": \"a \\\"quoted\\\" thing\",\n  \"event\": \"custom\",\n  "
            "\"source\": \"hotkey\"\n}");
  // say_now goes out as a custom event too; the urgent priority is what sets it apart from the
  // custom action.
  EXPECT_EQ(f.sent[2].body,
            "{\n  \"context\": \"now\",\n  \"event\": \"custom\",\n  \"priority\": \"urgent\",\n  "
            "\"source\": \"hotkey\"\n}");
  EXPECT_EQ(f.sent[3].url, "http://127.0.0.1:3847/mute");
  // Alt+M names no seconds in the file, so the default of 300 is sent.
  EXPECT_EQ(f.sent[3].body, "{\n  \"seconds\": 300\n}");
  EXPECT_EQ(f.sent[4].url, "http://127.0.0.1:3847/unmute");
  // An unmute has an empty object as its body, although the binding that caused it carries
  // seconds.
  EXPECT_EQ(f.sent[4].body, "{}");
  // A zero written in the file is sent as zero and not taken for a missing value, which would have
  // given 300.
  EXPECT_EQ(f.sent[5].body, "{\n  \"seconds\": 0\n}");
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "{\"type\":\"press\",\"keys\":\"Ctrl+Shift+F1\",\"action\":\"trigger\"}\n",
                         "{\"type\":\"press\",\"keys\":\"Alt+C\",\"action\":\"custom\"}\n",
                         "{\"type\":\"press\",\"keys\":\"Alt+S\",\"action\":\"say_now\"}\n",
                         "{\"type\":\"press\",\"keys\":\"Alt+M\",\"action\":\"mute\"}\n",
                         "{\"type\":\"press\",\"keys\":\"Alt+N\",\"action\":\"unmute\"}\n",
                         "{\"type\":\"press\",\"keys\":\"Alt+N\",\"action\":\"mute\"}\n"}));
}

TEST(ActionPosting, RepeatGuardCountsFromTheLastAcceptedPress) {
  Fixture f(R"({"bindings": [{"keys": "F1", "action": "trigger", "event": "a"},
                             {"keys": "F2", "action": "trigger", "event": "b"}]})");
  f.press("F1", 0ms);
  f.press("F2", 1ms);    // another binding: posted
  // If a dropped press did move the window, the press at 250 ms would come only 1 ms after it and
  // be dropped as well.
  f.press("F1", 249ms);  // dropped, and the window does not move
  f.press("F1", 250ms);  // posted
  f.press("F1", 400ms);  // dropped
  // The last accepted press was at 250 ms; an earlier time is taken as zero elapsed, which is
  // below 250 ms, so the press is dropped and the window still starts at 250.
  f.press("F1", 100ms);  // a time before the last press counts as no time at all
  f.press("F1", 500ms);  // posted
  // Posted are F1 at 0, F2 at 1, F1 at 250 and F1 at 500 ms, the last being exactly 250 ms after
  // the one before.
  ASSERT_EQ(f.sent.size(), 4u);
  EXPECT_NE(f.sent[1].body.find("\"b\""), std::string::npos);
  // An id without a binding is passed over.
  f.handler->handle(Press{parse_key_combination("F3")->id(), f.t0 + 2s});
  // Two seconds is far outside the guard's window, so the missing binding is what holds this press
  // back.
  EXPECT_EQ(f.sent.size(), 4u);
}

TEST(ActionPosting, FailuresBecomeErrorLinesAndTheToggleStillFlips) {
  // No token, so no Authorization header is expected below. The base ends in a slash and is joined
  // as given, which is why the expected URLs have a double slash.
  Fixture f(R"({"bindings": [{"keys": "F9", "action": "toggle_mute"}]})", std::nullopt,
            "http://127.0.0.1:9/");
  // One reply per press: a transport failure, a refusal with a usable message, a message that is
  // no string, an empty message, no body at all, and a success outside plain 200.
  f.replies = {std::unexpected(std::string("connecting: Connection refused")),
               HttpReply{401, R"({"status":"error","message":"missing or invalid token"})"},
               HttpReply{500, R"({"message": 5})"},
               HttpReply{400, R"({"message": ""})"},
               HttpReply{400, std::nullopt},
               HttpReply{204, std::nullopt}};
  // Presses 300 ms apart clear the repeat guard, so each one is posted and flips the toggle: even
  // turns mute, odd turns unmute, whatever the reply was.
  for (int i = 0; i < 6; ++i)
    f.press("F9", std::chrono::milliseconds(i * 300));
  ASSERT_EQ(f.sent.size(), 6u);
  EXPECT_EQ(f.sent[0].url, "http://127.0.0.1:9//mute");
  EXPECT_EQ(f.sent[1].url, "http://127.0.0.1:9//unmute");
  EXPECT_EQ(f.sent[2].url, "http://127.0.0.1:9//mute");
  EXPECT_EQ(f.sent[0].headers, (HttpHeaders{{"Content-Type", "application/json; charset=utf-8"}}));
  const std::vector<std::string> errors{
      "{\"type\":\"error\",\"message\":\"http://127.0.0.1:9//mute: connecting: Connection "
      "refused\"}\n",
      "{\"type\":\"error\",\"message\":\"http://127.0.0.1:9//unmute: missing or invalid "
      "token\"}\n",
      "{\"type\":\"error\",\"message\":\"http://127.0.0.1:9//mute: http status 500\"}\n",
      "{\"type\":\"error\",\"message\":\"http://127.0.0.1:9//unmute: \"}\n",
      "{\"type\":\"error\",\"message\":\"http://127.0.0.1:9//mute: http status 400\"}\n"};
  // Six press lines and five error lines; the 204 lies within 200-299 and adds none.
  ASSERT_EQ(f.lines.size(), 11u);  // a press line before each request, errors after
  for (std::size_t i = 0; i < errors.size(); ++i)
    EXPECT_EQ(f.lines[2 * i + 1], errors[i]);
  EXPECT_EQ(f.lines[10], "{\"type\":\"press\",\"keys\":\"F9\",\"action\":\"unmute\"}\n");
}

TEST(ActionPosting, RefusalTextNeedsAStringMessageInAnObject) {
  EXPECT_EQ(refusal_text({400, R"({"message":"custom triggers need a context"})"}),
            "custom triggers need a context");
  // Valid JSON that contains the word but is an array, so the status text is used; the next case
  // is not JSON at all.
  EXPECT_EQ(refusal_text({400, R"(["message"])"}), "http status 400");
  EXPECT_EQ(refusal_text({502, "<html>"}), "http status 502");
  EXPECT_EQ(refusal_text({404, ""}), "http status 404");
}

TEST(ActionPosting, PosterThreadKeepsPressOrder) {
  // The callbacks hold references to seen and m, so both are declared outside the block and
  // outlive the poster's thread.
  std::vector<BindingId> seen;
  std::mutex m;
  BindingTable table;
  // Each binding's keys text is its id as a number, which lets the sink turn a press line back
  // into an id. The ids all differ, so the repeat guard drops nothing although the presses are
  // queued at once.
  for (BindingId id = 1; id <= 50; ++id)
    table[id] = Binding{std::to_string(id), BindingTrigger{"e"}};
  {
    ActionPoster poster(PressHandler(
        PosterConfig{"http://x", std::nullopt, table},
        [&](const std::string&, const HttpHeaders&,
            const std::string&) -> std::expected<HttpReply, std::string> {
          return HttpReply{200, {}};
        },
        [&](const StatusLine& l) {
          if (auto* p = std::get_if<PressLine>(&l)) {
            std::lock_guard lock(m);
            seen.push_back(static_cast<BindingId>(std::stoul(p->keys)));
          }
        }));
    for (BindingId id = 1; id <= 50; ++id)
      poster.push(Press{id, Clock::now()});
  }  // the destructor handles what is queued
  // Read without the mutex: the poster's destructor has joined the thread, so nothing writes to
  // seen any more.
  ASSERT_EQ(seen.size(), 50u);
  for (BindingId id = 1; id <= 50; ++id)
    EXPECT_EQ(seen[id - 1], id);
}

TEST(KeyTablesFromBindings, BadAndUnsupportedCombinationsAreReportedInOrder) {
  std::vector<std::string> lines;
  auto sink = [&](const StatusLine& l) { lines.push_back(format_status_line(l)); };
  auto b = read_bindings(R"({"bindings": [
    {"keys": "Ctrl+VolumeUp", "action": "toggle_mute"},
    {"keys": "Ctrl+Shift+F1", "action": "trigger", "event": "first"},
    {"keys": "Ctrl++F1", "action": "trigger", "event": "x"},
    {"keys": "ctrl+audiovolumeup", "action": "toggle_mute"},
    {"keys": "shift + ctrl + f1", "action": "trigger", "event": "second"},
    {"keys": "F1+Ctrl", "action": "trigger", "event": "x"}]})");
  ASSERT_TRUE(b);
  KeyTables t = build_key_tables(*b, sink);
  // Only the two combinations that cannot be parsed are reported here, in file order; unsupported
  // keys come later, from drop_unsupported.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"type\":\"error\",\"message\":\"bad hotkey 'Ctrl++F1': Found empty token while "
            "parsing hotkey: Ctrl++F1\"}\n");
  // 72 is the length of the expected prefix; the rest of the message is left open.
  EXPECT_EQ(lines[1].substr(0, 72),
            "{\"type\":\"error\",\"message\":\"bad hotkey 'F1+Ctrl': Invalid hotkey format: ");
  // Four entries parse but make two bindings: VolumeUp and audiovolumeup are one key, and case,
  // spaces and the order of modifiers make no difference.
  EXPECT_EQ(t.bindings.size(), 2u);
  drop_unsupported(t, sink);
  ASSERT_EQ(lines.size(), 3u);  // one line for the two spellings; the later one stayed
  EXPECT_EQ(lines[2],
            "{\"type\":\"error\",\"message\":\"unsupported key in 'ctrl+audiovolumeup'\"}\n");
  ASSERT_EQ(t.bindings.size(), 1u);
  // The later entry for the same combination replaced the one with the event "first".
  EXPECT_EQ(t.bindings.begin()->second.action, BindingAction(BindingTrigger{"second"}));
  EXPECT_EQ(t.keys.size(), 1u);
}

TEST(HookStateKeys, ExactModifiersFromHeldKeysAndNoRepeats) {
  KeyTable table;
  const BindingId ctrl_f1 = parse_key_combination("Ctrl+F1")->id();
  const BindingId super_a = parse_key_combination("Super+A")->id();
  // Takes the virtual-key code, the exact modifiers and the binding id; 0x70 is F1 and 0x41 is A,
  // as in vk_for_keysym.
  table.put(0x70, kModControl, ctrl_f1);
  table.put(0x41, kModSuper, super_a);
  HookState hook(table);
  // Physical key codes as X numbers them; the vk is what the back end reports.
  const RawKey lctrl{37, kVkLeftControl, true}, rctrl{105, kVkRightControl, true};
  const RawKey lshift{50, kVkLeftShift, true}, f1{67, 0x70, true}, a{38, 0x41, true};
  // Works on a copy, so the press constants can be used again.
  auto up = [](RawKey k) {
    k.down = false;
    return k;
  };
  EXPECT_EQ(hook.on_key(f1), std::nullopt);  // nothing held
  // Without the release the next F1 would count as auto-repeat and return nothing, even with Ctrl
  // held.
  hook.on_key(up(f1));
  hook.on_key(lctrl);
  EXPECT_EQ(hook.on_key(f1), ctrl_f1);
  EXPECT_EQ(hook.on_key(f1), std::nullopt);  // auto-repeat while held
  EXPECT_EQ(hook.on_key(f1), std::nullopt);
  hook.on_key(up(f1));
  hook.on_key(up(f1));  // a repeated release is harmless
  EXPECT_EQ(hook.on_key(f1), ctrl_f1);
  hook.on_key(up(f1));
  hook.on_key(lshift);
  EXPECT_EQ(hook.on_key(f1), std::nullopt);  // Ctrl and Shift: not Ctrl+F1
  hook.on_key(up(f1));
  hook.on_key(up(lshift));
  hook.on_key(up(lctrl));
  hook.on_key(rctrl);  // the right Control counts alike
  EXPECT_EQ(hook.on_key(f1), ctrl_f1);
  hook.on_key(up(f1));
  hook.on_key(lctrl);
  hook.on_key(up(rctrl));  // the left one is still held
  // Control went down twice and up once. The modifier has to follow the keys still held; a single
  // flag cleared by the right key's release would lose it here.
  EXPECT_EQ(hook.on_key(f1), ctrl_f1);
  hook.on_key(up(f1));
  hook.on_key(up(lctrl));
  for (const RawKey win : {RawKey{133, kVkLeftWin, true}, RawKey{134, kVkRightWin, true}}) {
    hook.on_key(win);
    EXPECT_EQ(hook.on_key(a), super_a);
    hook.on_key(up(a));
    hook.on_key(up(win));
  }
  // Nothing is left over, so each press above was matched and the repeated release took away
  // nothing extra.
  EXPECT_EQ(hook.held(), 0u);
  // A key without a virtual-key code is only tracked.
  EXPECT_EQ(hook.on_key(RawKey{200, 0, true}), std::nullopt);
  EXPECT_EQ(hook.held(), 1u);
}

// AltGr types the third character of a key (AltGr+Q is "@" on a German layout): typing
// one must not fire an Alt binding, nor the key's own.
TEST(HookStateKeys, AltGrIsNoAltAndFiresNothing) {
  KeyTable table;
  const BindingId alt_q = parse_key_combination("Alt+Q")->id();
  const BindingId plain_q = parse_key_combination("Q")->id();
  // The same key is bound with Alt and alone, so a wrong reading of AltGr in either direction
  // would fire one of them.
  table.put(0x51, kModAlt, alt_q);
  table.put(0x51, 0, plain_q);
  HookState hook(table);
  // Key codes as X numbers them, vks as the X back end gives them for the key symbols.
  const RawKey alt_gr{108, vk_for_keysym(XK_ISO_Level3_Shift), true};
  // Same physical key as alt_gr; only the key symbol the layout assigns to it differs, and with it
  // the virtual-key code.
  const RawKey right_alt{108, vk_for_keysym(XK_Alt_R), true};
  const RawKey q{24, 0x51, true};
  auto up = [](RawKey k) {
    k.down = false;
    return k;
  };
  EXPECT_EQ(modifier_bit_of(alt_gr.vk) & kModAlt, 0);
  hook.on_key(alt_gr);
  // AltGr is not Alt, so alt_q stays silent, yet it is not ignored either, or plain_q would fire.
  EXPECT_EQ(hook.on_key(q), std::nullopt);
  hook.on_key(up(q));
  hook.on_key(up(alt_gr));
  // Right Alt where it is Alt still is.
  hook.on_key(right_alt);
  EXPECT_EQ(hook.on_key(q), alt_q);
  hook.on_key(up(q));
  hook.on_key(up(right_alt));
  // With nothing held the plain binding does fire, so the silence under AltGr was not due to a
  // missing entry.
  EXPECT_EQ(hook.on_key(q), plain_q);
}

}  // namespace
}  // namespace kestrelon
