// The viewer relay against the loopback hosted queue: long polls, pages, duplicates,
// refusals, back-off, acknowledgements, and the stop and replace rules. Every sleep goes
// through a recording clock, so back-off sequences are checked without real waits.
#include "session/viewer/viewer_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "providers/hosted_messages.hpp"
#include "providers/viewer_queue.hpp"
#include "session/session_text.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_viewer_queue.hpp"
#include "testing/held_viewer_queue.hpp"
#include "testing/recording_clock.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::ContentTree;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeReply;
using testing::FakeViewerQueue;
using ::testing::HasSubstr;
using testing::HeldViewerQueue;
using testing::RecordingClock;
using testing::Runtime;

// Builds one trigger as JSON by plain substitution. Nothing is escaped, so arguments must not hold
// quotes or backslashes; the doubled braces are fmt's way of writing single ones.
std::string trigger(std::string_view id, std::string_view persona, std::string_view moment,
                    std::string_view context) {
  return fmt::format(
      R"({{"id":"{}","display_name":"Vee","persona":"{}","moment":"{}","context":"{}"}})", id,
      persona, moment, context);
}

// Takes doubles so that waits such as 0.5 s can stand in the same list as whole seconds.
std::vector<Duration> seconds(std::initializer_list<double> values) {
  std::vector<Duration> out;
  for (double v : values)
    out.push_back(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(v)));
  return out;
}

// Runs a real session with the viewer hooks on a test executor. Sleeps go to the recording clock,
// where a test lets them pass with allow and advance and sees the waiting ones through parked.
struct ViewerRelayTest : ::testing::Test {
  // Declared ahead of the session, so it is destroyed after it: the session options carry this
  // clock's address.
  RecordingClock clock;
  Runtime runtime;
  ContentTree tree;
  std::shared_ptr<Session> session;

  void SetUp() override {
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    o.clock = &clock;
    // Has to come before session_new, which takes the options with their hooks; the mute test
    // depends on them.
    install_viewer_hooks(o.hooks);
    SessionSettings settings = testing::arena_settings();
    session = *session_new(tree.roots, settings, std::move(o));
  }
  void TearDown() override {
    stop();
    // Let every acknowledgement still retrying run out, then check nothing holds on.
    clock.allow(1000);
    // An hour is far beyond the 120 s retry window, so an acknowledgement still failing gives up.
    clock.advance(1h);
    // Each relay or acknowledgement task holds a share of the session, so a count of one means
    // that only the fixture is left.
    EXPECT_TRUE(eventually([&] { return session.use_count() == 1; }))
        << "a task still holds the session";
  }

  // Each call makes a new queue object, and starting with a second one is therefore a replacement.
  // The channel is given as "Chan" and shows up as "chan" in requests and status.
  std::shared_ptr<ViewerQueue> queue_for(const std::string& base_url) {
    return std::make_shared<HostedViewerQueue>(base_url, "dev-tok", "Chan",
                                               net::ClientOptions{20s, 20s, {}});
  }
  // Null when no relay runs.
  std::shared_ptr<ViewerRelay> relay() const {
    return std::dynamic_pointer_cast<ViewerRelay>(
        session->viewer.relays.with([](auto& r) { return r.running; }));
  }
  void start(std::shared_ptr<ViewerQueue> queue) {
    // The queue must be set first, since apply_viewer_triggers reads it to decide what to do.
    session->viewer.queue.set(std::move(queue));
    apply_viewer_triggers(*session);
  }
  void stop() {
    // Fetched before the relay is taken out of the session; afterwards there would be nothing to
    // ask whether the task has ended. It is null on a second stop, which then does no harm in
    // TearDown.
    auto r = relay();
    session->viewer.queue.set(nullptr);
    apply_viewer_triggers(*session);
    if (r) {
      EXPECT_TRUE(eventually([&] { return r->finished(); })) << "the relay did not end";
    }
  }
  // Needs a running relay, since the pointer is not checked.
  ViewerStatus status() const { return relay()->status(); }

