/*
 * Drives the director through scripted pushes and a clock that moves only when a test advances it,
 * so ages, gaps and mutes are checked to the nanosecond. The fixture's helpers stamp items with
 * the current time and turn an answer into a string, either the batch's text or the wait in
 * milliseconds. An answer that is a batch has already removed its items, so later checks in a test
 * depend on the earlier ones. Where the gap matters, the test itself calls mark_spoken.
 */
#include "core/director.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

class DirectorTest : public ::testing::Test {
 protected:
  // Declared before d, which keeps a pointer to it, so that the clock is built first and destroyed
  // last.
  ManualClock clock;
  Director d{1.0f, clock};
  // Only the descriptions matter here: pushes bring their own priority, and the director does not
  // read the one given for kill.
  EventDefs events{{"kill", EventDef{"A kill", Priority::high, std::nullopt, std::nullopt}},
                   {"loot", EventDef{"Looting", std::nullopt, std::nullopt, std::nullopt}},
                   {"custom", EventDef{"Free text", std::nullopt, std::nullopt, std::nullopt}}};

  MomentItem item(std::string event_id, Priority priority,
                  std::optional<std::string> detail = std::nullopt) {
    MomentItem m;
    m.event_id = std::move(event_id);
    m.priority = priority;
    m.detail = std::move(detail);
    m.queued_at = clock.now();
    m.id = new_uuid();
    return m;
  }
  MomentItem paid(std::string event_id, Priority priority, std::string request_id) {
    return attach_request(item(std::move(event_id), priority), ViewerRequest{request_id, "viewer"});
  }
  void push(MomentItem m) { director_push(d, std::move(m), events); }
  MomentBatch next() { return director_next(d, events); }
  // The batch's text, or the wait as "wait <ms>".
  std::string next_text() {
    auto b = next();
    if (auto* w = b.wait()) {
      return "wait " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(w->duration).count());
    }
    return b.batch()->text;
  }
};

TEST(DirectorDraw, FirstFiveFractionsFromTheSeed) {
  std::uint64_t state = kDirectorSeed;
  // Each draw is a multiple of 2^-24, which both float and double hold exactly, so plain equality
  // is right.
  const double expected[] = {0.052790820598602295, 0.33112025260925293, 0.6573173403739929,
                             0.48996037244796753, 0.5658086538314819};
  for (double u : expected)
    EXPECT_EQ(static_cast<double>(director_draw(state)), u);
}

TEST_F(DirectorTest, RenderMoment) {
  struct Case {
    const char* event_id;
    std::optional<std::string> detail;
    const char* text;
  };
  const Case cases[] = {
      {"kill", std::nullopt, "A kill"},
      {"kill", "two at once", "A kill. two at once"},
      {"custom", "my words", "my words"},
      {"custom", std::nullopt, "Free text"},
      {"unknown", std::nullopt, "Event: unknown"},
      {"unknown", "heard this", "heard this"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_moment(item(c.event_id, Priority::normal, c.detail), events), c.text);
  }
  EventDefs no_description{{"kill", EventDef{}}};
  EXPECT_EQ(render_moment(item("kill", Priority::normal), no_description), "Event: kill");
  EXPECT_EQ(render_moment(item("custom", Priority::normal, "x"), {}), "x");
}

TEST_F(DirectorTest, ContextBecomesBackgroundOfTheNextBatch) {
  // Four words for three places: a, the oldest, is pushed out.
  for (const char* words : {"a", "b", "c", "d"})
    push(item("custom", Priority::context, words));
  EXPECT_TRUE(d.queue.empty());
  EXPECT_EQ(next_text(), "wait 100");
  push(item("kill", Priority::normal));
  push(item("loot", Priority::normal));
  EXPECT_EQ(next_text(), "A kill Then: Looting Then: (Background: b; c; d)");
  EXPECT_TRUE(d.background.empty());
  mark_spoken(d, "line");
  // Ten seconds clear the four-second gap that mark_spoken just started.
  clock.advance(10s);
  push(item("kill", Priority::normal));
  EXPECT_EQ(next_text(), "A kill");
}

