/*
 * Pins the JSON text of activity entries: which keys appear, their order, the escaping and the
 * kind names. New entries have an unpredictable id and time, so the exact text is built from the
 * entry itself or from an entry with fixed values.
 */
#include "core/activity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon {
namespace {

ActivityEntry fixed(ActivityKind kind, std::string message) {
  ActivityEntry e;
  e.id = "00000000-0000-4000-8000-000000000000";
  e.at_ms = 1700000000123;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

TEST(ActivityEntry, NewEntryHasFreshIdWallTimeAndOnlyTheFourKeys) {
  const auto a = activity_entry_new(ActivityKind::status, "Session started");
  const auto b = activity_entry_from_str(ActivityKind::status, "Session started");
  EXPECT_EQ(a.id.size(), 36u);
  // 8 + 1 + 4 + 1 = 14 is the first digit of the UUID's third group, which holds the version.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(a.id, b.id);
  EXPECT_GT(a.at_ms, 1'600'000'000'000u);
  // Equality is allowed because both entries can fall in the same millisecond.
  EXPECT_LE(a.at_ms, b.at_ms);
  EXPECT_EQ(serialize_activity_entry(a), R"({"id":")" + a.id + R"(","at_ms":)" +
                                             std::to_string(a.at_ms) +
                                             R"(,"kind":"status","message":"Session started"})");
}

TEST(ActivityEntry, OptionalMembersOnlyWhenPresentInDeclaredOrder) {
  auto e = with_persona_id(fixed(ActivityKind::spoke, "Said \"hi\"\n"), "old");
  e = with_persona_id(std::move(e), "naturalist");
  // Set before caption and timing but printed last: the order comes from the record's field list.
  // The unset event leaves no key, while unset latencies inside timing print as null.
  e.path = "/clips/a.wav";
  e.caption = "hi";
  e.timing = LineTiming{812, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_activity_entry(e),
            R"({"id":"00000000-0000-4000-8000-000000000000","at_ms":1700000000123,)"
            R"("kind":"spoke","message":"Said \"hi\"\n","caption":"hi",)"
            R"("persona_id":"naturalist","timing":{"ttft_ms":812,"ttfa_ms":null,"total_ms":null},)"
            R"("path":"/clips/a.wav"})");
}

TEST(ActivityEntry, KindNamesInOrder) {
  std::string all;
  for (std::size_t k = 0; k < kActivityKindNames.size(); ++k) {
    all += json::to_text(static_cast<ActivityKind>(k));
  }
  EXPECT_EQ(all, R"("status""trigger""writing""line""speaking""spoke""skipped""stinger""error")"
                 R"("config""heard""clip")");
}

}  // namespace
}  // namespace kestrelon