  std::vector<std::string> messages(ActivityKind kind) const {
    std::vector<std::string> out;
    for (const auto& e : recent_entries(*session, 1000))
      if (e.kind == kind) out.push_back(e.message);
    return out;
  }
  // Returns a copy made under the director's lock, so tests can inspect it while tasks go on.
  std::vector<MomentItem> queued() const {
    return session->director.with([](const Director& d) { return d.queue; });
  }
};

TEST_F(ViewerRelayTest, APageBecomesMomentsOnceEach) {
  HeldViewerQueue fake;
  start(queue_for(fake.base_url()));
  ASSERT_TRUE(fake.wait_polls(1));
  // The first poll is out but unanswered, and only an answered page makes the relay connected.
  EXPECT_FALSE(status().connected);
  // The second t1 differs in persona and context but has the same id, so the first one wins.
  fake.release_page({trigger("t1", "captain", "custom", "say hi"), trigger("t1", "x", "custom", ""),
                     trigger("t2", " Beta ", "kill", "")});
  // The loop handles a whole page before it polls again, so the arrival of the second poll shows
  // that the first page is done.
  ASSERT_TRUE(fake.wait_polls(2));
  // Brings t1 again on a later page, where only t3 is new.
  fake.release_page({trigger("t1", "captain", "custom", "say hi"), trigger("t3", "", "ace", "gg")});
  ASSERT_TRUE(fake.wait_polls(3));

  const auto items = queued();
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& item : items) {
    ASSERT_TRUE(item.request);
    ids.push_back(item.request->request_id);
    EXPECT_EQ(item.request->requested_by, "Vee");
    EXPECT_EQ(item.source, TriggerSource::viewer);
    EXPECT_EQ(item.priority, Priority::high);
  }
  // Compared without order, because this test is about which triggers got in, not their place in
  // the queue.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("t1", "t2", "t3"));

  const auto requests = fake.requests();
  EXPECT_EQ(requests[0].target, "/v1/channels/chan/queue?wait=25");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer dev-tok");
  EXPECT_THAT(messages(ActivityKind::config), ElementsAre("Viewer triggers: polling chan"));
  // Two pages were answered, but only the first changed the connection state.
  EXPECT_THAT(messages(ActivityKind::status), ElementsAre("Viewer triggers connected: chan"));
  // Persona names appear as the viewer sent them, spaces included; an empty one leaves two spaces
  // in a row.
  EXPECT_THAT(messages(ActivityKind::trigger),
              ElementsAre("Vee asked captain for custom \u2014 \"say hi\"",
                          "Vee asked  Beta  for kill", "Vee asked  for ace \u2014 \"gg\""));
  const ViewerStatus s = status();
  // The session's own snapshot must agree with the one asked of the relay directly.
  EXPECT_EQ(status_snapshot(*session).viewer, s);
  EXPECT_EQ(s.channel, "chan");
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.reconnecting);
  // Nothing has acknowledged the three moments, so all of them are still in flight.
  EXPECT_EQ(s.inflight, 3u);
  // Both counters are unsigned, so a zero sum means that each is zero.
  EXPECT_EQ(s.served + s.failed, 0u);
}

