/*
 * Pins the exact bytes of the prompts and the edge cases of reply cleaning. The prompt tests write
 * out the whole expected text from the public constants and compare it at once, so a moved
 * section, a lost blank line or a changed separator fails. The reply tests run small inputs
 * through the cleaning functions, and the last test covers the trimming they rely on.
 */
#include "core/prompt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon {
namespace {

// The sizes catch any edit to a fixed text that changes its length; a deliberate one must update
// the number here. The two prefix checks catch a text table that has slipped out of step with its
// enum.
TEST(PromptTexts, FixedTextsHaveTheirByteCounts) {
  EXPECT_EQ(kDeliveryTagsBlock.size(), 351u);
  EXPECT_EQ(kVarietyBlock.size(), 512u);
  EXPECT_EQ(kOutputBlock.size(), 357u);
  EXPECT_EQ(kContentBlock.size(), 416u);
  EXPECT_EQ(kIdentityLine.size(), 121u);
  EXPECT_EQ(kRightsIdentityLine.size(), 131u);
  EXPECT_EQ(kFamilySafeLine.size(), 84u);
  EXPECT_EQ(situation_text(Situation::pve_event).substr(0, 30), "A cooperative PvE event is act");
  EXPECT_EQ(vibe_text(Vibe::match_energy).substr(0, 22), "Match the intensity of");
}

// Fills every optional list so that each conditional section appears. It leaves rights unset,
// which selects the ordinary identity line.
Persona full_persona() {
  Persona p;
  p.role = "You are R.";
  p.tone = {"t1", "t2"};
  p.vocabulary = {"ace", "clutch"};
  p.never = {"n1", "n2"};
  p.samples = {"s1"};
  p.favourite_tags = {"[sighs]", "[gasps]"};
  return p;
}

GamePreset preset(std::string notes) {
  GamePreset g;
  g.name = "G";
  g.description = "D";
  g.player_term = "P";
  g.context_notes = std::move(notes);
  return g;
}

TEST(SystemPrompt, EveryPartInOrder) {
  // Squad is given first and twice, yet the expected text has solo first and squad once.
  const PromptOptions options{
      {Situation::squad, Situation::solo, Situation::squad}, 8, true, Vibe::hype};
  std::string output(kOutputBlock);
  // 16 is the length of "Maximum 30 words". Replacing it once is enough because the block holds
  // the phrase once.
  output.replace(output.find("Maximum 30 words"), 16, "Maximum 8 words");
  const std::string expected =
      "You are R.\n\n"
      "GAME: \"G\" - D. Players are called \"P\". Notes here.\n\n"
      "CURRENT SITUATION:\n- " +
      std::string(situation_text(Situation::solo)) + "\n- " +
      std::string(situation_text(Situation::squad)) +
      "\n\n"
      "YOUR STYLE:\n- t1\n- t2\n"
      "- Rotate freely through vocabulary like: \"ace\", \"clutch\"\n"
      "- Never: n1; n2\n\n"
      "VIBE: " +
      std::string(vibe_text(Vibe::hype)) +
      "\n\n"
      "EXAMPLES OF YOUR VOICE (do not repeat these):\n- s1\n\n" +
      std::string(kDeliveryTagsBlock) + "\nThis persona favours: [sighs] [gasps]\n\n" +
      std::string(kVarietyBlock) + "\n\n" + output + "\n\n" + std::string(kContentBlock) + "\n" +
      std::string(kIdentityLine) + "\n" + std::string(kFamilySafeLine);
  EXPECT_EQ(build_system_prompt(options, full_persona(), preset("Notes here.")), expected);
}

// The style heading and its blank line stay even without rules, whereas the situation, examples
// and favourite tags vanish with their headings. Rights with an empty second field still select
// the rights holder's line, and a limit of 30 leaves the output block as stored.
TEST(SystemPrompt, EmptyPartsAreLeftOut) {
  Persona p;
  p.role = "R";
  p.rights = RightsConfirmation{"2026-01-01T00:00:00Z", ""};
  const PromptOptions options{{}, 30, false, Vibe::funny};
  const std::string expected =
      "R\n\nGAME: \"G\" - D. Players are called \"P\".\n\nYOUR STYLE:\n\nVIBE: " +
      std::string(vibe_text(Vibe::funny)) + "\n\n" + std::string(kDeliveryTagsBlock) + "\n\n" +
      std::string(kVarietyBlock) + "\n\n" + std::string(kOutputBlock) + "\n\n" +
      std::string(kContentBlock) + "\n" + std::string(kRightsIdentityLine);
  EXPECT_EQ(build_system_prompt(options, p, preset("")), expected);
}

// Without history the two optional sections leave no trace, not even an empty line.
TEST(UserPrompt, Forms) {
  EXPECT_EQ(build_user_prompt("A kill", {}, {}), "Current moment: A kill\n\nGenerate the line:");
  EXPECT_EQ(build_user_prompt("A kill", {"one", "two"}, {"loot", "kill"}),
            "Current moment: A kill\n"
            "Recent events: loot \xE2\x86\x92 kill\n"
            "Your recent lines (do not repeat their openings or descriptors):\n- one\n- two\n\n"
            "Generate the line:");
}

TEST(CleanReply, Cases) {
  struct Case {
    const char* reply;
    std::optional<std::string> line;
  };
  // The rejected replies include one made only of quotes, which strips down to nothing. Single
  // quotes are kept. The two alphabet labels sit on either side of the limit, with the colon at
  // byte 20 and at byte 21. The broken and lower-case markers pass through as ordinary lines.
  const Case cases[] = {
      {"[SKIP]", std::nullopt},
      {"  [SKIP] \n", std::nullopt},
      {"Nothing here [SKIP]", std::nullopt},
      {"[SKIP] really", std::nullopt},
      {"   ", std::nullopt},
      {"\"\"\xE2\x80\x9C", std::nullopt},
      {"\xE2\x80\x9C[gasps] What a shot!\xE2\x80\x9D", "[gasps] What a shot!"},
      {"\"'Quoted' inside\"", "'Quoted' inside"},
      {"\xC2\xA0 \"  [sighs] Again.  \"\xE2\x80\x83", "[sighs] Again."},
      {"Naturalist: [whispers] Remarkable.", "[whispers] Remarkable."},
      {"[whispers] Note: remarkable.", "[whispers] Note: remarkable."},
      {"Look at this: a kill.", "Look at this: a kill."},
      {"ABCDEFGHIJKLMNOPQRST: twenty", "twenty"},
      {"ABCDEFGHIJKLMNOPQRSTU: twenty-one", "ABCDEFGHIJKLMNOPQRSTU: twenty-one"},
      {"Label:", std::nullopt},
      {"[SKIP", "[SKIP"},
      {"[skip]", "[skip]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_reply(c.reply), c.line) << c.reply;
  EXPECT_TRUE(contains_skip("x[SKIP]y"));
  EXPECT_FALSE(contains_skip("[Skip]"));
}

TEST(ReactionLines, NumberedListWithBlankAndSkipLines) {
  const std::string reply = "1. [gasps] No way!\r\n2) [sighs] Again?\n\n- [SKIP]\n";
  // With a count of 2 reading stops before the skip line; with 5 it runs to the end, and the blank
  // and skip lines are dropped.
  EXPECT_EQ(reaction_lines(reply, 2),
            (std::vector<std::string>{"[gasps] No way!", "[sighs] Again?"}));
  EXPECT_EQ(reaction_lines(reply, 5),
            (std::vector<std::string>{"[gasps] No way!", "[sighs] Again?"}));
  EXPECT_EQ(reaction_lines("100 percent\n  3. - last", 5),
            (std::vector<std::string>{"percent", "- last"}));  // a blank ends the strip
  // A count of zero returns nothing even when usable lines exist.
  EXPECT_TRUE(reaction_lines("a\nb", 0).empty());
  EXPECT_TRUE(reaction_lines("", 3).empty());
}

TEST(TrimUnicodeWhite, BothEndsOnly) {
  // An ideographic space in front and a line separator behind are trimmed, while the blank between
  // the letters stays.
  EXPECT_EQ(trim_unicode_white("\t\xE3\x80\x80 a b \xE2\x80\xA8\n"), "a b");
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \x8B escape.
  EXPECT_EQ(trim_unicode_white("\xE2\x80\x8B"
                               "a"),
            "\xE2\x80\x8B"
            "a");  // zero width: not white
  // A lone lead byte is an incomplete UTF-8 sequence and must come back unchanged.
  EXPECT_EQ(trim_unicode_white("\xC2"), "\xC2");
}

}  // namespace
}  // namespace kestrelon