TEST_F(DirectorTest, PacingByHeadPriority) {
  // The first moment of a session goes at once, even a low one.
  push(item("quiet", Priority::low));
  auto first = next();
  ASSERT_TRUE(first.batch());
  EXPECT_EQ(first.batch()->event_ids, std::vector<std::string>{"quiet"});
  d.speaking = true;
  push(item("loot", Priority::normal));
  EXPECT_EQ(next_text(), "wait 50");
  // No line is remembered, but the gap starts all the same.
  mark_spoken(d, std::nullopt);
  EXPECT_TRUE(d.spoken_lines.empty());
  clock.advance(1s);

  struct Case {
    Priority priority;
    const char* result;
  };
  // One second of quiet has passed, so the waits are 4 - 1, 2 - 1 and 8 - 1 seconds; urgent skips
  // the gap.
  const Case cases[] = {{Priority::normal, "wait 3000"},
                        {Priority::high, "wait 1000"},
                        {Priority::low, "wait 7000"},
                        {Priority::urgent, "Event: x"}};
  for (const auto& c : cases) {
    // A wait leaves its item queued, and the next x would merge with it and keep the higher of the
    // two priorities.
    d.queue.clear();
    push(item("x", c.priority));
    EXPECT_EQ(next_text(), c.result) << priority_name(c.priority);
  }
  // Urgent goes even while a line is in progress.
  d.speaking = true;
  push(item("x", Priority::urgent));
  auto urgent = next();
  ASSERT_TRUE(urgent.batch());
  EXPECT_TRUE(urgent.batch()->urgent);
  EXPECT_EQ(urgent.batch()->priority, Priority::urgent);
}

TEST_F(DirectorTest, ExpiryAtTwelveSecondsSparesPaidItems) {
  push(item("kill", Priority::normal));
  push(paid("loot", Priority::normal, "r1"));
  // A line in progress holds both items back, so what disappears from the queue does so by expiry
  // alone.
  d.speaking = true;
  clock.advance(12s);
  EXPECT_EQ(next_text(), "wait 50");
  EXPECT_EQ(d.queue.size(), 2u);
  // Expiry needs an age above twelve seconds: one nanosecond more drops kill, and only the paid
  // item stays.
  clock.advance(1ns);
  EXPECT_EQ(next_text(), "wait 50");
  ASSERT_EQ(d.queue.size(), 1u);
  EXPECT_TRUE(d.queue[0].request);
  clock.advance(1h);
  d.speaking = false;
  auto b = next();
  ASSERT_TRUE(b.batch());
  EXPECT_EQ(b.batch()->request, (ViewerRequest{"r1", "viewer"}));
}

// The loop asks this first, so that an idle cycle copies no event definitions: it gives
// the waits director_next gives without them, and nothing when a batch may be due.
TEST_F(DirectorTest, IdleWaitAnswersOnlyWhatNeedsNoEventDefinitions) {
  EXPECT_EQ(director_idle_wait(d), MomentBatch::Wait{100ms});
  push(item("kill", Priority::normal));
  EXPECT_EQ(director_idle_wait(d), std::nullopt);
  d.speaking = true;  // a wait, but one that depends on what is queued
  EXPECT_EQ(director_idle_wait(d), std::nullopt);
  clock.advance(12s + 1ns);
  EXPECT_EQ(director_idle_wait(d), MomentBatch::Wait{100ms});
  // The stale item was removed by the question itself.
  EXPECT_TRUE(d.queue.empty());
  push(item("kill", Priority::urgent));
  director_mute(d, 60s);
  // The mute is answered before the empty queue, which alone would give 100 ms.
  EXPECT_EQ(director_idle_wait(d), MomentBatch::Wait{500ms});
}