TEST_F(ViewerRelayTest, EnqueueChoosesPersonaDetailAndEntry) {
  testing::write_file(tree.roots[1] / "personas" / "accented.json",
                      testing::persona_json("\xc3\xa9t\xc3\xa9", "Accented", ""));
  // The persona file was written after the session loaded its content, so it is unknown until this
  // reload.
  ASSERT_TRUE(reload_content(*session));
  struct Case {
    std::string persona, moment, context;
    std::string override_id;
    std::optional<std::string> detail;
    std::string message;
  };
  // A case expecting "alpha" falls back to the session's own persona. The fourth one shows the two
  // uses of context side by side: three spaces give no detail but are quoted in the entry.
  const std::vector<Case> cases{
      {" Beta ", "kill", "nice", "beta", "Vee adds: \"nice\"",
       "Vee asked  Beta  for kill \u2014 \"nice\""},
      {"BETA", "custom", " a song ", "beta", "The viewer Vee wants a line about: \"a song\"",
       "Vee asked BETA for custom \u2014 \" a song \""},
      {"", "kill", "", "alpha", std::nullopt, "Vee asked  for kill"},
      {"nobody", "kill", "   ", "alpha", std::nullopt, "Vee asked nobody for kill \u2014 \"   \""},
      // Only ASCII letters are lower-cased: this names no persona.
      {"\xc3\x89T\xc3\x89", "kill", "", "alpha", std::nullopt,
       "Vee asked \xc3\x89T\xc3\x89 for kill"},
      {"\xc3\xa9t\xc3\xa9", "kill", "", "\xc3\xa9t\xc3\xa9", std::nullopt,
       "Vee asked \xc3\xa9t\xc3\xa9 for kill"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.persona + " / " + c.context);
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(enqueue_viewer_trigger(*session, {id, "Vee", c.persona, c.moment, c.context}));
    const auto items = queued();
    // Nothing takes items out of the queue here, so it grows by one per case and the newest is at
    // the back.
    ASSERT_EQ(items.size(), i + 1);
    const MomentItem& item = items.back();
    EXPECT_EQ(item.persona_override, c.override_id);
    EXPECT_EQ(item.detail, c.detail);
    EXPECT_EQ(item.event_id, c.moment);
    const ActivityEntry entry = recent_entries(*session, 1).back();
    EXPECT_EQ(entry.kind, ActivityKind::trigger);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.event, c.moment);
    EXPECT_EQ(entry.persona_id, c.override_id);
    EXPECT_EQ(entry.requested_by, "Vee");
    EXPECT_EQ(entry.request_id, id);
  }
}

// A viewer's text of any length: the moment and the feed entry keep at most the moment
// cap of characters, cut at a character boundary, with the quote still closed.
TEST_F(ViewerRelayTest, ALongViewerTextIsCappedInTheMomentAndTheEntry) {
  // 6000 characters in 12000 bytes, so a cap counted in bytes would give a different length from
  // one counted in characters.
  std::string text;
  for (int i = 0; i < 6000; ++i)
    text += "\xC3\xA9";  // two bytes, one character
  auto chars = [](const std::string& s) {
    // Counts the bytes that are not UTF-8 continuation bytes: of C3 A9 only C3 counts, so the pair
    // is one character.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  // The two openings differ in length, which shows that the cap covers the opening words as well
  // as the viewer's text.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"custom", "The viewer Vee wants a line about: \""}, {"kill", "Vee adds: \""}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [moment, detail_start] = cases[i];
    SCOPED_TRACE(moment);
    const std::string id = "long" + std::to_string(i);
    ASSERT_TRUE(enqueue_viewer_trigger(*session, {id, "Vee", "beta", moment, text}));
    const MomentItem item = queued().back();
    ASSERT_TRUE(item.detail);
    EXPECT_TRUE(item.detail->starts_with(detail_start + "\xC3\xA9"));
    // A whole character right before the closing quote shows that the cut did not split a byte
    // pair.
    EXPECT_TRUE(item.detail->ends_with("\xC3\xA9\""));
    // Exactly the cap, with the opening and the closing quote included.
    EXPECT_EQ(chars(*item.detail), kMaxMomentTextChars);
    const std::string message = recent_entries(*session, 1).back().message;
    EXPECT_TRUE(message.starts_with("Vee asked beta for " + moment + " \u2014 \"\xC3\xA9"));
    EXPECT_TRUE(message.ends_with("\xC3\xA9\""));
    EXPECT_EQ(chars(message), kMaxMomentTextChars);
  }
}

