/*
 * Holds the readers and writers of personas, voice bindings, rights, presets and event definitions
 * to exact texts: what JSON they accept, what they write and how a refusal is worded. Value
 * readers take an already parsed json::Value and report no position, while text readers parse for
 * themselves and add line and column. The persona tests also send written text back through the
 * reader, so a change in either direction shows up.
 */
#include "core/content.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon {
namespace {

// Only the five keys a persona cannot do without, so each field left out shows its default. It
// must end in the closing brace, because OptionalFieldsRoundTrip removes that last character to
// append a member.
constexpr std::string_view kMinimalPersona =
    R"({"id":"naturalist","name":"The Naturalist","tagline":"Hushed wonder","role":"You narrate.","tone":["calm"]})";

// Uses EXPECT because ASSERT returns without a value and so needs a void function. Bad input is
// therefore recorded as a failure, and the caller goes on with a default value.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : json::Value();
}

std::string persona_error(std::string_view text) {
  auto p = read_persona(parsed(text));
  return p ? std::string("ok") : p.error().text();
}

TEST(Persona, ReadsDefaultsAndWritesEveryKeyInOrder) {
  auto p = read_persona(parsed(kMinimalPersona));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->vocabulary.empty());
  EXPECT_FALSE(p->family_safe);
  EXPECT_FALSE(p->temperature);
  EXPECT_FALSE(p->rights);
  // An unset temperature is written as null, but unset rights leave no key at all.
  EXPECT_EQ(write_persona_json(*p),
            R"({"id":"naturalist","name":"The Naturalist","tagline":"Hushed wonder",)"
            R"("role":"You narrate.","tone":["calm"],"vocabulary":[],"never":[],"samples":[],)"
            R"("favourite_tags":[],"family_safe":false,)"
            R"("voice":{"cartesia":null,"elevenlabs":null,"design_brief":""},"temperature":null})");
}

TEST(Persona, PrettyLayoutForFiles) {
  Persona p;
  p.id = "a";
  p.tone = {"x"};
  // As a double this float is about 0.89999998; the expected 0.9 shows that the writer works from
  // the float's own shortest digits.
  p.temperature = 0.9f;
  p.rights = RightsConfirmation{"2026-01-01T00:00:00Z", ""};
  // The second argument selects two-space indentation. Empty arrays stay on one line as [] while a
  // filled one takes a line per element.
  EXPECT_EQ(write_persona_json(p, true),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"name\": \"\",\n"
            "  \"tagline\": \"\",\n"
            "  \"role\": \"\",\n"
            "  \"tone\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"vocabulary\": [],\n"
            "  \"never\": [],\n"
            "  \"samples\": [],\n"
            "  \"favourite_tags\": [],\n"
            "  \"family_safe\": false,\n"
            "  \"voice\": {\n"
            "    \"cartesia\": null,\n"
            "    \"elevenlabs\": null,\n"
            "    \"design_brief\": \"\"\n"
            "  },\n"
            "  \"temperature\": 0.9,\n"
            "  \"rights\": {\n"
            "    \"confirmed_at\": \"2026-01-01T00:00:00Z\",\n"
            "    \"holder\": \"\"\n"
            "  }\n"
            "}");
}

