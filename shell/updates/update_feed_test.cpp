/*
 * Checks the version order and the feed reader against fixed texts. Well-formed feeds are built by
 * feed_text, which always writes a version and a "linux-test" package and lets a test replace the
 * date and notes. Broken feeds are mostly written out by hand, and each must fail with its own
 * message.
 */
#include "shell/updates/update_feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/updates/update_feed_test_support.hpp"

namespace kestrelon {
namespace {

TEST(UpdateFeed, VersionsCompareByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    // No value means that one of the two is not a version.
    std::optional<int> order;
  };
  // "0.1.9" is older than "0.1.11" because 9 is less than 11, though as text it would sort after
  // it. "-1" is refused since the dash leaves no number before it.
  const Case cases[] = {
      {"0.1.11", "0.1.11", 0},
      {"0.1.12", "0.1.11", 1},
      {"0.1.9", "0.1.11", -1},
      {"0.2", "0.1.11", 1},
      {"1.0.0", "1", 0},
      {"v0.2.0", "0.1.11", 1},
      {"0.2.0-beta", "0.2.0", -1},
      {"0.2.0-beta", "0.1.11", 1},
      {"0.2.0-a", "0.2.0-b", -1},
      {"0.2.0+build5", "0.2.0", 0},
      {"", "0.1.11", std::nullopt},
      {"0.x", "0.1", std::nullopt},
      {"0..1", "0.1", std::nullopt},
      {"-1", "0.1", std::nullopt},
      {"0.1-", "0.1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateFeed, FeedGivesANewerReleaseForThisSystem) {
  const std::string url = "https://downloads.example/k.tar";
  auto found = read_update_feed(feed_text("0.2.0", url, "SIG"), "0.1.11", "linux-test");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*found)->notes, "Faster.");
  EXPECT_EQ((*found)->url, url);
  // The keys are written in alphabetical order, not in the order they were set.
  EXPECT_EQ(json::write(found_update_value(**found)),
            R"({"body":"Faster.","date":"2026-12-01T10:00:00Z","version":"0.2.0"})");

  // The same or an older release: nothing to do, whatever the rest holds.
  for (const char* v : {"0.1.11", "0.1.2", "0.1.11-rc1"}) {
    auto none = read_update_feed(feed_text(v, url, "SIG"), "0.1.11", "linux-test");
    ASSERT_TRUE(none) << v;
    EXPECT_FALSE(*none) << v;
  }
  // The empty last argument drops both date and notes, which must give null and an empty body.
  auto bare = read_update_feed(feed_text("0.2.0", url, "SIG", ""), "0.1.11", "linux-test");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->date, std::nullopt);
  EXPECT_EQ(json::write(found_update_value(**bare)),
            R"({"body":"","date":null,"version":"0.2.0"})");

  // Each text passes the checks that come before the one it is meant to fail, so the order of
  // checks in the reader matters. {"version":"soon"} has no packages either, but the version is
  // refused first.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "the update feed is not valid JSON"},
      {"[]", "not an object"},
      {R"({"packages":{}})", "has no version"},
      {R"({"version":"soon"})", "is not a version: soon"},
      {R"({"version":"0.2.0","packages":{"windows-x86_64":{}}})", "no package for linux-test"},
      {feed_text("0.2.0", "http://downloads.example/k.tar", "SIG"), "address is not usable"},
      {feed_text("0.2.0", "ftp://downloads.example/k.tar", "SIG"), "address is not usable"},
      {R"({"version":"0.2.0","packages":{"linux-test":{"url":"https://a.example/k"}}})",
       "has no signature"},
      {feed_text("0.2.0", url, "SIG", R"("date":5,)"), "date is not text"},
  };
  for (const auto& [text, want] : bad) {
    auto r = read_update_feed(text, "0.1.11", "linux-test");
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace kestrelon
