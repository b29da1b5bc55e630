/*
 * These tests push text into a TextChunker in parts and compare the pieces it gives back. The run
 * helper does a whole reply: it pushes every part, then flushes once for what is left, and a table
 * of cases compares its result with the expected pieces. The other tests drive one chunker by
 * hand, since they depend on what a single push holds back or releases. Three of those set
 * first_sent, so that the first-piece limit is out of play and the longer limits decide.
 */
#include "providers/chunker.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

using Pieces = std::vector<std::string>;

// Pushes each part, then flushes; every piece in order.
Pieces run(const std::vector<std::string>& parts) {
  // A new chunker for each run, so that the first-piece rule applies again in every case.
  TextChunker ch;
  Pieces out;
  for (const auto& p : parts) {
    for (auto& piece : chunker_push(ch, p))
      out.push_back(std::move(piece));
  }
  // The flush gives an empty string when nothing is left, which is not a piece; without this test
  // the white-space case would yield one empty piece.
  if (auto rest = chunker_flush(ch); !rest.empty()) out.push_back(rest);
  return out;
}

// Splits like a streamed reply: each part after the first keeps the space before it, so joining
// the parts gives the text back. "a bc" becomes "a" and " bc".
Pieces words_of(std::string_view text) {
  Pieces parts;
  std::size_t i = 0;
  while (i < text.size()) {
    // Searching from i + 1 steps over the space that begins this part; from i it would be found
    // again and the loop would never advance.
    std::size_t j = text.find(' ', i + 1);
    if (j == std::string_view::npos) j = text.size();
    parts.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(Chunker, CutsAsTheRulesSay) {
  struct Case {
    std::string name;
    Pieces parts;
    Pieces expected;
  };
  const std::string long_words = repeat("word ", 40);
  // The expected cuts follow from the default lengths. In "word boundary" the first piece has 35
  // bytes, and " need" brings the buffer to 40, the first-piece length. In "long run of words" the
  // pieces have 39, 154 and 4 bytes, below the limits of 40 and 160.
  const std::vector<Case> cases = {
      {"sentences", {"Great shot. Now push them back."}, {"Great shot.", "Now push them back."}},
      {"decimal", {"It is 3.5 now"}, {"It is 3.5 now"}},
      {"ellipsis", {"Wait... what was that? No way."}, {"Wait... what was that?", "No way."}},
      {"unicode ellipsis", {"Wait\u2026 what"}, {"Wait\u2026 what"}},
      {"word boundary",
       words_of("Okay so the thing is that we really need to rotate now"),
       {"Okay so the thing is that we really", "need to rotate now"}},
      {"clause beats words",
       {"Oh, nice one there buddy you really got him with that flick wow"},
       {"Oh,", "nice one there buddy you really got him with that flick wow"}},
      {"leading tag",
       {"[excited] Oh my gosh that was absolutely insane"},
       {"[excited] Oh my gosh that was", "absolutely insane"}},
      {"unclosed bracket", {"Go [now. Right! there. ok"}, {"Go [now. Right! there. ok"}},
      {"long run of words",
       {long_words},
       {repeat("word ", 7) + "word", repeat("word ", 30) + "word", "word"}},
      {"white space only", {"   ", "\n"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.parts), c.expected) << c.name;
}

TEST(Chunker, WaitsForWhatFollowsAFullStop) {
  TextChunker ch;
  // A full stop at the end of the buffer may still become "3.5" or "...", so nothing comes out
  // until the next part shows white space after it.
  EXPECT_TRUE(chunker_push(ch, "Nice.").empty());
  EXPECT_EQ(chunker_push(ch, " Next"), Pieces{"Nice."});
  EXPECT_EQ(chunker_flush(ch), "Next");
  EXPECT_TRUE(ch.buffer.empty());
}

TEST(Chunker, SoftLengthCutsAtTheLastClauseMark) {
  TextChunker ch;
  ch.first_sent = true;
  // 40 + 5 + 40 + 9 bytes make 94, past the soft length of 90 and short of the hard one of 160.
  // Both "one," and "two;" could end a piece, and the later mark must win.
  std::string text = repeat("abc ", 10) + "one, " + repeat("def ", 10) + "two; rest";
  ASSERT_GE(text.size(), 90u);
  ASSERT_LT(text.size(), 160u);
  auto pieces = chunker_push(ch, text);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], repeat("abc ", 10) + "one, " + repeat("def ", 10) + "two;");
  EXPECT_EQ(chunker_flush(ch), "rest");
}

TEST(Chunker, LengthRuleMaySplitATag) {
  TextChunker ch;
  ch.first_sent = true;
  // The tag opens at byte 151 and closes at byte 166, so the hard length of 160 is reached while
  // the tag is still open.
  std::string text = std::string(150, 'a') + " [very long tag] b";
  auto pieces = chunker_push(ch, text);
  ASSERT_EQ(pieces.size(), 1u);
  // Inside the tag nothing is tested; its closing bracket forces the cut, at the last
  // white space, which lies inside the tag.
  EXPECT_EQ(pieces[0], std::string(150, 'a') + " [very long");
  EXPECT_EQ(chunker_flush(ch), "tag] b");
}

TEST(Chunker, NeverCutsACharacterStillArriving) {
  TextChunker ch;
  ch.first_sent = true;
  // "é" arrives in two parts just where the length rule forces a cut.
  EXPECT_TRUE(chunker_push(ch, std::string(159, 'a') + "\xC3").empty());
  // With 159 letters the lead byte is the 160th. The piece comes out one byte over the limit, at
  // 161, because the character is kept whole.
  EXPECT_EQ(chunker_push(ch, "\xA9 b"), Pieces{std::string(159, 'a') + "\xC3\xA9"});
  EXPECT_EQ(chunker_flush(ch), "b");
}

}  // namespace
}  // namespace kestrelon
