/*
 * Checks the tag lookups and the stripping on short literal texts, with expected deliveries
 * written out as numbers, so a change to a table row used here shows up.
 */
#include "providers/delivery_tags.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(DeliveryTags, FirstKnownTagWins) {
  const Delivery whispers{0.88f, 0.6f, Emotion::calm};
  EXPECT_EQ(delivery_from_tags("[WHISPERS] careful"), whispers);
  EXPECT_EQ(delivery_from_tags("[ Whispers ]"), whispers);
  EXPECT_EQ(delivery_from_tags("[foo] [excited] go [sad]"),
            (Delivery{1.12f, 1.3f, Emotion::content}));
  EXPECT_EQ(delivery_from_tags("[with wonder] wow"), (Delivery{0.93f, 0.95f, Emotion::content}));
  // The same text gives no delivery but does give an emotion, because only the emotion lookup
  // knows this word.
  EXPECT_EQ(delivery_from_tags("[neutral] fine"), std::nullopt);
  EXPECT_EQ(emotion_from_tags("[neutral] fine"), Emotion::neutral);
  EXPECT_EQ(emotion_from_tags("[angry] x"), Emotion::angry);
  // Space around a word is trimmed but space inside it is compared as it stands, so two spaces do
  // not match "with wonder".
  EXPECT_EQ(delivery_from_tags("[with  wonder]"), std::nullopt);
  EXPECT_EQ(delivery_from_tags("no tags"), std::nullopt);
  EXPECT_EQ(delivery_from_tags("open [sad but never closed"), std::nullopt);
  EXPECT_EQ(delivery_from_tags("[a [whispers] b]"), std::nullopt);
  // Only A-Z are lowered: a capital with an accent does not match.
  EXPECT_EQ(delivery_from_tags("[S\xc3\x80"
                               "D]"),
            std::nullopt);
  EXPECT_EQ(emotion_name(Emotion::content), "content");
}

TEST(DeliveryTags, StripRemovesBracketsAndCollapsesSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last case has a no-break space and an ideographic space at its ends, so trimming must
  // cover more than ASCII.
  const Case cases[] = {
      {"Nice [laughs]  shot!", "Nice shot!"},
      {"a]b", "a]b"},
      {"[whispers] hey", "hey"},
      {"wait [unclosed", "wait"},
      {"a\t\tb  c", "a\t\tb c"},
      {"[a [b] c] d", "d"},
      {"\xc2\xa0 x \xe3\x80\x80", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrelon
