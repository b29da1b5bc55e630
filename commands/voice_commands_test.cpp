// list_voices, preview_voice and set_persona_voice through the dispatcher: the voice lists
// and renders from a loopback stand-in speaking the ElevenLabs and Cartesia HTTP APIs,
// the preview heard at the session's (fake) output device, the override in settings.json.
#include "commands/voice_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands_test_support.hpp"
#include "commands/speech_test_support.hpp"
#include "session/session.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "testing/fake_cartesia.hpp"
#include "testing/fake_server.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::FakeReply;
using testing::tone_pcm16;
using testing::tone_wav;

struct Voices : ::testing::Test {
  CommandFixture world;
  // One loopback stand-in for both services: the voice lists, the ElevenLabs render and
  // Cartesia's bytes endpoint all at one plain-http base.
  testing::FakeCartesia fake;
  // Both list scripts start with a valid but empty list, so a test has to script only the service
  // it cares about.
  testing::ReplyScript elevenlabs_list{FakeReply::text(200, R"({"voices":[]})")};
  testing::ReplyScript cartesia_list{FakeReply::text(200, R"({"data":[]})")};
  testing::ReplyScript elevenlabs_render{FakeReply::text(200, tone_pcm16(), "audio/pcm")};

  // The handlers ask the scripts at the time of each request, so a test can change a reply after
  // the setup. The render route exists for the voice "el-voice" only, which is why the ElevenLabs
  // preview uses that id.
  void SetUp() override {
    fake.server().on_http("GET", "/v1/voices", [this](const testing::RecordedRequest&) {
      return elevenlabs_list.next();
    });
    fake.server().on_http("GET", "/voices",
                          [this](const testing::RecordedRequest&) { return cartesia_list.next(); });
    fake.server().on_http(
        "POST", "/v1/text-to-speech/el-voice",
        [this](const testing::RecordedRequest&) { return elevenlabs_render.next(); });
    fake.render_replies({FakeReply::text(200, tone_wav(), "audio/wav")});
    world.state->providers = ProviderSetup::create(KeyStore(world.credentials), world.folder,
                                                   endpoints_at(fake.server().base_url()));
  }
  // Stores a key for each service marked true and leaves the other untouched; with two falses it
  // stores nothing. The different key texts let a test see that each service received its own.
  void keys(bool elevenlabs, bool cartesia) {
    const KeyStore store(world.credentials);
    if (elevenlabs) {
      ASSERT_TRUE(store.store_key(KeyKind::eleven_labs, "el-key"));
    }
    if (cartesia) {
      ASSERT_TRUE(store.store_key(KeyKind::cartesia, "ca-key"));
    }
  }
  // Returns a refusal as text with a prefix, so that a failed command shows up in the comparison
  // with its reason.
  std::string catalog() {
    auto reply = world.call("list_voices");
    if (!reply) return "error: " + reply.error();
    return reply->text();
  }
};

