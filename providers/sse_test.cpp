/*
 * Checks that SseSplitter yields the same event texts however the byte stream is cut. The split
 * helper feeds a body in chunks, pops until nothing is left after each feed, then calls finish and
 * pops again, since a last event without its blank line can only be known complete at the end. The
 * size cap has its own test, where feed answers false.
 */
#include "providers/sse.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

std::vector<std::string> split(std::string_view body, std::size_t chunk) {
  SseSplitter s;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    EXPECT_TRUE(s.feed(body.substr(i, chunk)));
    while (auto e = s.pop())
      out.push_back(*e);
  }
  s.finish();
  while (auto e = s.pop())
    out.push_back(*e);
  return out;
}

TEST(SseSplitter, EventsAnyChunking) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"two events", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"last without blank line", "data: a\n\ndata: b", {"a", "b"}},
      {"two data lines", "data: x\ndata:  y\n\n", {"x\ny"}},
      {"empty value and no colon", "data:\n\ndata\n\n", {""}},
      {"other fields", "event: ping\nid: 3\n: comment\n\ndata: z\n\n", {"z"}},
      {"crlf lines", "data: a\r\ndata: b\r\n\n", {"a\nb"}},
      {"cr elsewhere stays", "data: a\rb \n\n", {"a\rb "}},
      {"crlf crlf is one event", "data: a\r\n\r\ndata: b\r\n\r\n", {"a\nb"}},
      {"leading unicode space", "data:\xc2\xa0\tv\n\n", {"v"}},
      {"invalid utf-8", "data: \xff\n\n", {"\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    // Chunks of 1 and 2 bytes cut through field names, line ends and multi-byte characters; the
    // last size feeds the body whole.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.body.size()}) {
      EXPECT_EQ(split(c.body, chunk), c.events) << c.name << " in chunks of " << chunk;
    }
  }
}

TEST(SseSplitter, RefusesAnEventBeyondTheCap) {
  SseSplitter s(16);
  // These 15 bytes fit the cap of 16; the 22 bytes fed below do not, and are refused before a line
  // end arrives.
  EXPECT_TRUE(s.feed("data: 0123456\n\n"));
  EXPECT_EQ(s.pop(), "0123456");
  EXPECT_FALSE(s.feed("data: 0123456789abcdef"));
}

}  // namespace
}  // namespace kestrelon
