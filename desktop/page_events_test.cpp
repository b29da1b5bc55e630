#include "desktop/page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kestrelon::desktop {
namespace {

// The events a delivery script carries, as "name=payload" in order. The script hands the
// page one JSON text: it is taken back out of the script and read as the page reads it.
std::vector<std::string> delivered(const std::string& script) {
  const std::string open = "JSON.parse(";
  const std::size_t from = script.find(open);
  const std::size_t to = script.rfind("));void 0");
  if (from == std::string::npos || to == std::string::npos) return {"not a delivery script"};
  auto text =
      json::parse(std::string_view(script).substr(from + open.size(), to - from - open.size()));
  if (!text || !text->is_string()) return {"no JSON text in the script"};
  auto list = json::parse(text->as_string());
  if (!list || !list->is_array()) return {"the JSON text is no list"};
  std::vector<std::string> out;
  const json::Array& items = list->as_array();
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    out.push_back(items[i].as_string() + "=" + json::write(items[i + 1]));
  return out;
}

TEST(PageEventQueue, OneBatchOnItsWayAtATimeInTheOrderTheyCame) {
  PageEventQueue queue({});
  EXPECT_TRUE(queue.push("entry", R"({"n":1})"));
  EXPECT_FALSE(queue.push("entry", R"({"n":2})"));
  // A payload that would end a script element, or a string, stays a JSON text.
  EXPECT_FALSE(queue.push("note\"", R"("</script><b>'")"));
  auto script = queue.take_script();
  ASSERT_TRUE(script);
  EXPECT_EQ(delivered(*script), (std::vector<std::string>{R"(entry={"n":1})", R"(entry={"n":2})",
                                                          "note\"=\"</script><b>'\""}));
  EXPECT_EQ(queue.waiting(), 0u);
  // The batch is still in the page: a new event waits for it.
  EXPECT_FALSE(queue.push("entry", "3"));
  EXPECT_EQ(delivered(*queue.take_script()), std::vector<std::string>{"entry=3"});
  // Nothing waits: the queue goes idle, and the next event has to be sent for.
  EXPECT_FALSE(queue.take_script());
  EXPECT_TRUE(queue.push("entry", "4"));
}

TEST(PageEventQueue, OnlyTheLatestStatusWaits) {
  PageEventQueue queue({"hotkeys"});
  queue.push("hotkeys", "1");
  queue.push("entry", "\"a\"");
  queue.push("hotkeys", "2");
  queue.push("entry", "\"b\"");
  queue.push("hotkeys", "3");
  EXPECT_EQ(queue.waiting(), 3u);
  EXPECT_EQ(delivered(*queue.take_script()),
            (std::vector<std::string>{"entry=\"a\"", "entry=\"b\"", "hotkeys=3"}));
  EXPECT_EQ(queue.take_dropped(), 0u);
}

TEST(PageEventQueue, BeyondTheBoundTheOldestGoAndAreCountedButAStatusStays) {
  PageEventQueue queue({"hotkeys"});
  queue.push("hotkeys", "0");
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < kPageEventsMax - 1 + extra; ++i)
    queue.push("entry", std::to_string(i));
  EXPECT_EQ(queue.waiting(), kPageEventsMax);
  EXPECT_EQ(queue.take_dropped(), extra);
  EXPECT_EQ(queue.take_dropped(), 0u);
  const std::vector<std::string> events = delivered(*queue.take_script());
  ASSERT_EQ(events.size(), kPageEventsMax);
  EXPECT_EQ(events.front(), "hotkeys=0");
  EXPECT_EQ(events[1], "entry=" + std::to_string(extra));
  EXPECT_EQ(events.back(), "entry=" + std::to_string(kPageEventsMax - 2 + extra));
}

}  // namespace
}  // namespace kestrelon::desktop