// A missing key is no error: the service is skipped without a request and without an error line.
TEST_F(Voices, WithoutKeysBothListsAreEmptyAndNothingIsAsked) {
  EXPECT_EQ(catalog(), R"({"elevenlabs":[],"cartesia":[],"errors":[]})");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Voices, ListsBothServicesInTheirOrderElevenLabsFirst) {
  keys(true, true);
  // The first entry is complete. The second has no name, so its id stands in, and its empty
  // description is made up from the labels. The entry without an id and the bare string are
  // dropped without failing the list.
  elevenlabs_list.set({FakeReply::text(200, R"({"voices":[
    {"voice_id":"e1","name":"Ada","category":"premade","description":"calm",
     "preview_url":"https://x.test/e1.mp3"},
    {"voice_id":"e2","description":"","labels":{"accent":"british","use_case":"narrative_story"}},
    {"name":"no id"},
    "junk"]})")});
  // The three entries cover the categories: an owned voice is "custom" even though it is also
  // public, one that is marked not public is "shared", and one without either mark is "library".
  // The reply also claims that more voices exist.
  cartesia_list.set({FakeReply::text(200, R"({"data":[
    {"id":"c1","name":"Own","is_owner":true,"is_public":true},
    {"id":"c2","name":"Pub","description":"bright"},
    {"id":"c3","name":"Shared","is_public":false}],"has_more":true})")});
  // The middle dot is written as its two UTF-8 bytes, and that piece is an ordinary string because
  // a raw one would not read the escapes.
  EXPECT_EQ(catalog(),
            R"({"elevenlabs":[)"
            R"({"id":"e1","name":"Ada","provider":"elevenlabs","category":"premade",)"
            R"("description":"calm","preview_url":"https://x.test/e1.mp3"},)"
            R"({"id":"e2","name":"e2","provider":"elevenlabs","category":"",)"
            "\"description\":\"british \xC2\xB7 narrative story\",\"preview_url\":null}],"
            R"("cartesia":[)"
            R"({"id":"c1","name":"Own","provider":"cartesia","category":"custom","description":"",)"
            R"("preview_url":null},)"
            R"({"id":"c2","name":"Pub","provider":"cartesia","category":"library",)"
            R"("description":"bright","preview_url":null},)"
            R"({"id":"c3","name":"Shared","provider":"cartesia","category":"shared",)"
            R"("description":"","preview_url":null}],"errors":[]})");
  const auto requests = fake.requests();
  // One request per service: the mark for more voices in the Cartesia reply leads to no second
  // page.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/voices?show_legacy=true");
  EXPECT_EQ(requests[0].header("xi-api-key"), "el-key");
  EXPECT_EQ(requests[1].target, "/voices?limit=100");
  EXPECT_EQ(requests[1].header("x-api-key"), "ca-key");
  EXPECT_EQ(requests[1].header("cartesia-version"), "2026-08-14");
}

// Each case scripts both services, which shows that a failure of one leaves the other's list alone
// and that two failures give two lines, ElevenLabs first.
TEST_F(Voices, AFailingServiceGivesItsLineAndKeepsTheOther) {
  keys(true, true);
  // Sent twice in a row as one body of 300 characters, of which the error line must keep 200.
  const std::string long_body(150, 'a');
  struct Case {
    FakeReply elevenlabs;
    FakeReply cartesia;
    std::string expected;
  } cases[] = {
      // Another shape from ElevenLabs is an empty list, not an error.
      {FakeReply::text(200, "{}"), FakeReply::text(200, R"([{"id":"c","name":"C"}])"),
       R"({"elevenlabs":[],"cartesia":[{"id":"c","name":"C","provider":"cartesia",)"
       R"("category":"library","description":"","preview_url":null}],"errors":[]})"},
      {FakeReply::text(200, R"({"voices":{}})"), FakeReply::text(200, R"({"data":[]})"),
       R"({"elevenlabs":[],"cartesia":[],"errors":[]})"},
      {FakeReply::text(200, "not json"),
       FakeReply::text(200, R"({"data":[{"id":"c1","name":"A"},{"id":"c2"}]})"),
       R"({"elevenlabs":[],"cartesia":[],"errors":["ElevenLabs: protocol error: expected ident )"
       R"(at line 1 column 2","Cartesia: protocol error: data did not match any variant of )"
       R"(untagged enum Resp"]})"},
      // A refusal quotes the first 200 characters of the body.
      {FakeReply::text(500, "down"), FakeReply::text(401, long_body + long_body),
       R"({"elevenlabs":[],"cartesia":[],"errors":["ElevenLabs: provider returned 500: down",)"
       R"("Cartesia: provider returned 401: )" +
           std::string(200, 'a') + R"("]})"},
  };
  // A bare array is accepted from Cartesia as well as an object with "data". An entry there
  // without a name, like "c2" in the third case, fails the whole list, whereas ElevenLabs entries
  // fall back to their id.
  for (const Case& c : cases) {
    elevenlabs_list.set({c.elevenlabs});
    cartesia_list.set({c.cartesia});
    EXPECT_EQ(catalog(), c.expected);
  }
}

