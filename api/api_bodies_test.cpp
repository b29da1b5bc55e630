#include "api/api_bodies.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

struct Case {
  const char* input;
  const char* result;  // the record written back, or the error message
};

template <class R, class F>
void check(F read, std::span<const Case> cases) {
  for (const auto& c : cases) {
    auto r = read(c.input);
    EXPECT_EQ(r ? json::to_text(*r) : r.error().message, c.result) << c.input;
  }
}

TEST(ApiBodies, Trigger) {
  const Case cases[] = {
      {R"({"event":"kill","source":"hotkey"})",
       R"({"event":"kill","context":null,"priority":null,"source":"hotkey"})"},
      {R"({"event":null,"context":"a clutch","priority":"urgent","extra":[1]})",
       R"({"event":null,"context":"a clutch","priority":"urgent","source":null})"},
      {R"({"priority":"HIGH"})",
       "unknown variant `HIGH`, expected one of `context`, `low`, `normal`, `high`, `urgent`"},
      {R"({"event":"a","event":"b"})", "duplicate field `event`"},
      {R"({"event":5})", "invalid type: integer `5`, expected a string"},
      {R"(["kill",null,"high","mic"])",
       R"({"event":"kill","context":null,"priority":"high","source":"mic"})"},
      {R"(["kill",null])", "invalid length 2, expected struct TriggerParams with 4 elements"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"("kill")", R"(invalid type: string "kill", expected struct TriggerParams)"},
  };
  check<TriggerParams>(read_trigger_body, cases);
}

TEST(ApiBodies, TranscriptAndMute) {
  const Case transcript[] = {
      {R"({"text":"nice shot"})", R"({"text":"nice shot"})"},
      {R"({})", "missing field `text`"},
      {R"(["hi"])", R"({"text":"hi"})"},
      {R"([])", "invalid length 0, expected struct TranscriptBody with 1 element"},
      {R"({"text":"a"} x)", "trailing characters"},
  };
  check<TranscriptBody>(read_transcript_body, transcript);
  const Case mute[] = {
      {R"({})", R"({"seconds":60})"},
      {R"({"seconds":0})", R"({"seconds":0})"},
      {R"([])", R"({"seconds":60})"},
      {R"([30])", R"({"seconds":30})"},
      {R"([30,1])", "invalid length 2, expected fewer elements in array"},
      {R"({"seconds":null})", "invalid type: null, expected u64"},
      {R"({"seconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"seconds":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"seconds":"5"})", R"(invalid type: string "5", expected u64)"},
  };
  check<MuteBody>(read_mute_body, mute);
}

TEST(ApiBodies, TriggerQuery) {
  const Case cases[] = {
      {"event=kill&priority=high",
       R"({"event":"kill","context":null,"priority":"high","source":null})"},
      {"context=Nice+shot%21%20wow&event=&other=1&source=viewer",
       R"({"event":"","context":"Nice shot! wow","priority":null,"source":"viewer"})"},
      {"context=100%&context2=%zz%4",
       R"({"event":null,"context":"100%","priority":null,"source":null})"},
      {"context=%FF",
       "{\"event\":null,\"context\":\"\xEF\xBF\xBD\",\"priority\":null,\"source\":null}"},
      {"", R"({"event":null,"context":null,"priority":null,"source":null})"},
      {"event=kill&event=ace", "duplicate field `event`"},
      {"source=Hotkey",
       "unknown variant `Hotkey`, expected one of `hotkey`, `webhook`, `mic`, `game_adapter`, "
       "`watch`, `system`, `viewer`"},
  };
  check<TriggerParams>(read_trigger_query, cases);
}

}  // namespace
}  // namespace kestrelon