TEST_F(ViewerRelayTest, ARefusedTriggerIsAcknowledgedAsRejectedAndNotRetaken) {
  HeldViewerQueue fake;
  // The first report meets a transient failure and the second is accepted.
  fake.ack_replies("t1", {FakeReply::text(503, "{}"), FakeReply::text(200, "{}")});
  // Without presets no moment can be built, which is how the trigger comes to be refused. Content
  // is shared as const, so a changed copy is put in its place before the relay starts.
  ContentSet without_presets = *content_snapshot(*session);
  without_presets.presets.clear();
  session->content.current.set(std::make_shared<const ContentSet>(std::move(without_presets)));
  start(queue_for(fake.base_url()));
  fake.release_page({trigger("t1", "", "kill", "")});
  ASSERT_TRUE(fake.wait_polls(2));
  // The first acknowledgement failed and waits to retry: a redelivery is no new moment.
  ASSERT_TRUE(eventually([&] { return clock.parked() == 1; }));
  fake.release_page({trigger("t1", "", "kill", "")});
  ASSERT_TRUE(fake.wait_polls(3));
  // The redelivery was skipped on its id and caused no second report; the one on record is the
  // failed first attempt.
  EXPECT_EQ(fake.acks("t1").size(), 1u);
  EXPECT_EQ(status().inflight, 1u);
  clock.allow(1);
  // 500 ms is the first acknowledgement delay, just enough to release the waiting retry.
  clock.advance(500ms);
  // Reaches zero only when the second attempt has succeeded, so the checks below see the finished
  // state.
  ASSERT_TRUE(eventually([&] { return status().inflight == 0; }));

  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(messages(ActivityKind::trigger).empty());
  const auto acks = fake.acks("t1");
  // A retry repeats the same report.
  EXPECT_EQ(acks[0].body, acks[1].body);
  EXPECT_EQ(
      acks[0].body,
      R"({"ok":false,"narration_text":"","audio_seconds":0.0,"reason":"rejected: unknown preset 'arena'"})");
  EXPECT_EQ(clock.sleeps(), seconds({0.5}));
  // One report counts once, however many attempts it takes.
  EXPECT_EQ(status().failed, 1u);
}

TEST_F(ViewerRelayTest, AnUnauthorisedRelayBacksOffToThirtySecondsAndRecovers) {
  FakeViewerQueue fake("chan");
  // Six refusals give the waits 2, 4, 8, 16, 30 and 30 s, so the cap is reached and then held.
  std::vector<FakeReply> replies(6, FakeReply::text(401, R"({"error":"bad token"})"));
  replies.push_back(FakeReply::text(200, "{\"triggers\":[" + trigger("t1", "", "kill", "") + "]}"));
  // Then the service holds the poll until the relay goes away.
  FakeReply held;
  held.hang = true;
  replies.push_back(held);
  fake.pages(std::move(replies));
  // Lets the waits of 2 and 4 s pass; the third, 8 s, stays parked while the status is checked.
  clock.allow(2);
  start(queue_for(fake.base_url()));

  ASSERT_TRUE(eventually([&] { return clock.parked() == 1; }));
  ViewerStatus s = status();
  EXPECT_FALSE(s.connected);
  // A 401 is not transient, so the relay reports an error at once instead of reconnecting quietly.
  EXPECT_FALSE(s.reconnecting);
  ASSERT_TRUE(s.last_error);
  EXPECT_THAT(*s.last_error, HasSubstr("401"));
  // Three polls have failed by now, yet the feed has one entry.
  EXPECT_THAT(messages(ActivityKind::error), ElementsAre("Viewer triggers: " + *s.last_error));
  EXPECT_TRUE(messages(ActivityKind::status).empty());

  // For the waits of 16, 30 and 30 s; the parked 8 s is released by the advance.
  clock.allow(3);
  clock.advance(8s);
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  EXPECT_EQ(clock.sleeps(), seconds({2, 4, 8, 16, 30, 30}));
  s = status();
  EXPECT_TRUE(s.connected);
  // The good page cleared the error, while the entry in the feed stays.
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(messages(ActivityKind::error).size(), 1u);
  EXPECT_THAT(messages(ActivityKind::status), ElementsAre("Viewer triggers connected: chan"));
}

