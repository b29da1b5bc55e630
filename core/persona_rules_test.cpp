/*
 * Checks tidying, the rule check and the phrase guard by changing one valid sheet a little at a
 * time. Two helpers turn each result into a short string, "ok" or the failure, so that the case
 * tables can compare plain text. The tables pin the order of the checks as well as their outcome,
 * since a sheet that breaks several rules must report the first.
 */
#include "core/persona_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/prompt.hpp"

namespace kestrelon {
namespace {

// Passes both validation and the guard as it stands, so a failure in a case comes from that case's
// own change. It has no rights confirmation, which would switch the guard off.
Persona sheet() {
  Persona p;
  p.id = "rival";
  p.name = "The Rival";
  p.tagline = "Always one kill ahead";
  p.role = "A smug rival who is sure they would have played it better.";
  p.tone = {"smug"};
  return p;
}

std::string validation(const Persona& p) {
  auto r = validate_persona(p);
  return r ? std::string("ok") : format_content_error(r.error());
}

// Gives the persona's id and the matched phrase as "rival: imitate". The phrase comes back
// trimmed, so the expected strings carry no trailing space even where the list entry has one.
std::string guard(const Persona& p) {
  auto r = impersonation_guard(p);
  if (r) return "ok";
  const auto* phrase = std::get_if<ContentError::PolicyPhrase>(&r.error().error);
  return phrase ? phrase->id + ": " + phrase->phrase : "other error";
}

TEST(PersonaRules, Normalize) {
  auto p = sheet();
  // The no-break space at the end is two bytes in UTF-8 and must go like the plain spaces in
  // front.
  p.id = "  Ab\u00A0";
  p.name = " The Rival ";
  p.tone = {" calm ", "", "dry", "\t"};
  p.vocabulary = {" gg "};
  p.voice.elevenlabs = "  ";
  p.voice.cartesia = " c-1 ";
  p.voice.design_brief = " low ";
  // Out of range on purpose: tidying leaves the number alone, and the last expectation shows that
  // validation is what refuses it.
  p.temperature = 3.0f;
  const auto n = normalize_persona(p);
  EXPECT_EQ(n.id, "ab");
  EXPECT_EQ(n.name, "The Rival");
  EXPECT_EQ(n.tone, (std::vector<std::string>{"calm", "dry"}));
  EXPECT_EQ(n.vocabulary, (std::vector<std::string>{"gg"}));
  EXPECT_FALSE(n.voice.elevenlabs);
  EXPECT_EQ(n.voice.cartesia, "c-1");
  EXPECT_EQ(n.voice.design_brief, "low");
  EXPECT_EQ(n.temperature, 3.0f);
  EXPECT_EQ(validation(n), "temperature must be between 0 and 1.5");
}

TEST(PersonaRules, ValidateInRuleOrder) {
  const std::string bad_id = "id must be 2\u201340 lowercase letters, digits or dashes";
  struct Case {
    void (*change)(Persona&);
    std::string result;
  };
  // The changed sheet goes to validation without being tidied first, which is why " ab" and "Ab"
  // fail here although normalize_persona would turn both into "ab".
  const Case cases[] = {
      {[](Persona& p) { p.id = std::string("ab"); }, "ok"},
      {[](Persona& p) { p.id = std::string("a--b-"); }, "ok"},
      {[](Persona& p) { p.id = std::string(40, 'a'); }, "ok"},
      {[](Persona& p) { p.id = std::string("a"); }, bad_id},
      {[](Persona& p) { p.id = std::string(41, 'a'); }, bad_id},
      {[](Persona& p) { p.id = std::string("-ab"); }, bad_id},
      {[](Persona& p) { p.id = std::string("ab_c"); }, bad_id},
      {[](Persona& p) { p.id = std::string("a b"); }, bad_id},
      {[](Persona& p) { p.id = std::string("Ab"); }, bad_id},
      {[](Persona& p) { p.id = std::string(" ab"); }, bad_id},
      {[](Persona& p) {
         // Two rules are broken at once, the id and the empty name; the id's message must win
         // because it is tested first.
         p.id = std::string("A");
         p.name = std::string("");
       },
       bad_id},
      {[](Persona& p) { p.name = std::string("   "); }, "name is required"},
      {[](Persona& p) { p.role = std::string("  1234567890123456789  "); },
       "role needs a real description (at least 20 characters)"},
      {[](Persona& p) { p.role = std::string("12345678901234567890"); }, "ok"},
      {[](Persona& p) {
         // Ten letters of three bytes each: 30 bytes, yet only 10 characters, so a limit counted
         // in bytes would wrongly let this pass.
         p.role = std::string("\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042");
       },
       "role needs a real description (at least 20 characters)"},
      {[](Persona& p) {
         // The list is not empty, but both entries are blank after trimming, so it counts as
         // having no tone rule.
         p.tone = {" ", ""};
       },
       "add at least one tone rule"},
      {[](Persona& p) { p.tone = {}; }, "add at least one tone rule"},
      {[](Persona& p) { p.temperature = 1.5f; }, "ok"},
      {[](Persona& p) { p.temperature = 0.0f; }, "ok"},
      {[](Persona& p) { p.temperature = 1.51f; }, "temperature must be between 0 and 1.5"},
      {[](Persona& p) { p.temperature = -0.1f; }, "temperature must be between 0 and 1.5"},
      {[](Persona& p) { p.temperature = std::nanf(""); }, "temperature must be between 0 and 1.5"},
  };
  for (const auto& c : cases) {
    auto p = sheet();
    c.change(p);
    EXPECT_EQ(validation(p), c.result) << p.id << " / " << p.role;
  }
}

TEST(PersonaRules, GuardScansTheSheetsTextsInOrder) {
  struct Case {
    void (*change)(Persona&);
    const char* result;
  };
  // Cases that expect "ok" either put a phrase in a field the guard does not search (vocabulary,
  // tags, voice id, persona id) or use words that only come near an entry.
  const Case cases[] = {
      {[](Persona&) {}, "ok"},
      {[](Persona& p) { p.samples = {"It Sounds Like rain"}; }, "rival: sounds like"},
      {[](Persona& p) { p.vocabulary = {"sounds like "}, p.favourite_tags = {"imitate "}; }, "ok"},
      {[](Persona& p) {
         // "imitate " stands first in the text, but "sound like " is earlier in the list, so that
         // one is reported.
         p.role = std::string("You imitate everyone and sound like nobody at all.");
       },
       "rival: sound like"},
      {[](Persona& p) { p.never = {"imitate nobody"}; }, "rival: imitate"},
      {[](Persona& p) {
         // The entry is "imitate " with its space. Here the word ends its part and a line feed
         // follows, so nothing matches.
         p.tone = {"calm", "never imitate"};
       },
       "ok"},
      {[](Persona& p) { p.tagline = "No impersonation here"; }, "rival: impersonat"},
      {[](Persona& p) { p.voice.design_brief = "In The Voice Of a storm"; },
       "rival: in the voice of"},
      {[](Persona& p) { p.name = std::string("Shoutcaster Sam"); }, "rival: shoutcaster"},
      {[](Persona& p) {
         p.role = std::string("You are the real champion of this server, nobody else.");
       },
       "ok"},
      {[](Persona& p) { p.role = std::string("A famous streamer, a real person, a celebrity."); },
       "ok"},
      {[](Persona& p) { p.samples = {"Narrate it like ATTENBOROUGH."}; }, "rival: attenborough"},
      {[](Persona& p) { p.never = {"Drop the gordon ramsay act"}; }, "rival: gordon ramsay"},
      {[](Persona& p) { p.voice.cartesia = "sounds like x"; }, "ok"},
      {[](Persona& p) { p.id = std::string("Sound Like "); }, "ok"},
  };
  for (const auto& c : cases) {
    auto p = sheet();
    c.change(p);
    EXPECT_EQ(guard(p), c.result) << p.role;
    // The same sheet, phrase included, must pass once it carries a confirmation, even one whose
    // second text is empty.
    p.rights = RightsConfirmation{"2026-01-01T00:00:00Z", ""};
    EXPECT_EQ(guard(p), "ok");
  }
}

// Pins the list itself: adding, removing or reordering an entry in kGuardPhrases fails here until
// this table is changed to match.
TEST(PersonaRules, GuardTriesEachPositionInOrder) {
  // One text per position that holds that entry and no earlier one, in the list's order.
  const std::pair<const char*, const char*> positions[] = {
      {"You are Morgan, keeper of the lighthouse.", "you are morgan"},
      {"Narrate like Attenborough would.", "attenborough"},
      {"You sound like thunder.", "sound like"},
      {"It sounds like rain.", "sounds like"},
      {"Speak in the voice of a storm.", "in the voice of"},
      {"A born impersonator.", "impersonat"},
      {"Imitate the wind.", "imitate"},
      {"Imitating nobody.", "imitating"},
      {"A narrator like Morgan Freeman.", "morgan freeman"},
      {"Yell like Gordon Ramsay at a raw steak.", "gordon ramsay"},
      {"Talk like Arnold Schwarzenegger.", "arnold schwarzenegger"},
      {"A loud shoutcaster from the arena.", "shoutcaster"},
  };
  // The loop below uses one index for both arrays, so a difference in length has to stop the test
  // before positions is read past its end.
  ASSERT_EQ(std::size(positions), kGuardPhrases.size());
  for (std::size_t i = 0; i < kGuardPhrases.size(); ++i) {
    EXPECT_EQ(trim_unicode_white(kGuardPhrases[i]), positions[i].second) << i + 1;
    auto p = sheet();
    // Only the role changes, and the sheet's other texts hold no entry, so the reported phrase can
    // come only from this text.
    p.role = positions[i].first;
    EXPECT_EQ(guard(p), std::string("rival: ") + positions[i].second) << i + 1;
  }
  // Earlier positions win when a text holds several entries.
  auto p = sheet();
  // Holds both the first entry, "you are morgan", and the ninth, the full name; the first is
  // reported.
  p.role = "You are Morgan Freeman, reading the credits.";
  EXPECT_EQ(guard(p), "rival: you are morgan");
  // The fourth entry, "sounds like ", comes before the ninth. The third, "sound like ", does not
  // match, because an "s" stands where it needs a space.
  p.role = "Everything sounds like Morgan Freeman to you.";
  EXPECT_EQ(guard(p), "rival: sounds like");
}

}  // namespace
}  // namespace kestrelon
