// The argument readers: values they accept and the exact refusal texts of the others.
#include <gtest/gtest.h>

#include "commands/command.hpp"
#include "core/settings.hpp"

namespace kestrelon::commands {
namespace {

// EXPECT_TRUE records a failure without stopping, so bad JSON must still yield something to
// return: a default Value, never a dereferenced error.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Accepts the result of any reader, whatever its value type. Success collapses to "ok", so the
// table below proves that a value was accepted, not which value came back.
std::string refusal_or_value(const auto& read) {
  if (!read) return "error: " + read.error();
  return "ok";
}

TEST(Args, ReadersRefuseWithTheWholeText) {
  struct Case {
    std::string_view args;
    // A plain function pointer lets readers with different result types share one table. The
    // lambdas below convert to it only because they capture nothing.
    std::string (*read)(const Args&);
    std::string expected;
  };
  const auto count = [](const Args& a) { return refusal_or_value(a.count("seconds")); };
  const auto text = [](const Args& a) { return refusal_or_value(a.text("seconds")); };
  const auto boolean = [](const Args& a) { return refusal_or_value(a.boolean("seconds")); };
  const auto kind = [](const Args& a) { return refusal_or_value(a.key_kind("seconds")); };
  const auto any = [](const Args& a) { return refusal_or_value(a.any("seconds")); };
  // Every row reads the key `seconds` of the command `mute`, whatever type it asks for, so one
  // prefix serves all the refusals.
  const std::string prefix = "error: invalid args `seconds` for command `mute`: ";
  const std::string missing = prefix + "command mute missing required key seconds";
  // The count rows sit on both sides of the limit: 2^64 - 1 is accepted, while 2^64 reaches the
  // reader as a floating point number and is refused for its type. An array or a bare null has no
  // keys, so it gives the same text as an empty object. A null under the key is refused by count()
  // but accepted by any(). Names match by case, so `Relay` fails although `relay` is listed.
  const Case cases[] = {
      {R"({"seconds":0})", count, "ok"},
      {R"({"seconds":18446744073709551615})", count, "ok"},
      {R"({})", count, missing},
      {R"([1])", count, missing},
      {R"(null)", count, missing},
      {R"({"seconds":null})", count, prefix + "invalid type: null, expected u64"},
      {R"({"seconds":-5})", count, prefix + "invalid value: integer `-5`, expected u64"},
      {R"({"seconds":1.5})", count, prefix + "invalid type: floating point `1.5`, expected u64"},
      {R"({"seconds":"5"})", count, prefix + "invalid type: string \"5\", expected u64"},
      {R"({"seconds":18446744073709551616})", count,
       prefix + "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"seconds":5})", text, prefix + "invalid type: integer `5`, expected a string"},
      {R"({"seconds":"x"})", text, "ok"},
      {R"({"seconds":1})", boolean, prefix + "invalid type: integer `1`, expected a boolean"},
      {R"({"seconds":false})", boolean, "ok"},
      {R"({"seconds":"relay_restore"})", kind, "ok"},
      {R"({"seconds":"Relay"})", kind,
       prefix + "unknown variant `Relay`, expected one of `anthropic`, `cartesia`, `eleven_labs`, "
                "`open_ai`, `obs`, `relay`, `relay_restore`"},
      {R"({"seconds":null})", any, "ok"},
      {R"({})", any, missing},
  };
  for (const Case& c : cases) {
    const Args args("mute", parse(c.args));
    // The arguments are streamed so that a failure shows which row it came from.
    EXPECT_EQ(c.read(args), c.expected) << c.args;
  }
}

TEST(Args, OptionalReadersTakeAbsentAndNullAsNone) {
  const Args absent("trigger", parse(R"({"event":"kill","state":{}})"));
  const Args null("trigger", parse(R"({"event":"kill","context":null,"priority":null})"));
  for (const Args* args : {&absent, &null}) {
    // value() throws if the reader refused, so a refusal cannot pass for none.
    EXPECT_EQ(args->text_or_null("context").value(), std::nullopt);
    EXPECT_EQ(args->priority_or_null("priority").value(), std::nullopt);
  }
  const Args given("trigger", parse(R"({"context":"clutch","priority":"urgent"})"));
  EXPECT_EQ(given.text_or_null("context").value(), "clutch");
  EXPECT_EQ(given.priority_or_null("priority").value(), Priority::urgent);

  // Being optional does not excuse a bad value: an unknown name and a number in place of a string
  // each give the full refusal.
  const Args loud("trigger", parse(R"({"priority":"loud","context":7})"));
  EXPECT_EQ(loud.priority_or_null("priority").error(),
            "invalid args `priority` for command `trigger`: unknown variant `loud`, expected "
            "one of `context`, `low`, `normal`, `high`, `urgent`");
  EXPECT_EQ(loud.text_or_null("context").error(),
            "invalid args `context` for command `trigger`: invalid type: integer `7`, expected "
            "a string");
}

TEST(Args, RecordsAreReadWithTheirOwnReader) {
  // The settings go to JSON and back through record(), and the two are then compared as JSON text.
  SessionSettings settings = default_settings();
  json::Object whole;
  whole.set("settings", json::to_value(settings));
  const Args good("set_settings", json::Value(whole));
  auto read = good.record<SessionSettings>("settings");
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(json::to_text(*read), json::to_text(settings));

  const Args bad("set_settings", parse(R"({"settings":{"persona_id":5}})"));
  auto refused = bad.record<SessionSettings>("settings");
  ASSERT_FALSE(refused);
  // Only the prefix is checked, so this holds whatever words the record's own reader uses for a
  // numeric persona_id.
  EXPECT_TRUE(refused.error().starts_with("invalid args `settings` for command `set_settings`: "))
      << refused.error();
}

}  // namespace
}  // namespace kestrelon::commands