TEST_F(DirectorTest, BatchingFollowers) {
  // Followers must be younger than six seconds; items behind one that fails are not looked at.
  push(item("a", Priority::high));
  push(item("b", Priority::normal));
  // Now a and b are six seconds old; b fails as a follower, and c, though fresh, stands behind it.
  clock.advance(6s);
  push(item("c", Priority::normal));
  auto b = next();
  ASSERT_TRUE(b.batch());
  EXPECT_EQ(b.batch()->event_ids, std::vector<std::string>{"a"});
  d.queue.clear();
  push(item("a", Priority::high));
  push(item("b", Priority::normal));
  clock.advance(6s - 1ns);
  EXPECT_EQ(next().batch()->event_ids, (std::vector<std::string>{"a", "b"}));

  // An urgent head takes two fresh normals; the oldest time is the earliest of the three.
  const MonoTime oldest = clock.now();
  push(item("n1", Priority::normal));
  clock.advance(1s);
  push(item("n2", Priority::normal));
  push(item("u", Priority::urgent));
  b = next();
  ASSERT_TRUE(b.batch());
  EXPECT_EQ(b.batch()->event_ids, (std::vector<std::string>{"u", "n1", "n2"}));
  EXPECT_EQ(b.batch()->text, "Event: u Then: Event: n1 Then: Event: n2");
  EXPECT_EQ(b.batch()->oldest_queued_at, oldest);
  // Six ids so far, in release order; a stands twice because ids are recorded per release, without
  // merging.
  EXPECT_EQ(recent_event_ids(d), (std::vector<std::string>{"a", "a", "b", "u", "n1", "n2"}));

  // Two urgent items leave one per batch; a paid head leaves alone.
  push(item("u1", Priority::urgent));
  push(item("u2", Priority::urgent));
  // An urgent item may lead but never follow, so the second one waits for its own batch.
  EXPECT_EQ(next().batch()->event_ids, std::vector<std::string>{"u1"});
  EXPECT_EQ(next().batch()->event_ids, std::vector<std::string>{"u2"});
  push(paid("p", Priority::high, "r"));
  push(item("n", Priority::normal));
  EXPECT_EQ(next().batch()->event_ids, std::vector<std::string>{"p"});
  // A paid item never follows.
  d.queue.clear();
  push(item("h", Priority::high));
  push(paid("p2", Priority::normal, "r2"));
  push(item("n3", Priority::normal));
  // The paid p2 ends the search, and n3 behind it stays queued too.
  EXPECT_EQ(next().batch()->event_ids, std::vector<std::string>{"h"});

  // The batch of four queued items holds at most three.
  d.queue.clear();
  for (const char* id : {"1", "2", "3", "4"})
    push(item(id, Priority::normal));
  EXPECT_EQ(next().batch()->event_ids.size(), 3u);
  // Thirteen ids have been released by now; the first three have fallen out.
  EXPECT_EQ(recent_event_ids(d).size(), 10u);
  EXPECT_EQ(recent_event_ids(d).back(), "3");
}

TEST_F(DirectorTest, MergeKeepsPlaceAndRaisesPriority) {
  push(item("kill", Priority::low, "two"));
  push(item("loot", Priority::low));
  clock.advance(1s);
  const MonoTime later = clock.now();
  // Same event and detail as the waiting kill, so it is folded in: that item takes the high
  // priority and the new time.
  push(item("kill", Priority::high, "two"));
  ASSERT_EQ(d.queue.size(), 2u);
  EXPECT_EQ(d.queue[0].event_id, "kill");
  EXPECT_EQ(d.queue[0].priority, Priority::high);
  EXPECT_EQ(d.queue[0].queued_at, later);
  // With and without a detail are different moments; so is a paid one.
  push(item("loot", Priority::low, "gold"));
  push(paid("loot", Priority::low, "r"));
  EXPECT_EQ(d.queue.size(), 4u);
  // Sorted: priority first, then time, then arrival.
  push(item("x", Priority::normal));
  EXPECT_EQ(d.queue[0].event_id, "kill");
  EXPECT_EQ(d.queue[1].event_id, "x");
  // All three loot items are low; the one without a detail is a second older and so comes first.
  EXPECT_EQ(d.queue[2].event_id, "loot");
  EXPECT_FALSE(d.queue[2].detail);
}