// The rows go by what is reported first. "nobody" comes with a misspelt provider too, yet the
// persona is named; unknown providers are reported although no key is stored; and the missing
// voice id wins over the missing key. Provider names must match exactly, so capitals and a leading
// space are refused.
TEST_F(Voices, PreviewRefusalsComeInTheirOrder) {
  keys(false, false);
  struct Case {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"personaId":"nobody","provider":"Cartesia","voiceId":"v"})", "unknown persona 'nobody'"},
      {R"({"personaId":"alpha","provider":"ElevenLabs","voiceId":"v"})",
       "unknown provider ElevenLabs"},
      {R"({"personaId":"alpha","provider":" cartesia","voiceId":"v"})",
       "unknown provider  cartesia"},
      {R"({"personaId":"alpha","provider":"hosted","voiceId":"v"})", "unknown provider hosted"},
      {R"({"personaId":"alpha","provider":"elevenlabs","voiceId":"v"})", "ElevenLabs key missing"},
      {R"({"personaId":"alpha","provider":"cartesia","voiceId":"v"})", "Cartesia key missing"},
      {R"({"personaId":"alpha","provider":"cartesia"})",
       "invalid args `voiceId` for command `preview_voice`: command preview_voice missing "
       "required key voiceId"},
  };
  for (const Case& c : cases) {
    auto reply = world.call("preview_voice", c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.error) << c.args;
  }
  // Checked once after the loop: none of the refusals got as far as a request or a sound.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(world.backend.sound().empty());
}