TEST_F(ViewerRelayTest, AnUnavailableRelayReconnectsForTwoMinutesThenReportsIt) {
  FakeViewerQueue fake("chan");
  fake.pages({FakeReply::text(503, "busy")});
  // Six waits pass, 1, 2, 4, 8, 10 and 10 s, so the check comes 35 s into the outage, well inside
  // the window.
  clock.allow(6);
  start(queue_for(fake.base_url()));

  ASSERT_TRUE(eventually([&] { return clock.parked() == 1; }));
  ViewerStatus s = status();
  EXPECT_TRUE(s.reconnecting);
  EXPECT_FALSE(s.connected);
  // During the window an outage shows only as reconnecting, neither as an error in the status nor
  // as one in the feed.
  EXPECT_FALSE(s.last_error);
  EXPECT_TRUE(messages(ActivityKind::error).empty());

  // 1 + 2 + 4 + 8 + 10 × 11 brings the streak to 125 s; the rest take the error branch.
  clock.allow(12);
  clock.advance(10s);
  // Six waits passed before, the advance frees the seventh and twelve more are allowed, so the
  // twentieth is the one that parks.
  ASSERT_TRUE(clock.wait_sleeps(20));
  ASSERT_TRUE(eventually([&] { return clock.parked() == 1; }));
  // Eleven of the 10 s waits belong to reconnecting. The twelfth is the first of the error branch,
  // which carries the delay on and doubles it to 20 and then to the 30 s cap.
  EXPECT_EQ(clock.sleeps(),
            seconds({1, 2, 4, 8, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 20, 30, 30, 30}));
  s = status();
  EXPECT_FALSE(s.reconnecting);
  const std::string text = map_relay_error(503, "busy").text();
  EXPECT_EQ(s.last_error, text);
  EXPECT_THAT(messages(ActivityKind::error), ElementsAre("Viewer triggers: " + text));
}

TEST_F(ViewerRelayTest, AcknowledgementsRetryByKindOfFailure) {
  struct Case {
    std::uint16_t status;
    std::vector<Duration> waits;
  };
  std::vector<Duration> transient = seconds({0.5, 1, 2, 4, 8});
  // The first five waits make 15.5 s and ten more reach 115.5 s, still under 120, so an eleventh
  // follows before the task gives up.
  transient.insert(transient.end(), 11, std::chrono::seconds(10));
  // A 400 is persistent and gets four attempts; a 502 is retried by time.
  const std::vector<Case> cases{{400, seconds({0.5, 1, 2})}, {502, transient}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The clock is shared by both cases, so the waits already recorded are skipped in the
    // comparison.
    auto before = clock.sleeps().size();
    FakeViewerQueue fake("chan");
    fake.ack_replies("t1", {FakeReply::text(c.status, "nope")});
    // No relay runs in this test, so the report goes through ack_queue, which is set by hand.
    session->viewer.relays.with([&](ViewerRelays& r) { r.ack_queue = queue_for(fake.base_url()); });
    clock.allow(100);
    ack_viewer_trigger(*session, "t1", AckReport{true, "line", 1.5, std::nullopt, std::nullopt});
    const std::string text =
        "Viewer trigger ack failed: " + map_relay_error(c.status, "nope").text();
    ASSERT_TRUE(eventually([&] {
      const auto errors = messages(ActivityKind::error);
      // The text carries the case's own status, so the entry left by the earlier case cannot end
      // the wait too soon.
      return !errors.empty() && errors.back() == text;
    }));
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(
        std::vector<Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()),
        c.waits);
    const auto requests = fake.requests();
    // One request more than there are waits, because the first attempt goes out at once.
    EXPECT_EQ(requests.size(), c.waits.size() + 1);
    for (const auto& r : requests)
      EXPECT_EQ(r.body, R"({"ok":true,"narration_text":"line","audio_seconds":1.5})");
  }
}

