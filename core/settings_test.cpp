/*
 * Pins down which settings documents are read, the exact error texts and the written layouts. Most
 * cases extend one minimal document and put the same text through the file reader, the /config
 * reader and the value reader, expecting equal records or the same message with only the path
 * differing. Faults that vanish once text is parsed have their own case, since the value reader
 * cannot report them. Written settings are read back in both layouts to show that nothing is lost.
 */
#include "core/settings.hpp"

#include "testing/settings_sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrelon {
namespace {

constexpr std::string_view kDefaultFile = testing::kDefaultSettingsFile;

// The closing brace is left off on purpose: with() appends members before closing, and a test that
// wants the bare document adds "}" itself.
constexpr std::string_view kMinimal =
    R"({"persona_id":"naturalist","preset_id":"extraction-shooter","vibe":"match-energy")";

// The minimal document with more members.
std::string with(std::string_view members) {
  // For example, with("\"volume\":256") gives the three required members, a comma, the volume and
  // the closing brace. Empty members would leave a trailing comma, so callers pass at least one.
  return std::string(kMinimal) + "," + std::string(members) + "}";
}

std::string json_error(std::string_view text) {
  auto s = read_settings_json(text);
  // Takes the bare message, not text(), which appends the line and column; that lets one expected
  // string serve all three readers.
  return s ? std::string("ok") : s.error().message;
}

std::string config_error(std::string_view text) {
  auto s = read_config_body(text);
  return s ? std::string("ok") : s.error().message;
}

std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  // The prefix keeps a parse failure from passing for a message of the settings reader, whose
  // texts are what the cases compare.
  if (!v) return "not JSON: " + v.error().text();
  auto s = read_settings_value(*v);
  return s ? std::string("ok") : s.error().message;
}

TEST(Settings, DefaultFileText) {
  EXPECT_EQ(write_settings_json(default_settings(), true), kDefaultFile);
  const auto compact = write_settings_json(default_settings(), false);
  // Members are written in field table order and an empty list is still written as [], so the
  // start of the text is fixed.
  EXPECT_TRUE(compact.starts_with(
      R"({"persona_id":"naturalist","preset_id":"extraction-shooter","vibe":"match-energy",)"
      R"("situations":[],)"))
      << compact;
  EXPECT_NE(compact.find(R"("writer":{"kind":"anthropic_byok","model":"claude-haiku-4-5"})"),
            std::string::npos);
  // A success is compared by the string it holds, so the reply must match the compact text byte
  // for byte; the next check shows an error text passing through unchanged.
  EXPECT_EQ(reply_settings(default_settings()), compact);
  EXPECT_EQ(reply_settings(std::unexpected(std::string("nope"))),
            std::unexpected(std::string("nope")));
  EXPECT_EQ(read_settings_json(kDefaultFile), default_settings());
  EXPECT_EQ(default_obs_settings().host, default_obs_host());
}

TEST(Settings, AbsentKeysTakeTheirValuesAndTheWriterAndSpeakerGoHosted) {
  auto s = read_settings_json(std::string(kMinimal) + "}");
  ASSERT_TRUE(s) << s.error().text();
  // The minimal document names the same persona, preset and vibe as the defaults, so only the two
  // tiers need changing before the whole records are compared.
  auto expected = default_settings();
  expected.writer = WriterTier::hosted();
  expected.speaker = SpeakerTier::hosted();
  EXPECT_EQ(*s, expected);
}

TEST(Settings, FieldIndices) {
  EXPECT_EQ(settings_field_index("persona_id"), 0u);
  EXPECT_EQ(settings_field_index("obs"), 19u);
  // The last of the 27 fields, counted from 0. The miss below therefore returns 27, one past it,
  // and also shows that a key's case matters.
  EXPECT_EQ(settings_field_index("clip_ffmpeg"), 26u);
  EXPECT_EQ(settings_field_index("Volume"), 27u);
  EXPECT_EQ(obs_field_index("hold_ms"), 5u);
  EXPECT_EQ(obs_field_index("password"), 6u);
}