TEST_F(DirectorTest, ChattinessDialThinsOnlyLowMoments) {
  for (int i = 0; i < 20; ++i)
    push(item(std::to_string(i) + "l", Priority::low));
  EXPECT_EQ(d.queue.size(), 20u);
  // At a dial of 1.0 no draw is made, so the state still equals the seed.
  EXPECT_EQ(d.rng_state, kDirectorSeed);
  d.queue.clear();

  d.dial = 0.5f;
  // Runs the same generator beside the director. The states agree at the end only if each low push
  // drew once and the normal pushes in between drew nothing.
  std::uint64_t shadow = kDirectorSeed;
  std::size_t kept = 0;
  for (int i = 0; i < 200; ++i) {
    push(item(std::to_string(i) + "l", Priority::low));
    if (director_draw(shadow) <= 0.5f) ++kept;
    push(item(std::to_string(i) + "n", Priority::normal));
  }
  EXPECT_EQ(d.rng_state, shadow);
  EXPECT_EQ(d.queue.size(), 200 + kept);
  // A dial of 0.5 keeps about 100 of 200. The seed is fixed, so this range cannot fail by chance.
  EXPECT_GT(kept, 70u);
  EXPECT_LT(kept, 130u);
  // The first draw (0.0528) is kept by 0.06 and dropped by 0.05.
  for (float dial : {0.06f, 0.05f}) {
    Director fresh(dial, clock);
    director_push(fresh, item("l", Priority::low), events);
    EXPECT_EQ(fresh.queue.size(), dial > 0.0528f ? 1u : 0u);
  }
  // Comparing NaN with 1.0 gives false, so the draw is skipped.
  Director nan_dial(std::numeric_limits<float>::quiet_NaN(), clock);
  director_push(nan_dial, item("l", Priority::low), events);
  EXPECT_EQ(nan_dial.queue.size(), 1u);
  EXPECT_EQ(nan_dial.rng_state, kDirectorSeed);
}

TEST_F(DirectorTest, SpokenLinesKeepTheLastFive) {
  for (int i = 1; i <= 6; ++i)
    mark_spoken(d, "line " + std::to_string(i));
  // An empty string is still a line and takes a place, unlike an absent one; of seven lines the
  // last five remain.
  mark_spoken(d, "");
  EXPECT_EQ(recent_lines(d),
            (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", ""}));
  EXPECT_EQ(d.last_spoken, clock.now());
}

TEST_F(DirectorTest, MuteReturnsPaidItemsAndKeepsBackground) {
  push(item("kill", Priority::normal));
  push(paid("loot", Priority::normal, "r1"));
  push(item("custom", Priority::context, "bg"));
  auto returned = director_mute(d, 60s);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].request->request_id, "r1");
  EXPECT_TRUE(d.queue.empty());
  EXPECT_EQ(next_text(), "wait 500");
  push(item("kill", Priority::urgent));
  EXPECT_EQ(next_text(), "wait 500");
  clock.advance(59s);
  // Merges with the kill pushed 59 seconds earlier, which is still queued because expiry runs only
  // when the director is asked, and renews its time. One item is therefore left, one second old,
  // when the mute ends.
  push(item("kill", Priority::urgent));
  EXPECT_EQ(next_text(), "wait 500");
  clock.advance(1s);
  EXPECT_EQ(next_text(), "A kill Then: (Background: bg)");
}

TEST_F(DirectorTest, MuteOfAnyLengthSaturates) {
  director_mute(d, saturating_seconds(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(d.hold_until);
  EXPECT_EQ(*d.hold_until, MonoTime::max());
  // A hundred years on, still short of the saturated deadline.
  clock.advance(24h * 365 * 100);
  push(paid("kill", Priority::urgent, "r"));
  EXPECT_EQ(next_text(), "wait 500");
  // Clearing the deadline lifts the mute without moving the clock.
  d.hold_until.reset();
  EXPECT_EQ(next_text(), "A kill");
  // A mute of no length holds nothing.
  director_mute(d, Duration::zero());
  push(item("kill", Priority::urgent));
  EXPECT_EQ(next_text(), "A kill");
}

TEST_F(DirectorTest, TakeRequestItems) {
  push(item("a", Priority::normal));
  push(item("b", Priority::high));
  EXPECT_TRUE(take_request_items(d).empty());
  EXPECT_EQ(d.queue.size(), 2u);
  push(paid("p", Priority::normal, "r"));
  auto taken = take_request_items(d);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].event_id, "p");
  // The unpaid items keep their sorted order, high b before normal a.
  ASSERT_EQ(d.queue.size(), 2u);
  EXPECT_EQ(d.queue[0].event_id, "b");
  EXPECT_EQ(d.queue[1].event_id, "a");
}

}  // namespace
}  // namespace kestrelon