TEST_F(ViewerRelayTest, AGivenUpAcknowledgementKeepsTheTriggerInFlightUntilARestart) {
  HeldViewerQueue fake;
  fake.ack_replies("t1", {FakeReply::text(400, "bad")});
  fake.ack_replies("t2", {FakeReply::text(504, "late"), FakeReply::text(200, "{}")});
  start(queue_for(fake.base_url()));
  fake.release_page({trigger("t1", "", "kill", ""), trigger("t2", "", "ace", "")});
  ASSERT_TRUE(fake.wait_polls(2));
  // Empties the queue as if both lines had been taken for speaking, so a wrongly accepted
  // redelivery would show up below.
  session->director.with([](Director& d) { d.queue.clear(); });

  clock.allow(100);
  // Rejected with 400 each time, so four attempts are made and the id stays in seen_ids.
  ack_viewer_trigger(*session, "t1", AckReport{true, "spoken", 2.0, std::nullopt, std::nullopt});
  // Meets one 504, then succeeds and leaves seen_ids, although the report itself says the line
  // failed.
  ack_viewer_trigger(*session, "t2", AckReport{false, {}, 0, std::nullopt, "skipped"});
  ASSERT_TRUE(
      eventually([&] { return fake.acks("t1").size() == 4 && fake.acks("t2").size() == 2; }));
  // The fake has the requests before the relay has the answers: wait for those.
  ASSERT_TRUE(eventually([&] { return status().last_error && status().inflight == 1; }));
  ViewerStatus s = status();
  EXPECT_EQ(s.last_error, "ack: " + map_relay_error(400, "bad").text());
  EXPECT_EQ(s.inflight, 1u);  // t1 only: t2 was acknowledged at last
  // Counted as asked for, not as delivered.
  EXPECT_EQ(s.served, 1u);
  EXPECT_EQ(s.failed, 1u);

  fake.release_page({trigger("t1", "", "kill", "")});
  ASSERT_TRUE(fake.wait_polls(3));
  // The id of t1 was kept when its acknowledgement was given up, so the redelivery is no new
  // moment.
  EXPECT_TRUE(queued().empty());

  // A new queue object (the provider set-up ran again) restarts the relay afresh.
  start(queue_for(fake.base_url()));
  // The new relay has its own state and knows nothing of t1.
  EXPECT_EQ(status().inflight, 0u);
  EXPECT_EQ(status().served, 0u);
  fake.release_page({});  // the old relay's poll, given up by its client
  // The first three polls were the old relay's; the fourth comes from the new one.
  ASSERT_TRUE(fake.wait_polls(4));
  fake.release_page({trigger("t1", "", "kill", "")});
  ASSERT_TRUE(fake.wait_polls(5));
  // The same id is accepted now, because the record of it went with the old relay.
  EXPECT_EQ(queued().size(), 1u);
  // Replacing a relay also announces the stop, so "off" stands between the two starts.
  EXPECT_THAT(messages(ActivityKind::config),
              ElementsAre("Viewer triggers: polling chan", "Viewer triggers: off",
                          "Viewer triggers: polling chan"));
}

