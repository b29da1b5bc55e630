/*
 * Checks the matching rules against small hand-made presets, mostly through tables of input and
 * expected result. callout_preset feeds the priority and transcript tests; the tie, empty-phrase
 * and remap tests build their own presets so that one rule at a time decides the outcome. Inside
 * the loops EXPECT is used and the input is printed, so one failing case does not hide the rest.
 */
#include "core/event_match.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

GamePreset callout_preset() {
  GamePreset p;
  p.events = {{"ace", EventDef{}},
              {"cheer", EventDef{}},
              {"nice", EventDef{}},
              {"wow", EventDef{std::nullopt, Priority::urgent, std::nullopt, std::nullopt}}};
  // "go go" and "oh my" are both five bytes long, which sets up a tie that priority must break.
  // "empty" has no phrases, so it can't match.
  p.callouts = {{"ace", {"ACE"}},
                {"cheer", {"go go"}},
                {"nice", {"nice shot", "nice"}},
                {"wow", {"oh my", "gogo!"}},
                {"empty", {}}};
  return p;
}

TEST(EventMatch, DefaultPriorityTable) {
  struct Case {
    const char* id;
    Priority priority;
  };
  const Case cases[] = {{"kill", Priority::high},     {"Kill", Priority::normal},
                        {"kills", Priority::normal},  {"posterized", Priority::high},
                        {"squad", Priority::low},     {"beautiful", Priority::low},
                        {"custom", Priority::normal}, {"", Priority::normal}};
  for (const auto& c : cases)
    EXPECT_EQ(default_priority(c.id), c.priority) << c.id;
  auto preset = callout_preset();
  EXPECT_EQ(effective_priority(preset, "wow"), Priority::urgent);
  EXPECT_EQ(effective_priority(preset, "ace"), Priority::high);  // defined without priority
  // "quiet" is not among the preset's events, so its rank comes from the word table.
  EXPECT_EQ(effective_priority(preset, "quiet"), Priority::low);
}

TEST(EventMatch, MatchTranscript) {
  const auto preset = callout_preset();
  struct Case {
    const char* heard;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {"WHAT A NICE SHOT", "nice"},  // longer phrase, case folded on both sides
      {"that was an ace", "ace"},    // the phrase is written in capitals
      {"nice one", "nice"},           {"grace under fire", "ace"},  // no word boundaries
      {"go go, oh my", "wow"},  // equal length: the higher priority beats the lower id
      {"nothing here", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_transcript(preset, c.heard), c.event) << c.heard;

  GamePreset ties;
  // No events are defined and the ids are in neither word table, so all three rank as normal. "xy
  // yx" holds "xy" and "yx" but not "xyx"; "xyx" holds all three, and the longest wins.
  ties.callouts = {{"b", {"xy"}}, {"a", {"yx"}}, {"c", {"xyx"}}};
  EXPECT_EQ(match_transcript(ties, "xy yx"), "a");  // equal priorities: the lowest id
  EXPECT_EQ(match_transcript(ties, "xyx"), "c");
  EXPECT_EQ(match_transcript(GamePreset{}, "anything"), std::nullopt);
}

TEST(EventMatch, EmptyPhraseMatchesEverythingWithLengthZero) {
  GamePreset p;
  // Three empty phrases match any text with length 0, so priority and then id order decide among
  // them; "loot" has length 4 and beats them when it is heard.
  p.callouts = {{"zzz", {""}}, {"kill", {""}}, {"idle", {""}}, {"loot", {"loot"}}};
  EXPECT_EQ(match_transcript(p, "found loot"), "loot");
  EXPECT_EQ(match_transcript(p, "something"), "kill");  // high beats normal among empties
  EXPECT_EQ(match_transcript(p, ""), "kill");
  p.callouts.erase("kill");
  EXPECT_EQ(match_transcript(p, "x"), "idle");  // then the lowest id
}

TEST(EventMatch, SlotsAndRemap) {
  GamePreset old_preset;
  old_preset.events = {{"kill", {}}, {"frag", {}}, {"loot", {}}};
  // "frag" sits in two slots whose new events differ. Slot-name order picks a_primary, so the
  // remap gives "takedown" and not the "kill" of b_primary.
  old_preset.slots = {{"b_primary", "frag"}, {"a_primary", "frag"}, {"secondary", "loot"}};
  GamePreset new_preset;
  new_preset.events = {{"kill", {}}, {"takedown", {}}};
  new_preset.slots = {{"a_primary", "takedown"}, {"b_primary", "kill"}, {"other", "x"}};

  EXPECT_EQ(slot_for_event(old_preset, "frag"), "a_primary");
  EXPECT_EQ(slot_for_event(old_preset, "kill"), std::nullopt);

  struct Case {
    const char* id;
    std::optional<std::string> result;
  };
  // "kill" has no old slot but exists in the new preset and is kept. "loot" has a slot that the
  // new preset lacks, and "unknown" has no slot at all, so neither can be carried over.
  const Case cases[] = {
      {"custom", "custom"},   {"kill", "kill"},          {"frag", "takedown"},
      {"loot", std::nullopt}, {"unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remap_preset_event(old_preset, new_preset, c.id), c.result) << c.id;
  }
  // The new slot's event is taken as stored, even when the new preset lacks it.
  new_preset.slots["secondary"] = "missing";
  EXPECT_EQ(remap_preset_event(old_preset, new_preset, "loot"), "missing");
}

}  // namespace
}  // namespace kestrelon