// What each reader accepts and how it reads it; the value reader's message has no
// position and the /config reader's has the path.
TEST(Settings, ReadErrors) {
  struct Case {
    std::string text;
    const char* message;      // read_settings_json and read_settings_value
    const char* config_path;  // prefix that read_config_body adds ("" for none)
  };
  // With three required keys absent, {} names only persona_id, the first in the table. A whole
  // number written as 80.0 is still refused for an integer field, and 1e39 is beyond the largest
  // float, about 3.4e38. The path points at the value at fault, list index included, but a missing
  // field is reported at the object that lacks it: "writer: ", not "writer.model: ". An array is
  // read by position and must reach at least the three required fields.
  const Case cases[] = {
      {"{}", "missing field `persona_id`", ""},
      {R"({"persona_id":"a","vibe":"hype"})", "missing field `preset_id`", ""},
      {"null", "invalid type: null, expected struct SessionSettings", ""},
      {with(R"("output_device":null)"), "invalid type: null, expected a string", "output_device: "},
      {with(R"("volume":256)"), "invalid value: integer `256`, expected u8", "volume: "},
      {with(R"("volume":-1)"), "invalid value: integer `-1`, expected u8", "volume: "},
      {with(R"("volume":80.5)"), "invalid type: floating point `80.5`, expected u8", "volume: "},
      {with(R"("volume":80.0)"), "invalid type: floating point `80.0`, expected u8", "volume: "},
      {with(R"("chattiness":1e39)"), "invalid value: floating point `1e39`, expected f32",
       "chattiness: "},
      {with(R"("obs":{"duck_db":-4e38})"), "invalid value: floating point `-4e38`, expected f32",
       "obs.duck_db: "},
      {with(R"("obs":{"port":70000})"), "invalid value: integer `70000`, expected u16",
       "obs.port: "},
      {with(R"("obs":null)"), "invalid type: null, expected struct ObsSettings", "obs: "},
      {with(R"("situations":["solo","duo","brawl"])"),
       "unknown variant `brawl`, expected one of `solo`, `duo`, `squad`, `pve_event`, "
       "`aggressive`, `defensive`, `looting`, `endgame`",
       "situations[2]: "},
      {with(R"("voice_overrides":{"naturalist":{"cartesia":7}})"),
       "invalid type: integer `7`, expected a string", "voice_overrides.naturalist.cartesia: "},
      {with(R"("voice_overrides":{"n":{"design_brief":null}})"),
       "invalid type: null, expected a string", "voice_overrides.n.design_brief: "},
      {with(R"("voice_overrides":[])"), "invalid type: sequence, expected a map",
       "voice_overrides: "},
      {with(R"("writer":{"kind":"cartesia_byok","model":"m"})"),
       "unknown variant `cartesia_byok`, expected `hosted` or `anthropic_byok`", "writer.kind: "},
      {with(R"("writer":{"kind":"anthropic_byok"})"), "missing field `model`", "writer: "},
      {with(R"("stt":"auto")"),
       R"(invalid type: string "auto", expected internally tagged enum SttTier)", "stt: "},
      {with(R"("speaker":{"kind":1})"), "invalid type: integer `1`, expected variant identifier",
       "speaker.kind: "},
      {R"(["a","b"])", "invalid length 2, expected struct SessionSettings with 27 elements", ""},
      {R"([])", "invalid length 0, expected struct SessionSettings with 27 elements", ""},
      {R"(["a","b",null])", "invalid type: null, expected enum Vibe", "[2]: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_error(c.text), c.message) << c.text;
    EXPECT_EQ(value_error(c.text), c.message) << c.text;
    EXPECT_EQ(config_error(c.text), std::string(c.config_path) + c.message) << c.text;
  }
}

TEST(Settings, TextOnlyFaults) {
  // Repeated keys exist only in text; the value reader sees the last one.
  const auto twice = with(R"("volume":1,"volume":2)");
  // A repeat at the top level has no enclosing key, so the /config reader adds no path; inside obs
  // it names the object, not the port.
  EXPECT_EQ(json_error(twice), "duplicate field `volume`");
  EXPECT_EQ(config_error(twice), "duplicate field `volume`");
  EXPECT_EQ(config_error(with(R"("obs":{"port":1,"port":2})")), "obs: duplicate field `port`");
  EXPECT_EQ(value_error(twice), "ok");

  const auto doc = std::string(kMinimal) + "}";
  // Anything but whitespace after the document is refused, even a second complete object, and so
  // is a byte order mark before it. Whitespace on either side is accepted.
  EXPECT_NE(json_error(doc + " x"), "ok");
  EXPECT_NE(config_error(doc + "{}"), "ok");
  EXPECT_NE(json_error("\xEF\xBB\xBF" + doc), "ok");
  EXPECT_EQ(json_error(" \r\n\t" + doc + "\n "), "ok");

  auto positioned = read_settings_json("{\n  \"persona_id\": 5}");
  ASSERT_FALSE(positioned);
  // Columns count from 1: two spaces, twelve characters of quoted key, the colon and a space put
  // the 5 at column 17.
  EXPECT_EQ(positioned.error().text(),
            "invalid type: integer `5`, expected a string at line 2 column 17");
}

TEST(Settings, ThreeReadersGiveEqualRecords) {
  // The first document mixes unknown keys, which are skipped, with a repeated map key, a tier
  // whose kind comes after its model, and an empty obs. The second is an array that stops after
  // volume, the seventh field, leaving the rest at their defaults. The third gives all 27 fields
  // by position, with obs as an array of its six.
  const std::string docs[] = {
      with(R"("theme":{"dark":[1,2]},"Volume":3,"volume":255,"chattiness":1,)"
           R"("situations":["squad","endgame"],"voice_overrides":{"zed":{"cartesia":null},)"
           R"("ada":{"elevenlabs":"e","design_brief":"low"},"zed":{"cartesia":"c2"}},)"
           R"("obs":{},"writer":{"model":"m","kind":"anthropic_byok"},)"
           R"("stt":{"kind":"local"},"adapters":["cs2-gsi"],"clip_ffmpeg":" ff ")"),
      R"(["p","q","hype",["solo"],true,0.25,7])",
      R"(["p","q","funny",[],false,1.5,1,"out","in",true,{"kind":"open_ai"},false,)"
      R"({"kind":"hosted"},{"kind":"eleven_labs_byok","model":"x"},false,{},false,false,0,)"
      R"([true,"obs.local",1,["Game"],3.5,0],[],true,"chan","bed",false,0,"/usr/bin/ffmpeg"])",
      std::string(kDefaultFile),
  };
  for (const auto& doc : docs) {
    auto a = read_settings_json(doc);
    // Stops here on a failed read, because the loop below dereferences the record.
    ASSERT_TRUE(a) << doc << "\n" << a.error().text();
    auto b = read_config_body(doc);
    auto c = read_settings_value(*json::parse(doc));
    EXPECT_EQ(b, a) << doc;
    EXPECT_EQ(c, a) << doc;
    for (bool pretty : {false, true}) {
      // The documents given as arrays are written as keyed objects, so for them this also shows
      // that both forms mean the same.
      EXPECT_EQ(read_settings_json(write_settings_json(*a, pretty)), a) << doc;
    }
  }
  auto first = *read_settings_json(docs[0]);
  EXPECT_EQ(first.volume, 255);
  EXPECT_EQ(first.chattiness, 1.0f);
  ASSERT_EQ(first.voice_overrides.size(), 2u);
  // Map keys may repeat, unlike record fields: the later "zed" replaces the one holding null,
  // which leaves two entries from three.
  EXPECT_EQ(first.voice_overrides["zed"].cartesia, "c2");
  EXPECT_EQ(first.obs, default_obs_settings());
  // The spaces survive because trimming is left to whoever uses the path.
  EXPECT_EQ(first.clip_ffmpeg, " ff ");
  const auto written = write_settings_json(first, false);
  // The map is ordered by key, so "ada" comes out before "zed" although the document has them the
  // other way round. Absent voices are written as null and an absent design_brief as an empty
  // string.
  EXPECT_NE(written.find(R"("voice_overrides":{"ada":{"cartesia":null,"elevenlabs":"e",)"
                         R"("design_brief":"low"},"zed":{"cartesia":"c2","elevenlabs":null,)"
                         R"("design_brief":""}})"),
            std::string::npos);
}

TEST(Settings, PrettyNestingAndOddTexts) {
  auto s = default_settings();
  s.writer = WriterTier::hosted();
  s.voice_overrides["ada"] = VoiceBinding{std::nullopt, std::nullopt, "warm"};
  s.output_device = "Haut-parleurs (Réaltek)\nline";
  // JSON has no way to write infinity, so the writer is expected to put null in its place.
  s.chattiness = std::numeric_limits<float>::infinity();
  const auto text = write_settings_json(s, true);
  // Nested objects indent by two more spaces per level, and the closing brace returns to the
  // indent of its key.
  EXPECT_NE(text.find("  \"writer\": {\n    \"kind\": \"hosted\"\n  },\n"), std::string::npos);
  EXPECT_NE(text.find("  \"voice_overrides\": {\n    \"ada\": {\n      \"cartesia\": null,\n"
                      "      \"elevenlabs\": null,\n      \"design_brief\": \"warm\"\n    }\n  },"),
            std::string::npos);
  // The accented letter goes out as it is, while the line break must be escaped to be legal inside
  // a JSON string.
  EXPECT_NE(text.find("\"Haut-parleurs (Réaltek)\\nline\""), std::string::npos);
  EXPECT_NE(text.find("\"chattiness\": null,"), std::string::npos);
}

}  // namespace
}  // namespace kestrelon