TEST(Persona, OptionalFieldsRoundTrip) {
  struct Case {
    const char* extra;    // members added to the minimal persona
    const char* written;  // the tail of the written persona, from "temperature"
  };
  // Whole numbers gain a .0, and 1e-6 against 9.9e-7 marks where plain decimals give way to an
  // exponent. Rights may also come as an array in field order, and null counts as absent for both
  // fields. The unknown key origin is accepted and adds nothing to the tail.
  const Case cases[] = {
      {R"("temperature":null)", R"("temperature":null})"},
      {R"("temperature":1)", R"("temperature":1.0})"},
      {R"("temperature":0.9)", R"("temperature":0.9})"},
      {R"("temperature":1e-6)", R"("temperature":0.000001})"},
      {R"("temperature":0.00000099)", R"("temperature":9.9e-7})"},
      {R"("rights":null)", R"("temperature":null})"},
      {R"("rights":{"confirmed_at":"2026-03-01T10:00:00Z"})",
       R"("temperature":null,"rights":{"confirmed_at":"2026-03-01T10:00:00Z","holder":""}})"},
      {R"("rights":["t","Studio"])",
       R"("temperature":null,"rights":{"confirmed_at":"t","holder":"Studio"}})"},
      {R"("origin":"bundled")", R"("temperature":null})"},
  };
  for (const auto& c : cases) {
    std::string text(kMinimalPersona);
    text.pop_back();
    text += std::string(",") + c.extra + "}";
    auto p = read_persona(parsed(text));
    ASSERT_TRUE(p) << c.extra << ": " << p.error().text();
    const auto out = write_persona_json(*p);
    const std::string tail(c.written);
    // Sizes are unsigned: if the output were shorter than the tail, the subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.extra;
    // What is written reads back to the same persona.
    auto again = read_persona(parsed(out));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
}

TEST(Persona, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The second text lacks both id and name, and the earlier field is the one named. Null is
  // refused for vocabulary, family_safe and voice, although temperature and rights accept it. A
  // persona itself cannot be given as an array, unlike its rights.
  const Case cases[] = {
      {R"({"id":"a","name":"n","tagline":"t","role":"r"})", "missing field `tone`"},
      {R"({"tagline":"t","role":"r","tone":[]})", "missing field `id`"},
      {R"({"id":"a","name":"n","tagline":"t","role":"r","tone":[],"vocabulary":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"n","tagline":"t","role":"r","tone":[],"family_safe":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"n","tagline":"t","role":"r","tone":[],"voice":null})",
       "invalid type: null, expected struct VoiceBinding"},
      {R"({"id":"a","name":"n","tagline":"t","role":"r","tone":[],"rights":{}})",
       "missing field `confirmed_at`"},
      {R"({"id":"a","name":"n","tagline":"t","role":"r","tone":[],"rights":[]})",
       "invalid length 0, expected struct RightsConfirmation with 2 elements"},
      {R"({"id":"a","name":"n","tagline":"t","role":"r","tone":[],"temperature":"hot"})",
       "invalid type: string \"hot\", expected f32"},
      {R"(["a","n","t","r",[]])", "invalid type: sequence, expected struct Persona"},
      {R"("naturalist")", "invalid type: string \"naturalist\", expected struct Persona"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(persona_error(c.text), c.error) << c.text;
}

TEST(Persona, TextReaderRefusesRepeatedKeysWithPosition) {
  auto p = read_persona_text("{\"id\":\"a\",\n\"name\":\"n\",\"name\":\"m\"}");
  ASSERT_FALSE(p);
  // In the second line the repeated key fills columns 12 to 17, so the position is that of its
  // closing quote.
  EXPECT_EQ(p.error().text(), "duplicate field `name` at line 2 column 17");
  // The same key in a parsed value has already been merged to its last value.
  EXPECT_EQ(persona_error(R"({"id":"a","name":"n","name":"m","tagline":"t","role":"r","tone":[]})"),
            "ok");
}

TEST(VoiceBinding, NullAndAbsentGiveNoneButEmptyIdStays) {
  auto v = read_voice_binding(parsed(R"({"cartesia":null,"elevenlabs":""})"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->cartesia);
  EXPECT_EQ(v->elevenlabs, std::optional<std::string>(""));
  EXPECT_EQ(v->design_brief, "");

  // Trailing elements may be left out and take their defaults, down to an empty array, since no
  // field here is required. A fourth element is an error.
  auto positional = read_voice_binding_field(R"(["c1"])");
  ASSERT_TRUE(positional);
  // The extra parentheses keep the preprocessor from splitting the braced commas into further
  // macro arguments.
  EXPECT_EQ(*positional, (VoiceBinding{"c1", std::nullopt, ""}));
  EXPECT_TRUE(read_voice_binding_field("[]"));
  auto four = read_voice_binding_field(R"(["c",null,"b","x"])");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message, "invalid length 4, expected struct VoiceBinding with 3 elements");
}

TEST(Rights, TextReaderHasPositionValueReaderHasNone) {
  auto text = read_rights_confirmation(R"({"holder":"me"})");
  ASSERT_FALSE(text);
  // Column 15 is the closing brace: only there is it certain that the field is missing.
  EXPECT_EQ(text.error().text(), "missing field `confirmed_at` at line 1 column 15");
  auto value = read_rights(parsed(R"({"holder":"me"})"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "missing field `confirmed_at`");
  auto short_array = read_rights_confirmation("[]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 0, expected struct RightsConfirmation with 2 elements");
}

// Repeats a key on purpose in each of the three maps, and leaves out context_notes to show its
// default.
constexpr std::string_view kPreset = R"({
  "id": "extraction-shooter",
  "name": "Extraction",
  "description": "Loot and leave",
  "player_term": "raiders",
  "callouts": {"kill": ["got him"], "kill": ["nice shot"], "loot": []},
  "slots": {"primary": "kill", "primary": "loot"},
  "events": {
    "kill": {"description": "A kill", "priority": "high"},
    "kill": {"label": "Kill!"},
    "loot": {"priority": null},
    "custom": {}
  }
})";

TEST(GamePreset, MapsKeepTheLaterEntry) {
  auto p = read_game_preset(kPreset);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->context_notes, "");
  EXPECT_EQ(p->callouts.at("kill"), std::vector<std::string>{"nice shot"});
  EXPECT_EQ(p->slots.at("primary"), "loot");
  ASSERT_EQ(p->events.size(), 3u);
  // The later kill replaces the earlier one whole: the first description and high priority are
  // gone, not merged with the new label.
  EXPECT_EQ(p->events.at("kill"), (EventDef{std::nullopt, std::nullopt, "Kill!", std::nullopt}));
  EXPECT_EQ(p->events.at("loot"), EventDef{});
}

TEST(GamePreset, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns point at the last character read: 57 is the closing brace, 75 the end of null, 89 the
  // closing quote of "High", whose capital makes it unknown. Fields of the preset may not repeat,
  // although map keys may. A leading UTF-8 byte order mark is refused, not skipped.
  const Case cases[] = {
      {R"({"id":"p","name":"n","description":"d","player_term":"t"})",
       "missing field `events` at line 1 column 57"},
      {R"({"id":"p","name":"n","description":"d","player_term":"t","events":{"k":null}})",
       "invalid type: null, expected struct EventDef at line 1 column 75"},
      {R"({"id":"p","name":"n","description":"d","player_term":"t","events":{"k":{"priority":"High"}}})",
       "unknown variant `High`, expected one of `context`, `low`, `normal`, `high`, `urgent` at "
       "line 1 column 89"},
      {R"({"id":"p","id":"q"})", "duplicate field `id` at line 1 column 14"},
      {R"(["p","n","d","t","",{},{}])",
       "invalid length 7, expected struct GamePreset with 8 elements at line 1 column 26"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto p = read_game_preset(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.error) << c.text;
  }
  auto empty =
      read_game_preset(R"({"id":"p","name":"n","description":"d","player_term":"t","events":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  // Arrays work at both levels; the inner one gives description and priority and stops before
  // label and group.
  auto positional = read_game_preset(R"(["p","n","d","t","",{},{},{"k":["desc","low"]}])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->events.at("k").priority, Priority::low);
}

TEST(EventDef, CatalogueFormHasFourKeysInByteOrder) {
  // The input names b first, so the sorted output cannot come from insertion order.
  auto defs = read_event_defs(R"({"b":{},"a":{"priority":"urgent","label":"A","group":"g"}})");
  ASSERT_TRUE(defs) << defs.error().text();
  EXPECT_EQ(json::write(event_def_value(defs->at("b"))),
            R"({"description":null,"group":null,"label":null,"priority":null})");
  EXPECT_EQ(json::write(event_defs_value(*defs)),
            R"({"a":{"description":null,"group":"g","label":"A","priority":"urgent"},)"
            R"("b":{"description":null,"group":null,"label":null,"priority":null}})");
  // The record writer keeps declaration order.
  EXPECT_EQ(json::to_text(defs->at("a")),
            R"({"description":null,"priority":"urgent","label":"A","group":"g"})");
  auto five = read_event_defs(R"({"k":[null,null,null,null,null]})");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message, "invalid length 5, expected struct EventDef with 4 elements");
}

TEST(ReplyPersona, PersonaBecomesCompactTextErrorPassesThrough) {
  auto p = read_persona(parsed(kMinimalPersona));
  ASSERT_TRUE(p);
  auto ok = reply_persona(std::expected<Persona, std::string>(*p));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, write_persona_json(*p));
  auto err = reply_persona(std::expected<Persona, std::string>(std::unexpected("no such persona")));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "no such persona");
}

}  // namespace
}  // namespace kestrelon
