/*
 * Pins down the JSON forms of the viewer queue: which pages are accepted, which are refused as a
 * whole, and the exact bytes of the ack and mute bodies. No network or fake service is involved.
 */
#include "providers/viewer_queue_records.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(ViewerQueueRecords, PagesAreReadWholeOrRefused) {
  auto empty = read_queue_page("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, QueuePage{});
  auto page = read_queue_page(
      R"({"muted":false,"triggers":[{"id":"1","display_name":"d","persona":"p","moment":"m",)"
      R"("context":"c","tip":5}]})");
  ASSERT_TRUE(page);
  // The unknown member "tip" is ignored and doesn't spoil the trigger.
  EXPECT_EQ(page->triggers.at(0), (QueuedTrigger{"1", "d", "p", "m", "c"}));
  struct Bad {
    std::string text;
    std::string error;
  };
  // An empty error means that only the refusal is checked. Where a text is given, its column is
  // part of the check: 56 is the brace closing the trigger that lacks moment, and 21 the closing
  // quote of the second "muted" key.
  const std::vector<Bad> bad{
      {R"({"triggers":[{"id":"1","display_name":"d","persona":"p"}]})",
       "missing field `moment` at line 1 column 56"},
      {R"({"muted":true,"muted":false})", "duplicate field `muted` at line 1 column 21"},
      {R"({"triggers":null})", ""},
      {R"({"triggers":[{"id":1,"display_name":"d","persona":"p","moment":"m"}]})", ""},
      {"[]", ""},
  };
  for (const auto& b : bad) {
    auto got = read_queue_page(b.text);
    ASSERT_FALSE(got) << b.text;
    if (!b.error.empty()) {
      EXPECT_EQ(got.error().text(), b.error);
    }
  }
}

TEST(ViewerQueueRecords, AckAndMuteBodies) {
  EXPECT_EQ(ack_body(AckReport{true, "Nice", 3.0, "c.wav", "r"}),
            R"({"ok":true,"narration_text":"Nice","audio_seconds":3.0,"clip_path":"c.wav",)"
            R"("reason":"r"})");
  // Infinity has no JSON form, so it is written as null, while the absent clip_path and reason
  // leave no member at all.
  EXPECT_EQ(ack_body(AckReport{false, "", std::numeric_limits<double>::infinity(), std::nullopt,
                               std::nullopt}),
            R"({"ok":false,"narration_text":"","audio_seconds":null})");
  EXPECT_EQ(mute_body(false), R"({"muted":false})");
}

}  // namespace
}  // namespace kestrelon