TEST_F(ViewerRelayTest, StoppingFailsQueuedPaidMomentsThroughTheOldQueue) {
  HeldViewerQueue fake;
  // t4 is never triggered; its reply is for the clip report at the end.
  for (const char* id : {"t1", "t2", "t3", "t4"})
    fake.ack_replies(id, {FakeReply::text(200, "{}")});
  start(queue_for(fake.base_url()));
  fake.release_page({trigger("t1", "", "kill", ""), trigger("t2", "", "ace", ""),
                     trigger("t3", "", "kill", "being spoken")});
  ASSERT_TRUE(fake.wait_polls(2));
  // t3 is the line being spoken: it has left the director's queue.
  session->director.with([](Director& d) {
    // Every item queued so far came from a viewer, so request can be dereferenced without a check.
    std::erase_if(d.queue, [](const MomentItem& m) { return m.request->request_id == "t3"; });
  });
  // A moment nobody paid for, which has to survive the stop.
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  // Kept from before the stop, since the session no longer gives access to the relay afterwards.
  auto old = relay();

  stop();
  EXPECT_EQ(relay(), nullptr);
  EXPECT_FALSE(status_snapshot(*session).viewer);
  EXPECT_TRUE(old->finished());
  const auto left = queued();
  // Only the hotkey moment is left: the stop takes out items that carry a request and no others.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].request);
  // Only t1 and t2 were both in flight and still queued, so these two are failed.
  ASSERT_TRUE(
      eventually([&] { return fake.acks("t1").size() == 1 && fake.acks("t2").size() == 1; }));
  EXPECT_EQ(
      fake.acks("t1")[0].body,
      R"({"ok":false,"narration_text":"","audio_seconds":0.0,"reason":"viewer_triggers_disabled"})");
  EXPECT_THAT(messages(ActivityKind::config),
              ElementsAre("Viewer triggers: polling chan", "Viewer triggers: off"));

  // The line that was being spoken is acknowledged through the kept queue, uncounted.
  ack_viewer_trigger(*session, "t3", AckReport{true, "done", 1.0, std::nullopt, std::nullopt});
  // Exactly one report for t3 also shows that the stop itself sent none for it.
  ASSERT_TRUE(eventually([&] { return fake.acks("t3").size() == 1; }));
  // With no relay running the report goes out without touching the old counters.
  EXPECT_EQ(old->state->served, 0u);
  // Clip follow-ups go the same way, once.
  spawn_clip_followup_ack(*session, "t4", AckReport{true, "done", 0, "/clips/a.mp4", std::nullopt});
  ASSERT_TRUE(eventually([&] { return fake.acks("t4").size() == 1; }));
  EXPECT_EQ(
      fake.acks("t4")[0].body,
      R"({"ok":true,"narration_text":"done","audio_seconds":0.0,"clip_path":"/clips/a.mp4"})");
  EXPECT_TRUE(fake.acks("t3")[0].body.find("\"ok\":true") != std::string::npos);
}

TEST_F(ViewerRelayTest, MuteAcknowledgesQueuedPaidMomentsAndNoQueueDropsReports) {
  // Without any queue a report goes nowhere and nothing waits for it.
  ack_viewer_trigger(*session, "t0", AckReport{});

  HeldViewerQueue fake;
  fake.ack_replies("t1", {FakeReply::text(200, "{}")});
  start(queue_for(fake.base_url()));
  fake.release_page({trigger("t1", "", "kill", "")});
  ASSERT_TRUE(fake.wait_polls(2));
  // Muting the session drops the waiting paid line and reports it through the hook installed in
  // SetUp.
  mute_for(*session, 60);
  ASSERT_TRUE(eventually([&] { return fake.acks("t1").size() == 1; }));
  EXPECT_EQ(fake.acks("t1")[0].body,
            R"({"ok":false,"narration_text":"","audio_seconds":0.0,"reason":"streamer_muted"})");
  ASSERT_TRUE(eventually([&] { return status().inflight == 0; }));
  // The mute's report went through the running relay, so it is counted as a failure.
  EXPECT_EQ(status().failed, 1u);
  // The second argument marks the page as muted. That flag comes from the service alone; the
  // session's own mute above does not set it.
  fake.release_page({}, true);
  ASSERT_TRUE(fake.wait_polls(3));
  EXPECT_TRUE(status().muted);
}

}  // namespace
}  // namespace kestrelon
