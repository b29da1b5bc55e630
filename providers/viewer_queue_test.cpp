/*
 * Runs HostedViewerQueue against a fake service that is loaded with replies and records the
 * requests it gets. Each test scripts the replies, runs the coroutines to their end with run_task,
 * then compares both the results and the recorded targets, headers and bodies. Together they cover
 * polling, the mapping of failures to error kinds, acknowledging, muting and the default time
 * limits.
 */
#include "providers/viewer_queue.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/fake_hosted.hpp"
#include "testing/fake_task.hpp"
#include "testing/fake_viewer_queue.hpp"

namespace kestrelon {
namespace {

using testing::FakeHosted;
using testing::FakeReply;
using testing::FakeViewerQueue;
using testing::run_task;

// The slash added to the base URL and the padded, mixed-case default channel make the tests that
// use them check the normalising too: a doubled slash or an untrimmed name would show in the
// recorded targets.
HostedViewerQueue queue_for(const FakeViewerQueue& fake, std::string channel = " MyChan\t") {
  return HostedViewerQueue(fake.base_url() + "/", "dev-tok", channel,
                           {.timeout = 5s, .idle = 5s, .extra_ca_pem = {}});
}

TEST(ViewerQueue, PollsTheNormalisedChannelWithACappedWait) {
  FakeViewerQueue fake("mychan");
  auto queue = queue_for(fake);
  EXPECT_EQ(queue.channel(), "mychan");
  // The first page holds two triggers and an unknown "cursor" member, which must be ignored; the
  // second is an empty object, which must read as a default page.
  fake.pages({FakeReply::text(200, R"({"triggers":[)" + FakeViewerQueue::trigger_json("t1", "gg") +
                                       "," + FakeViewerQueue::trigger_json("t2") +
                                       R"(],"muted":true,"cursor":5})"),
              FakeReply::text(200, "{}")});
  auto page = run_task(queue.poll(60));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->muted);
  ASSERT_EQ(page->triggers.size(), 2u);
  EXPECT_EQ(page->triggers[0], (QueuedTrigger{"t1", "Viewer", "captain", "custom", "gg"}));
  EXPECT_EQ(page->triggers[1].context, "");
  auto empty = run_task(queue.poll(10));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, QueuePage{});

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The wait of 60 asked for above went out as 25, while 10 is below the cap and is sent
  // unchanged.
  EXPECT_EQ(requests[0].target, "/v1/channels/mychan/queue?wait=25");
  EXPECT_EQ(requests[1].target, "/v1/channels/mychan/queue?wait=10");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer dev-tok");
}

TEST(ViewerQueue, PollFailures) {
  FakeViewerQueue fake("mychan");
  auto queue = queue_for(fake);
  struct Case {
    FakeReply reply;
    ProviderError::Kind kind;
    std::string text;
  };
  // The first three answers are 200s whose bodies can't be read as a page: a trigger without
  // moment, a number for muted, and no JSON at all. The 403 must surface as a missing key and not
  // as a bare status, and the 502 with an empty body still needs a readable text.
  const std::vector<Case> cases{
      {FakeReply::text(200, R"({"triggers":[{"id":"a","display_name":"v","persona":"p"}]})"),
       ProviderError::Kind::Protocol, ""},
      {FakeReply::text(200, R"({"muted":1})"), ProviderError::Kind::Protocol, ""},
      {FakeReply::text(200, ""), ProviderError::Kind::Protocol, ""},
      {FakeHosted::error_reply(403, "unauthorized", "revoked"), ProviderError::Kind::MissingKey,
       "missing API key for kestrelon account"},
      {FakeReply::text(502, ""), ProviderError::Kind::Status,
       "provider returned 502: Kestrelon Cloud couldn't be reached; try again in a minute"},
  };
  for (const auto& c : cases) {
    fake.pages({c.reply});
    auto got = run_task(queue.poll(1));
    ASSERT_FALSE(got) << c.reply.chunks[0];
    EXPECT_EQ(got.error().kind, c.kind) << c.reply.chunks[0];
    // An empty text in the table means that only the error kind is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

TEST(ViewerQueue, AcknowledgesAndMutes) {
  // The slash in the channel "My/Chan" and in the id "t/1" must arrive as %2F, so that each stays
  // one path segment.
  FakeViewerQueue fake("my%2Fchan");
  auto queue = queue_for(fake, "My/Chan");
  // The same id is acknowledged twice: the first answer is a 200 without a body, which must fail
  // as a protocol error, and the second is valid JSON, which must succeed.
  fake.ack_replies("t%2F1", {FakeReply::text(200, ""), FakeReply::text(200, "{}")});
  AckReport spoken{true, "Nice one!", 2.0, "/clips/a.wav", std::nullopt};
  AckReport dropped{false, "", std::numeric_limits<double>::quiet_NaN(), std::nullopt, "muted"};

  auto first = run_task(queue.ack("t/1", spoken));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ProviderError::Kind::Protocol);
  EXPECT_TRUE(run_task(queue.ack("t/1", dropped)));
  EXPECT_TRUE(run_task(queue.set_muted(true)));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/channels/my%2Fchan/queue/t%2F1/ack");
  EXPECT_EQ(requests[0].body, R"({"ok":true,"narration_text":"Nice one!","audio_seconds":2.0,)"
                              R"("clip_path":"/clips/a.wav"})");
  // The NaN duration of the dropped line becomes null, and the reason appears while the absent
  // clip_path is left out.
  EXPECT_EQ(requests[1].body,
            R"({"ok":false,"narration_text":"","audio_seconds":null,"reason":"muted"})");
  EXPECT_EQ(requests[2].target, "/v1/channels/my%2Fchan/mute");
  EXPECT_EQ(requests[2].body, R"({"muted":true})");
  // The bearer and the content type are set in different methods, so both are checked on all three
  // requests.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("authorization"), "Bearer dev-tok");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(AckReport{}.audio_seconds, 0.0);
  EXPECT_EQ(ack_body(AckReport{true, "x", 1.5, std::nullopt, std::nullopt}),
            R"({"ok":true,"narration_text":"x","audio_seconds":1.5})");
}

TEST(ViewerQueue, DefaultLimitsLeaveRoomForTheLongPoll) {
  auto options = HostedViewerQueue::default_options();
  EXPECT_EQ(options.timeout, std::optional(std::chrono::milliseconds(40s)));
  // The idle limit must exceed the longest wait, or a quiet but healthy long poll would be cut off
  // by the client.
  EXPECT_GT(options.idle, std::chrono::milliseconds(std::chrono::seconds(kViewerPollMaxWait)));
}

}  // namespace
}  // namespace kestrelon
