/*
 * Checks the manifest and key functions against literal JSON: round trips in both layouts, exact
 * error messages, run collapsing of events, and the forms a key may take. Small helpers turn a
 * result into one string, so success and failure are compared the same way.
 */
#include "core/stinger_set.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

// Written with the writer's own field order and spacing, because the round trip compares it
// character by character.
constexpr std::string_view kManifest =
    R"({"provider":"cartesia","voice_id":"warm-voice","persona_id":"naturalist",)"
    R"("preset_id":"extraction-shooter","model":"cartesia","rendered_at":1700000000,)"
    R"("clips":6,"bytes":123456,"events":["kill","victory"]})";

std::string manifest_error(std::string_view text) {
  auto m = read_set_manifest(text);
  return m ? std::string("ok") : m.error().message;
}

TEST(StingerSet, KeyText) {
  EXPECT_EQ(set_key_text({"cartesia", "warm-voice", "naturalist", "extraction-shooter"}),
            "cartesia/warm-voice/naturalist/extraction-shooter");
}

TEST(StingerSet, ManifestRoundTripsInBothLayouts) {
  auto m = read_set_manifest(kManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->key(), (SetKey{"cartesia", "warm-voice", "naturalist", "extraction-shooter"}));
  EXPECT_EQ(serialize_set_manifest(*m), kManifest);
  const auto pretty = serialize_set_manifest(*m, true);
  // 28 characters cover the brace and its newline (2) plus the indented provider line with its
  // newline (26).
  EXPECT_EQ(pretty.substr(0, 28), "{\n  \"provider\": \"cartesia\",\n");
  EXPECT_EQ(read_set_manifest(pretty), m);

  auto extra = std::string(kManifest);
  // Position 1 is just after the opening brace. An unknown member, even a nested one, must be
  // skipped without changing the result.
  extra.insert(1, R"("note":{"a":[1]},)");
  EXPECT_EQ(read_set_manifest(extra), m);

  SetManifest empty;
  EXPECT_EQ(serialize_set_manifest(empty),
            R"({"provider":"","voice_id":"","persona_id":"","preset_id":"","model":"",)"
            R"("rendered_at":0,"clips":0,"bytes":0,"events":[]})");
}

TEST(StingerSet, ManifestFaults) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The texts with a bad value or a duplicate lack other fields as well, yet the expected message
  // names the bad value or duplicate: those faults are reported before missing fields. The array
  // case shows that a manifest, unlike a key, has no positional form.
  const Case cases[] = {
      {R"({"provider":"c","voice_id":"v","persona_id":"p","preset_id":"s","rendered_at":1,)"
       R"("clips":0,"bytes":0,"events":[]})",
       "missing field `model`"},
      {R"({"voice_id":"v","persona_id":"p","preset_id":"s","model":"m","rendered_at":1,)"
       R"("bytes":0,"events":[]})",
       "missing field `clips`"},
      {R"({"rendered_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"rendered_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"model":null})", "invalid type: null, expected a string"},
      {R"({"model":"a","model":"b"})", "duplicate field `model`"},
      {R"(["cartesia"])", "invalid type: sequence, expected struct SetManifest"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manifest_error(c.text), c.error) << c.text;
}

TEST(StingerSet, EventsGiveEachRunOnce) {
  EXPECT_EQ(manifest_events({"a", "a", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(manifest_events({"kill", "kill", "kill"}), (std::vector<std::string>{"kill"}));
  EXPECT_TRUE(manifest_events({}).empty());
}

TEST(StingerSet, KeyFromValue) {
  auto from = [](std::string_view text) {
    // The parse result is dereferenced unchecked, so each text passed in must be valid JSON.
    auto k = read_set_key(*json::parse(text));
    return k ? set_key_text(*k) : k.error().message;
  };
  // The manifest's extra members are ignored and its four key fields picked out.
  EXPECT_EQ(from(kManifest), "cartesia/warm-voice/naturalist/extraction-shooter");
  EXPECT_EQ(from(R"(["a","b","c","d"])"), "a/b/c/d");
  EXPECT_EQ(from(R"(["a","b","c"])"), "invalid length 3, expected struct SetKey with 4 elements");
  // Asserts only that a fifth element is not silently dropped; the message is left open.
  EXPECT_NE(from(R"(["a","b","c","d","e"])"), "a/b/c/d");
  EXPECT_EQ(from(R"({"provider":"a"})"), "missing field `voice_id`");
  EXPECT_EQ(from("7"), "invalid type: integer `7`, expected struct SetKey");
}

}  // namespace
}  // namespace kestrelon
