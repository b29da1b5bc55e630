/*
 * Feeds the bridge's functions JSON texts such as the page sends and compares the results as text,
 * without opening a window or running the page's script. Calls are checked through decoded, which
 * flattens a decoded call or its error into one line, so a table row needs only an input and an
 * expected text. The script itself is only searched for the names that the program's side relies
 * on.
 */
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace kestrelon::desktop {
namespace {

// A call decoded, written back as one line: what the shell would act on, or its error.
std::string decoded(std::string_view text) {
  auto call = decode_call(text);
  if (!call) return "error: " + call.error();
  // json::write puts the keys in name order, so an operation's message can come back rearranged:
  // {"op":"version","cmd":"status"} is expected with "cmd" first.
  return std::string(call->operation ? "op " : "cmd ") + call->name + " " + json::write(call->args);
}

TEST(DecodeCall, CommandsOperationsAndRefusals) {
  // The rows also fix the precedence: a text "op" beats "cmd", and a numeric "op" falls back to
  // the command. A list at the top level is valid JSON but has no name, so it gets the same
  // refusal as a message without one.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"({"cmd":"status","args":{"a":[1,2]}})", R"(cmd status {"a":[1,2]})"},
      {R"({"cmd":"status"})", "cmd status {}"},
      {R"({"cmd":"status","args":null})", "cmd status null"},
      // An operation keeps its whole message: its fields sit beside its name.
      {R"({"op":"open_url","url":"https://example.org"})",
       R"(op open_url {"op":"open_url","url":"https://example.org"})"},
      {R"({"op":"version","cmd":"status"})", R"(op version {"cmd":"status","op":"version"})"},
      {R"({"op":7,"cmd":"status"})", "cmd status {}"},
      {R"({"cmd":7})", "error: a command call needs a name"},
      {R"({"args":{}})", "error: a command call needs a name"},
      {R"([1,2])", "error: a command call needs a name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded(c.text), c.expected) << c.text;
  // Only the start is compared, since the rest is the JSON parser's own message.
  EXPECT_TRUE(decoded(R"({"cmd":)").starts_with("error: a command call is not valid JSON: "));
}

TEST(DecodeCall, TheSizeCapIsTheLocalApisBodyLimit) {
  const std::string head = R"({"cmd":"save","args":")";
  // The 2 taken off leaves room for the closing quote and brace, which makes the text exactly
  // kMaxCallBytes long, the largest size still accepted.
  std::string text = head + std::string(kMaxCallBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(text.size(), kMaxCallBytes);
  EXPECT_TRUE(decode_call(text).has_value());
  // The extra letter lands inside the quoted text, so the message stays valid JSON and its size
  // alone causes the refusal.
  text.insert(head.size(), "a");
  EXPECT_EQ(decode_call(text).error(), "a command call is too large (more than 2097152 bytes)");
}

TEST(ReplyText, ValuesAsWrittenAndErrorsQuoted) {
  // "b" is set before "a" and the reply still has "a" first: a value without a text of its own is
  // written in name order.
  json::Object o;
  o.set("b", 1);
  o.set("a", "x");
  EXPECT_EQ(reply_text(json::Written(json::Value(std::move(o)))), R"({"ok":{"a":"x","b":1}})");
  // The value given here does not match its text, which shows that the reply is built from the
  // text alone and keeps "b" before "a".
  EXPECT_EQ(reply_text(json::Written::with_text(json::Value(), "{\"b\":1,\"a\":2}")),
            R"({"ok":{"b":1,"a":2}})");
  EXPECT_EQ(reply_text(std::unexpected(std::string("no \"such\"\nthing"))),
            R"({"err":"no \"such\"\nthing"})");
}

TEST(OperationFields, ReadLenientlyAndTheTimeLimitKeptWithinReason) {
  // The parse result is used unchecked, so the texts passed to this helper must be valid JSON.
  const auto call = [](std::string_view text) { return *json::parse(text); };
  EXPECT_EQ(operation_text(call(R"({"url":"u"})"), "url"), "u");
  EXPECT_EQ(operation_text(call(R"({"url":3})"), "url"), "");
  EXPECT_EQ(operation_paths(call(R"({"paths":["a",1,"b/c",null]})")),
            (std::vector<std::filesystem::path>{"a", "b/c"}));
  EXPECT_TRUE(operation_paths(call(R"({"paths":"a"})")).empty());

  // A time-out of the wrong type gives the default of 15000, while a number out of range moves to
  // the nearer bound: -5 becomes 1000 and 1e9 becomes 120000.
  const struct {
    std::string_view text;
    long long ms;
  } limits[] = {{"{}", 15000},
                {R"({"timeout_ms":null})", 15000},
                {R"({"timeout_ms":"3000"})", 15000},
                {R"({"timeout_ms":3000})", 3000},
                {R"({"timeout_ms":2500.9})", 2500},
                {R"({"timeout_ms":10})", 1000},
                {R"({"timeout_ms":-5})", 1000},
                {R"({"timeout_ms":1e9})", 120000}};
  for (const auto& l : limits)
    EXPECT_EQ(update_check_timeout(call(l.text)).count(), l.ms) << l.text;
}

TEST(BridgeScript, PostsOnTheChannelTheShellListensOn) {
  const std::string_view script(kBridgeScript);
  // The searched text is built from kBridgeChannel, so changing the constant or the script alone
  // fails here. The closing semicolon keeps a longer channel name from matching.
  EXPECT_NE(script.find("window.webkit.messageHandlers." + std::string(kBridgeChannel) + ";"),
            std::string_view::npos);
  // The name the delivery scripts of the event queue call.
  EXPECT_NE(script.find("(window, '__kestrelonDeliver',"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrelon::desktop
