/*
 * Pins what the tier codecs accept, write back and report. Each table case runs its JSON through a
 * reader and, on success, through the writer, so one expected string covers both directions. The
 * writer tier's table goes through text and through a parsed value; the speaker, transcriber and
 * repeated-member cases go through text only. Messages are compared whole, so a change of wording
 * in the readers fails here.
 */
#include "core/tiers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon {
namespace {

// "kind/model" for a tier read, or the error message.
template <class T>
std::string outcome_text(std::string_view text) {
  auto t = json::from_text<T>(text);
  if (!t) return "error: " + t.error().message;
  return json::to_text(*t);
}

// The same outcome by way of json::parse and from_value, which must agree with the direct text
// reader. Input that does not parse gives a string no case expects, so a typing slip in a table
// fails the test.
template <class T>
std::string outcome_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad test input";
  auto t = json::from_value<T>(*v);
  if (!t) return "error: " + t.error().message;
  return json::to_text(*t);
}

struct Case {
  const char* input;
  const char* result;  // what is written back, or "error: " and the message
};

TEST(Tiers, WriterReadsTagAnywhereAndIgnoresWhatItDoesNotNeed) {
  // The length errors follow the count in read_array. For `["anthropic_byok","a","b"]` one element
  // is wanted: "a" is read as the model, "b" is skipped but still counted, and two given against
  // one wanted yields "invalid length 2". The hosted object with two `model` members passes
  // because read_object returns before it looks at either the stored model or the repetition.
  const Case cases[] = {
      {R"({"kind":"hosted","model":"x"})", R"({"kind":"hosted"})"},
      {R"({"kind":"hosted","model":null,"model":3})", R"({"kind":"hosted"})"},
      {R"({"model":"m","kind":"anthropic_byok","extra":[1,{"a":2}]})",
       R"({"kind":"anthropic_byok","model":"m"})"},
      {R"({"kind":"anthropic_byok","model":""})", R"({"kind":"anthropic_byok","model":""})"},
      {R"(["anthropic_byok","claude-haiku-4-5"])",
       R"({"kind":"anthropic_byok","model":"claude-haiku-4-5"})"},
      {R"(["hosted"])", R"({"kind":"hosted"})"},
      {R"({"kind":"anthropic_byok"})", "error: missing field `model`"},
      {R"({"kind":"anthropic_byok","model":null})", "error: invalid type: null, expected a string"},
      {R"({"model":[1,2],"kind":"anthropic_byok"})",
       "error: invalid type: sequence, expected a string"},
      {R"({"kind":"Hosted"})",
       "error: unknown variant `Hosted`, expected `hosted` or `anthropic_byok`"},
      {R"({"kind":"cartesia_byok","model":"m"})",
       "error: unknown variant `cartesia_byok`, expected `hosted` or `anthropic_byok`"},
      {R"({"model":5})", "error: missing field `kind`"},
      {R"({})", "error: missing field `kind`"},
      {R"({"kind":3})", "error: invalid type: integer `3`, expected variant identifier"},
      {R"("hosted")",
       R"(error: invalid type: string "hosted", expected internally tagged enum WriterTier)"},
      {"null", "error: invalid type: null, expected internally tagged enum WriterTier"},
      {R"([])", "error: missing field `kind`"},
      {R"([1])", "error: invalid type: integer `1`, expected variant identifier"},
      {R"(["anthropic_byok"])",
       "error: invalid length 0, expected struct variant WriterTier::AnthropicByok with 1 "
       "element"},
      {R"(["hosted",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"(["anthropic_byok","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text<WriterTier>(c.input), c.result) << c.input;
    EXPECT_EQ(outcome_value<WriterTier>(c.input), c.result) << c.input;
  }
}

TEST(Tiers, RepeatedMembersInTextAreRefused) {
  EXPECT_EQ(outcome_text<SttTier>(R"({"kind":"auto","kind":"auto"})"),
            "error: duplicate field `kind`");
  // A second `model` is only noted while the object is read, then reported once the variant is
  // known to need a model and the first one proved to be a string. A second `kind` is refused at
  // once.
  EXPECT_EQ(outcome_text<WriterTier>(R"({"kind":"anthropic_byok","model":"a","model":"b"})"),
            "error: duplicate field `model`");
  // The first model's own fault is reported before the repetition.
  EXPECT_EQ(outcome_text<WriterTier>(R"({"kind":"anthropic_byok","model":1,"model":"b"})"),
            "error: invalid type: integer `1`, expected a string");
}

// Three or more names are listed after "expected one of", while the writer's two are joined by
// "or"; the unknown names here pin the longer form.
TEST(Tiers, SpeakerAndSttNamesAndLists) {
  const Case speaker[] = {
      {R"({"model":"sonic-3.6","kind":"cartesia_byok"})",
       R"({"kind":"cartesia_byok","model":"sonic-3.6"})"},
      {R"({"kind":"eleven_labs_byok","model":"v2"})",
       R"({"kind":"eleven_labs_byok","model":"v2"})"},
      {R"({"kind":"eleven_labs"})",
       "error: unknown variant `eleven_labs`, expected one of `hosted`, `cartesia_byok`, "
       "`eleven_labs_byok`"},
      {R"(["eleven_labs_byok"])",
       "error: invalid length 0, expected struct variant SpeakerTier::ElevenLabsByok with 1 "
       "element"},
  };
  for (const auto& c : speaker)
    EXPECT_EQ(outcome_text<SpeakerTier>(c.input), c.result);
  // No transcriber variant carries a model, so `model` is passed over like the unknown `extra` and
  // is missing from what is written back.
  const Case stt[] = {
      {R"({"kind":"local","model":"x","extra":[1,2]})", R"({"kind":"local"})"},
      {R"({"kind":"open_ai"})", R"({"kind":"open_ai"})"},
      {R"({"kind":"whisper"})",
       "error: unknown variant `whisper`, expected one of `auto`, `cartesia`, `open_ai`, "
       "`eleven_labs`, `local`"},
  };
  for (const auto& c : stt)
    EXPECT_EQ(outcome_text<SttTier>(c.input), c.result);
}

TEST(Tiers, EqualityIgnoresTheModelOnlyWhereNoneBelongs) {
  WriterTier hosted_with_leftover = WriterTier::hosted();
  // Setting the field directly builds a state that hosted() does not give: a variant without data
  // that still holds a model. Equality must stop at the variant, before the two strings are
  // compared.
  hosted_with_leftover.model = "left over";
  EXPECT_EQ(hosted_with_leftover, WriterTier::hosted());
  EXPECT_NE(WriterTier::anthropic_byok("a"), WriterTier::anthropic_byok("b"));
  // The models match here, so only the variant can make the two differ.
  EXPECT_NE(SpeakerTier::cartesia_byok("m"), SpeakerTier::eleven_labs_byok("m"));
  // The writer asks has_model rather than whether the string is empty, so the leftover does not
  // reach the output.
  EXPECT_EQ(json::to_text(hosted_with_leftover), R"({"kind":"hosted"})");
}

}  // namespace
}  // namespace kestrelon