// Only the ElevenLabs key is stored, so the preview has to read the key of the provider it was
// given.
TEST_F(Voices, AnElevenLabsPreviewSpeaksTheBuiltInLineAndPlaysIt) {
  keys(true, false);
  // alpha has no sample lines; its own voices and overrides play no part.
  auto reply = world.call("preview_voice",
                          R"({"personaId":"alpha","provider":"elevenlabs","voiceId":"el-voice"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text(), R"("And there... movement. Remarkable.")");
  const auto requests = fake.requests();
  // A single render request is expected, with no voice list fetched beforehand.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/text-to-speech/el-voice?output_format=pcm_24000");
  EXPECT_EQ(requests[0].header("xi-api-key"), "el-key");
  const auto body = nlohmann::json::parse(requests[0].body);
  // The service gets the line with its delivery tag, while the reply above has it removed.
  EXPECT_EQ(body["text"], "[softly] And there... movement. Remarkable.");
  EXPECT_EQ(body["model_id"], "eleven_v3");
  // The quarter second of tone, resampled to the device's 48 kHz, before the answer.
  EXPECT_GT(world.backend.sound().size(), 11000u);
  // The output opens at the fake device's own rate, which is where the resampling from the 24 kHz
  // of the request leads.
  EXPECT_TRUE(testing::has_message(world.session(), "Output: Fake Speaker @ 48000 Hz"));
}

// "gamma" has two samples, which shows that the first is taken and the built-in line is not used.
TEST_F(Voices, ACartesiaPreviewSpeaksTheFirstSampleAsItIs) {
  keys(false, true);
  testing::write_file(world.builtin / "personas" / "gamma.json",
                      R"({"id":"gamma","name":"Gamma","tagline":"t","role":"a co-host",)"
                      R"("tone":["dry"],"samples":["[whispers] Quiet now...","second"]})");
  // The persona file is written after the session was set up, so the content must be loaded again
  // before the command can find it.
  ASSERT_TRUE(reload_content(world.session()));
  auto reply = world.call("preview_voice",
                          R"({"personaId":"gamma","provider":"cartesia","voiceId":"ca-voice"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text(), R"("Quiet now...")");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path(), "/tts/bytes");
  const auto body = nlohmann::json::parse(requests[0].body);
  // Unlike ElevenLabs, this service is sent the line without the tag, so the spoken text and the
  // reply are the same here.
  EXPECT_EQ(body["transcript"], "Quiet now...");
  EXPECT_EQ(body["voice"]["id"], "ca-voice");
  // A quarter second at 48 kHz is 12000 samples; the limit of 11000 leaves some room for the
  // resampler.
  EXPECT_GT(world.backend.sound().size(), 11000u);

  // Refusals and bad audio: the provider's and the decoder's texts, nothing played.
  world.backend.clear();
  fake.render_replies({FakeReply::text(429, std::string(300, 'z'))});
  auto refused = world.call("preview_voice",
                            R"({"personaId":"gamma","provider":"cartesia","voiceId":"ca-voice"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "provider returned 429: " + std::string(200, 'z'));
  // The status is 200, so the request itself succeeds and the error can come only from decoding
  // the body.
  fake.render_replies({FakeReply::text(200, "not audio", "audio/wav")});
  auto garbled = world.call("preview_voice",
                            R"({"personaId":"gamma","provider":"cartesia","voiceId":"ca-voice"})");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("decode error: ")) << garbled.error();
  EXPECT_TRUE(world.backend.sound().empty());
}

// The calls build on one another: each expected map is the result of all the changes before it, so
// their order matters.
TEST_F(Voices, SetPersonaVoiceKeepsOneOverridePerPersonaAndSavesIt) {
  // Reads the map from the session and not from the reply, so it shows what was really applied.
  const auto overrides = [&] {
    return json::to_text(settings_snapshot(world.session()).voice_overrides);
  };
  // Gives the overrides after a successful call or the error text after a refused one. On success
  // it also checks that the reply equals what get_settings answers.
  const auto set = [&](std::string_view args) {
    auto reply = world.call("set_persona_voice", args);
    if (!reply) return "error: " + reply.error();
    EXPECT_EQ(reply->text(), world.call("get_settings")->text());
    return overrides();
  };
  // An earlier change left an entry without ids but with a brief.
  SessionSettings earlier = settings_snapshot(world.session());
  // Goes straight into the session, because the command itself offers no way to set a brief.
  earlier.voice_overrides["briefed"] = VoiceBinding{std::nullopt, std::nullopt, "warm"};
  ASSERT_TRUE(update_settings(world.session(), earlier));

  EXPECT_EQ(set(R"({"personaId":"nobody-yet","provider":"cartesia","voiceId":"c1"})"),
            R"({"briefed":{"cartesia":null,"elevenlabs":null,"design_brief":"warm"},)"
            R"("nobody-yet":{"cartesia":"c1","elevenlabs":null,"design_brief":""}})");
  // The new override must be in the settings file by the time the command has answered.
  EXPECT_NE(testing::read_file(*world.folder.settings_path()).find("\"nobody-yet\""),
            std::string::npos);
  // Setting the second service's voice keeps the first one. The briefed entry also survives, since
  // the sweep runs only when the changed entry is left without a voice.
  EXPECT_EQ(set(R"({"personaId":"nobody-yet","provider":"elevenlabs","voiceId":"e1"})"),
            R"({"briefed":{"cartesia":null,"elevenlabs":null,"design_brief":"warm"},)"
            R"("nobody-yet":{"cartesia":"c1","elevenlabs":"e1","design_brief":""}})");
  // Neither the display name nor the spelling of the key kind is accepted. The refusals come
  // before any change is applied, so the next expected map still holds both voices.
  for (const char* wrong : {"ElevenLabs", "eleven_labs"}) {
    EXPECT_EQ(set(std::string(R"({"personaId":"nobody-yet","voiceId":null,"provider":")") + wrong +
                  "\"}"),
              std::string("error: unknown provider ") + wrong);
  }
  // Clearing for a persona without an entry adds nothing; the entry it would have made
  // is left without an id, so every such entry goes, the briefed one too.
  EXPECT_EQ(set(R"({"personaId":"alpha","provider":"cartesia"})"),
            R"({"nobody-yet":{"cartesia":"c1","elevenlabs":"e1","design_brief":""}})");
  // The ElevenLabs voice is still set, so the entry stays and no sweep takes place.
  EXPECT_EQ(set(R"({"personaId":"nobody-yet","provider":"cartesia","voiceId":null})"),
            R"({"nobody-yet":{"cartesia":null,"elevenlabs":"e1","design_brief":""}})");
  // With its last voice cleared, the entry itself goes and the map ends up empty.
  EXPECT_EQ(set(R"({"personaId":"nobody-yet","provider":"elevenlabs","voiceId":null})"), "{}");
  // Clearing on an empty map adds an entry only to remove it again, so the result is empty once
  // more.
  EXPECT_EQ(set(R"({"personaId":"alpha","provider":"elevenlabs","voiceId":null})"), "{}");
  // The removed brief is gone from the saved file too, not just from the session.
  EXPECT_EQ(testing::read_file(*world.folder.settings_path()).find("briefed"), std::string::npos);
}

}  // namespace
}  // namespace kestrelon::commands
