// audition_persona through the dispatcher with the session's real writer and speaker as
// the provider set-up builds them, against loopback stand-ins of the language model and
// the speech service, and the line heard at the session's (fake) output device.
#include "commands/audition_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands_test_support.hpp"
#include "commands/speech_test_support.hpp"
#include "session/session.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "testing/fake_anthropic.hpp"
#include "testing/fake_cartesia.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::FakeReply;
using testing::tone_wav;

// A sheet as the editor sends it: untidy id, a blank tone entry, no temperature.
json::Value sheet(std::string_view extra = "") {
  // The extra text goes in behind the last key, so it must start with a comma. It may repeat a
  // key: a second "voice" takes the place of the first, which the refusal test relies on.
  auto parsed = json::parse(
      std::string(R"({"id":"  Night-Owl ","name":" Night Owl","tagline":"up late","role":"a )"
                  R"(co-host who only comes out after midnight","tone":["wry",""],)"
                  R"("samples":["Quiet now."],"voice":{"cartesia":"ca-voice","elevenlabs":null})") +
      std::string(extra) + "}");
  EXPECT_TRUE(parsed);
  return *parsed;
}

json::Value args(json::Value persona, std::string situation = "a 1v3 clutch on the last round") {
  json::Object o;
  o.set("persona", std::move(persona));
  o.set("situation", json::Value(std::move(situation)));
  return o;
}

struct Audition : ::testing::Test {
  CommandFixture world;
  testing::FakeAnthropic writer;
  testing::FakeCartesia speaker;

  // The keys must be stored before the providers are built, as the build picks the writer and
  // speaker from them. The endpoints point at the local fakes, so no test reaches a real service.
  void SetUp() override {
    const KeyStore keys(world.credentials);
    ASSERT_TRUE(keys.store_key(KeyKind::anthropic, "an-key"));
    ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "ca-key"));
    ProviderEndpoints endpoints;
    endpoints.anthropic = writer.base_url();
    endpoints.cartesia_bytes = speaker.bytes_url();
    endpoints.cartesia_ws = speaker.ws_url();
    world.state->providers =
        ProviderSetup::create(KeyStore(world.credentials), world.folder, std::move(endpoints));
    // Waits for the build to end; the checks below would otherwise race with it.
    world.state->providers->build_providers(world.state->session).wait();
    ASSERT_TRUE(world.session().providers.writer.get());
    ASSERT_EQ(world.session().providers.speaker.get()->name(), "cartesia");
    // Every test starts with a render that succeeds; a test that needs another outcome sets its
    // own replies over this one.
    speaker.render_replies({FakeReply::text(200, tone_wav(), "audio/wav")});
  }
  // Keeps only the spoken-line entries, so that other activity in the feed does not disturb the
  // counts.
  std::vector<ActivityEntry> lines() {
    std::vector<ActivityEntry> out;
    for (ActivityEntry& e : recent_entries(world.session(), 1000))
      if (e.kind == ActivityKind::line) out.push_back(std::move(e));
    return out;
  }
};

TEST_F(Audition, WritesShowsSpeaksAndPlaysOneLineOfTheSheet) {
  // The reply arrives in two pieces and wrapped in quotes; the expected line is the pieces joined,
  // without the quotes but with the delivery tag.
  writer.reply_text({"\"[excited] What ", "a clutch!\""});
  auto reply = world.call("audition_persona", args(sheet()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text(), R"("[excited] What a clutch!")");

  const auto asked = writer.requests();
  ASSERT_EQ(asked.size(), 1u);
  const auto body = nlohmann::json::parse(asked[0].body);
  EXPECT_EQ(body["max_tokens"], 96);
  // The sheet names no temperature, so 0.9 is the default. The tolerance allows for rounding in
  // the number's way to the request.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.9, 1e-6);
  EXPECT_NE(asked[0].body.find("a 1v3 clutch on the last round"), std::string::npos);
  // The sheet as edited and tidied, not a stored persona.
  EXPECT_NE(asked[0].body.find("only comes out after midnight"), std::string::npos);

  const auto shown = lines();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "[excited] What a clutch!");
  // The message keeps the "[excited] " tag and the caption drops it. The speech request further
  // down carries the same text as the caption.
  EXPECT_EQ(shown[0].caption, "What a clutch!");
  // The sheet's id "  Night-Owl " was trimmed and put in lower case.
  EXPECT_EQ(shown[0].persona_id, "night-owl");
  EXPECT_FALSE(shown[0].event);

  const auto spoken = speaker.requests();
  ASSERT_EQ(spoken.size(), 1u);
  const auto said = nlohmann::json::parse(spoken[0].body);
  EXPECT_EQ(said["voice"]["id"], "ca-voice");
  EXPECT_EQ(said["transcript"], "What a clutch!");
  // The output was closed: the audition opened it, and the tone reached it before the
  // answer. The session's own line state is untouched.
  EXPECT_TRUE(world.session().output.stream.get());
  EXPECT_GT(world.backend.sound().size(), 11000u);
  // An audition must not count as a spoken line in the statistics, nor leave anything in the
  // director's queue.
  EXPECT_EQ(world.session().stats.lines.with([](const LineStats& s) { return s.lines_spoken; }),
            0u);
  EXPECT_TRUE(world.session().director.with([](const Director& d) { return d.queue.empty(); }));
}

TEST_F(Audition, TheSheetsOwnTemperatureIsUsed) {
  writer.reply_text({"Fine."});
  ASSERT_TRUE(world.call("audition_persona", args(sheet(R"(,"temperature":1.2)"))));
  const auto body = nlohmann::json::parse(writer.requests().at(0).body);
  EXPECT_NEAR(body["temperature"].get<double>(), 1.2, 1e-6);
}

TEST_F(Audition, APassIsRefusedAndNothingIsShownOrSpoken) {
  // Three ways to pass: the mark alone, the mark after other text, and a pair of quotes with
  // nothing left once they are taken off.
  for (const char* reply : {"[SKIP]", "Not this one [SKIP]", "\"\""}) {
    writer.reply_text({reply});
    auto answer = world.call("audition_persona", args(sheet()));
    ASSERT_FALSE(answer) << reply;
    EXPECT_EQ(answer.error(), kAuditionSkipped) << reply;
  }
  // The size is in bytes: the text has 57 characters, and its dash takes three bytes in UTF-8,
  // which gives 59.
  EXPECT_EQ(std::string(kAuditionSkipped).size(), 59u);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(speaker.requests().empty());
}

TEST_F(Audition, RefusalsBeforeTheWriterIsAsked) {
  // In order: a phrase in the "never" list is checked like the rest of the sheet, a voice bound
  // only for another speaker does not count, and a missing persona is refused while the arguments
  // are read.
  struct Case {
    json::Value args;
    std::string error;
  } cases[] = {
      {args(sheet(R"(,"never":["sounds like a radio host"])")),
       "persona 'night-owl' mentions \"sounds like\" \u2014 which may refer to a real person or "
       "their voice; confirm you hold the rights to use it"},
      {args(sheet(R"(,"voice":{"elevenlabs":"e"})")),
       "persona 'night-owl' has no voice bound for the active speaker"},
      {json::parse(R"({"situation":"x"})").value(),
       "invalid args `persona` for command `audition_persona`: command audition_persona missing "
       "required key persona"},
  };
  for (const Case& c : cases) {
    auto reply = world.call("audition_persona", c.args);
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  // The writer is checked before the speaker.
  set_speaker(world.session(), nullptr);
  EXPECT_EQ(world.call("audition_persona", args(sheet())).error(),
            "no speaker configured (add an API key in Settings)");
  // The speaker is still unset here, so both are missing and the error names the writer: that
  // shows the order of the two checks.
  set_writer(world.session(), nullptr);
  EXPECT_EQ(world.call("audition_persona", args(sheet())).error(),
            "no writer configured (add an API key in Settings)");
  // Holds for all five refusals above, the missing speaker included: no line is asked for that
  // could not be spoken.
  EXPECT_TRUE(writer.requests().empty());
}

// The line enters the feed before it is rendered, so a speech failure is reported to the caller
// but does not take the entry back.
TEST_F(Audition, AFailedRenderKeepsTheShownLine) {
  writer.reply_text({"Made it."});
  speaker.render_replies({FakeReply::text(500, "speech down")});
  auto reply = world.call("audition_persona", args(sheet()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "provider returned 500: speech down");
  EXPECT_EQ(lines().size(), 1u);
  // The failed render leaves nothing to play, so the output device has received no sound.
  EXPECT_TRUE(world.backend.sound().empty());
}

}  // namespace
}  // namespace kestrelon::commands
