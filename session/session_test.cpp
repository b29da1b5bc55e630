// The session record, its activity log, moments, mute, settings slots and status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <set>
#include <thread>

#include "core/prompt.hpp"
#include "session/obs_port.hpp"
#include "session/session.hpp"
#include "session/session_text.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::ContentTree;
using ::testing::ElementsAre;
using testing::Runtime;

// Asks for 1000 entries, more than the 200 the log keeps, so a test sees the whole history, oldest
// first.
std::vector<std::string> messages(const Session& s) {
  std::vector<std::string> out;
  for (const auto& e : recent_entries(s, 1000))
    out.push_back(e.message);
  return out;
}

struct SessionTest : ::testing::Test {
  // Declared before the runtime: its tasks use them until it is gone.
  ManualClock clock;
  Runtime runtime;
  ContentTree tree;
  // Counts calls of the output opener below, so a test can tell an attempt that failed from no
  // attempt at all.
  int opens = 0;
  std::shared_ptr<Session> session;

  SessionOptions options() {
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    o.clock = &clock;
    // Every open fails with the device's name, so no test here needs a sound device. The callback
    // holds `this`, so it works only while the fixture lives.
    o.open_output_stream = [this](
                               std::string_view device,
                               float) -> std::expected<std::shared_ptr<OutputStream>, AudioError> {
      ++opens;
      return std::unexpected(AudioError::no_such_output(std::string(device)));
    };
    return o;
  }
  void SetUp() override { session = make(testing::arena_settings()); }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed build
  // therefore gives a failed expectation and a null session.
  std::shared_ptr<Session> make(SessionSettings settings) {
    auto s = session_new(tree.roots, std::move(settings), options());
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }
};

// An id that names no loaded content is replaced while the session is built, so the settings it
// reports already differ from those passed in.
TEST_F(SessionTest, UnknownIdsAreCorrectedToTheSmallestLoadedOne) {
  SessionSettings settings = testing::arena_settings();
  settings.persona_id = "nobody";
  settings.preset_id = "nothing";
  auto s = make(settings);
  EXPECT_EQ(settings_snapshot(*s).persona_id, "alpha");
  EXPECT_EQ(settings_snapshot(*s).preset_id, "arena");
  EXPECT_TRUE(recent_entries(*s, 10).empty());  // building publishes nothing
}

TEST_F(SessionTest, WithoutPresetsTheIdStaysAndTheFirstMomentFails) {
  // The file has to go before `make` reads the tree. SetUp's session was built earlier with the
  // preset still there, which is why this test builds its own.
  std::filesystem::remove(tree.roots[0] / "presets" / "arena.json");
  SessionSettings settings = testing::arena_settings();
  settings.preset_id = "nothing";
  auto s = make(settings);
  EXPECT_EQ(settings_snapshot(*s).preset_id, "nothing");
  // With no preset left there is nothing to correct the id to, so building succeeds and the
  // content error first shows when a moment needs its event definitions.
  auto pushed = push_event(*s, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_TRUE(std::holds_alternative<ContentError>(pushed.error().value));
  // The failed push must not leave a trigger entry behind for a moment that was never queued.
  EXPECT_TRUE(recent_entries(*s, 10).empty());
}

TEST_F(SessionTest, ANewSessionHasItsFlagsPendingAndIsNotReady) {
  // These flags are requests to the main loop, set from the start so that its first pass does each
  // piece of setup. The session here isn't started, so nothing has cleared them yet.
  EXPECT_TRUE(session->loop.flags.reload_stingers && session->loop.flags.mic &&
              session->loop.flags.obs && session->loop.flags.adapters &&
              session->loop.flags.clip_bed);
  EXPECT_FALSE(session->loop.flags.viewer);
  const SessionStatus st = status_snapshot(*session);
  EXPECT_FALSE(st.ready);
  EXPECT_FALSE(st.speaking);
  EXPECT_EQ(st.pending, 0u);
  EXPECT_FALSE(st.muted);
  // Each of these is empty until its part is installed or connected; a session is usable for
  // status queries before that.
  EXPECT_FALSE(st.writer || st.speaker || st.audio || st.mic || st.obs || st.viewer);
  EXPECT_FALSE(st.clips.dir.has_value());
  EXPECT_TRUE(st.clips.available.empty());
}

TEST_F(SessionTest, StartingTwicePublishesOnceAndRunsOneLoop) {
  session_start(session);
  session_start(session);
  // The log is read without waiting, so the entry must be out before session_start returns.
  // ElementsAre matches the whole list, so a second "Session started" would fail.
  EXPECT_THAT(messages(*session), ElementsAre("Session started"));
}

TEST_F(SessionTest, ErrorTextsAreFixed) {
  EXPECT_EQ(SessionError::no_writer().text(), "no writer configured (add an API key in Settings)");
  EXPECT_EQ(SessionError::no_speaker().text(),
            "no speaker configured (add an API key in Settings)");
  EXPECT_EQ(SessionError::no_voice("rival").text(),
            "persona 'rival' has no voice bound for the active speaker");
  EXPECT_EQ(format_session_error(SessionError::message("as is")), "as is");
  // An empty body still leaves the colon and the space after it, so the text has one form for each
  // status code.
  EXPECT_EQ(SessionError::provider(ProviderError::status_error(503, "")).text(),
            "provider returned 503: ");
}

// ---------------------------------------------------------------------------------------
// Activity log

TEST_F(SessionTest, TheHistoryKeepsTheLast200OldestFirst) {
  // One entry more than the log holds: "1" drops out, leaving "2" to "201".
  for (int i = 1; i <= 201; ++i)
    emit(*session, activity_entry_new(ActivityKind::status, std::to_string(i)));
  const auto all = recent_entries(*session, 1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().message, "2");
  EXPECT_EQ(all.back().message, "201");
  EXPECT_EQ(recent_entries(*session, 0).size(), 0u);
  // A smaller limit takes the newest entries but keeps them oldest first: the last three are 199,
  // 200 and 201, so the front is 199.
  EXPECT_EQ(recent_entries(*session, 3).front().message, "199");
}

TEST_F(SessionTest, EntriesHaveFreshVersion4Ids) {
  const auto a = activity_entry_new(ActivityKind::status, "a");
  const auto b = activity_entry_from_str(ActivityKind::status, "b");
  EXPECT_NE(a.id, b.id);
  for (const auto& id : {a.id, b.id}) {
    // The text form of a UUID: 32 hex digits and four hyphens make 36 characters, and the digit at
    // index 14 is the version.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
  }
  // This many milliseconds after the Unix epoch falls in September 2020, so the check passes for
  // wall time in milliseconds and fails for seconds or for a clock that counts from boot.
  EXPECT_GT(a.at_ms, 1'600'000'000'000u);
  EXPECT_FALSE(a.caption || a.event || a.persona_id || a.timing || a.requested_by || a.request_id ||
               a.path);
}

// An absent request keeps whatever name the entry had. A request with an empty name is still a
// request, so its "" replaces "kept" instead of being taken for no value.
TEST_F(SessionTest, WithRequestCopiesTheRequestOrLeavesTheEntry) {
  auto e = activity_entry_new(ActivityKind::line, "x");
  e.requested_by = "kept";
  EXPECT_EQ(with_request(e, std::nullopt).requested_by, "kept");
  const auto paid = with_request(e, ViewerRequest{"req-1", ""});
  EXPECT_EQ(paid.requested_by, "");
  EXPECT_EQ(paid.request_id, "req-1");
}

TEST_F(SessionTest, SubscribersSeeEntriesInOrderAndAreToldWhatTheyMissed) {
  auto rx = subscribe_activity(*session, runtime.io.get_executor());
  emit(*session, activity_entry_new(ActivityKind::status, "first"));
  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, ActivityLog::Channel::Received::Kind::value);
  EXPECT_EQ(got.value->message, "first");
  // The receiver doesn't read during these 300 entries and keeps only the newest 256. The first
  // 44, "0" to "43", are lost, so it is told of 44 missed and goes on with "44".
  for (int i = 0; i < 300; ++i)
    emit(*session, activity_entry_new(ActivityKind::status, std::to_string(i)));
  got = rx.try_recv();
  ASSERT_EQ(got.kind, ActivityLog::Channel::Received::Kind::lagged);
  EXPECT_EQ(got.missed, 44u);
  got = rx.try_recv();
  EXPECT_EQ(got.value->message, "44");
}

TEST_F(SessionTest, AStreamOpenedWhileEntriesArriveGetsEachOfThemOnce) {
  // An emitter runs while a reader opens: every entry must be in the copy or reach the
  // receiver, never both and never neither.
  std::atomic<bool> go{false};
  // Emits from a second thread so that the open below can fall between two entries, where a copy
  // and a subscription made in separate steps would lose or repeat one.
  std::thread emitter([&] {
    go = true;
    for (int i = 0; i < 150; ++i)
      emit(*session, activity_entry_new(ActivityKind::status, std::to_string(i)));
  });
  // Waits until the emitter is running; otherwise the open could finish before the first entry and
  // the test would exercise no overlap.
  while (!go)
    std::this_thread::yield();
  // The limit of 200 is above the 150 entries sent, so nothing is left out of the copy because of
  // its size.
  auto opened = open_activity(*session, 200, runtime.io.get_executor());
  // After the join no more entries can come, so the first empty read in the loop below really is
  // the end.
  emitter.join();
  std::vector<std::string> seen;
  for (const auto& e : opened.recent)
    seen.push_back(e.message);
  for (;;) {
    auto got = opened.receiver.try_recv();
    // Stops on an empty channel, but also on a lag notice. A lag would leave entries out and fail
    // the count of 150.
    if (got.kind != ActivityLog::Channel::Received::Kind::value) break;
    seen.push_back(got.value->message);
  }
  // Keeps only the emitter's numbered entries, so other activity in the log can't disturb the
  // count. The cast is needed because isdigit is undefined for negative char values.
  std::vector<std::string> numbered;
  for (const auto& m : seen)
    if (!m.empty() && std::isdigit(static_cast<unsigned char>(m[0]))) numbered.push_back(m);
  ASSERT_EQ(numbered.size(), 150u);
  // The count alone would accept one entry lost and another doubled; comparing each position rules
  // that out and checks the order across the join of copy and receiver.
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(numbered[i], std::to_string(i));
}

// ---------------------------------------------------------------------------------------
// Moments

struct MomentCase {
  std::string event;
  std::optional<std::string> context;
  std::optional<Priority> priority;
  std::string want_event;
  std::optional<std::string> want_detail;
  Priority want_priority;
};

TEST_F(SessionTest, MomentItemsFollowTheirEventDefinitions) {
  // The rows cover a known event with its own priority, a caller's priority winning over it, and
  // unknown ids. An unknown id becomes "custom" with a sentence made from the id, its underscore
  // or hyphen read as a space, and the context added after it unless it is only white space. A
  // plain "custom" gets no sentence.
  const std::vector<MomentCase> cases = {
      {"kill", std::nullopt, std::nullopt, "kill", std::nullopt, Priority::high},
      {"kill", "clean", Priority::low, "kill", "clean", Priority::low},
      {"death", std::nullopt, std::nullopt, "death", std::nullopt, Priority::normal},
      {"clutch_win", "1v3", std::nullopt, "custom",
       "The player flagged a \"clutch win\" moment. 1v3", Priority::normal},
      {"clutch-win", "   ", std::nullopt, "custom", "The player flagged a \"clutch win\" moment.",
       Priority::normal},
      {"custom", std::nullopt, std::nullopt, "custom", std::nullopt, Priority::normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto built =
        build_moment_item(*session, TriggerSource::webhook, c.event, c.context, c.priority);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->item.event_id, c.want_event);
    EXPECT_EQ(built->item.detail, c.want_detail);
    EXPECT_EQ(built->item.priority, c.want_priority);
    EXPECT_EQ(built->item.source, TriggerSource::webhook);
    // The manual clock moves only when a test advances it, so the times can be compared for
    // equality.
    EXPECT_EQ(built->item.queued_at, clock.now());
    EXPECT_FALSE(built->item.persona_override || built->item.request);
  }
}

TEST_F(SessionTest, AMomentsContextAndAHeardTextAreCutAtACharacterBoundary) {
  // Two-byte characters, so that a cut by bytes would split one.
  const std::string huge = std::string(1, 'x') + [] {
    std::string s;
    for (int i = 0; i < 1'000'000; ++i)
      s += "\xC3\xA9";
    return s;
  }();
  ASSERT_TRUE(push_event(*session, TriggerSource::webhook, "kill", huge, std::nullopt));
  // The words before the long tail match the kill event, so both pushes give a queued item.
  ASSERT_TRUE(handle_heard_text(*session, "I got him " + huge));
  session->director.with([&](const Director& d) {
    ASSERT_EQ(d.queue.size(), 2u);
    for (const auto& item : d.queue) {
      ASSERT_TRUE(item.detail);
      EXPECT_TRUE(json::is_valid_utf8(*item.detail));
      // Taking the first 4000 characters removes nothing, so the detail has at most 4000 of them.
      // More than 4000 bytes shows that the cap counts characters, and the upper bound that the
      // two million bytes are gone.
      EXPECT_EQ(utf8::first_chars(*item.detail, kMaxMomentTextChars).size(), item.detail->size());
      EXPECT_GT(item.detail->size(), kMaxMomentTextChars);
      EXPECT_LT(item.detail->size(), 3 * kMaxMomentTextChars);
    }
    // The heard text is cut before it is quoted: the quote stays closed, the whole at the cap.
    const std::string& heard = *d.queue[1].detail;
    EXPECT_TRUE(heard.starts_with("The player says: \"I got him x\xC3\xA9")) << heard.substr(0, 40);
    EXPECT_TRUE(heard.ends_with("\xC3\xA9\"")) << heard.substr(heard.size() - 10);
    // One character less than the cap already shortens the text, so together with the check above
    // it is exactly 4000 characters long, quote marks and opening words included.
    EXPECT_LT(utf8::first_chars(heard, kMaxMomentTextChars - 1).size(), heard.size());
  });
  // The log entries must carry the cut text as well, not the full input.
  for (const auto& e : recent_entries(*session, 2))
    EXPECT_LT(e.message.size(), 3 * kMaxMomentTextChars);
}

TEST_F(SessionTest, PushEventPublishesATriggerAndQueuesTheMoment) {
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "clutch_win", "1v3", std::nullopt));
  const auto entries = recent_entries(*session, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, ActivityKind::trigger);
  // The entry names the event the moment was mapped to, not the id that the caller sent.
  EXPECT_EQ(entries[0].event, "custom");
  EXPECT_EQ(status_snapshot(*session).pending, 1u);
  // Queuing also has to wake the main loop. The session isn't started, so no loop could have taken
  // the wake before this check.
  EXPECT_TRUE(session->loop.wake.try_take());
}

TEST_F(SessionTest, HeardTextBecomesAMomentOnlyWhenItSaysSomething) {
  struct Case {
    std::string text;
    bool queued;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"  ok  ", false, ""},
      {"Thank you", false, ""},
      {"HMM", false, ""},
      {"wow", false, ""},
      {"okay that was close", true, "custom"},
      {"I got him again", true, "kill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts each case with an empty queue, so the item at the back can only come from this case's
    // text.
    session->director.with([](Director& d) { d.queue.clear(); });
    auto heard = handle_heard_text(*session, c.text);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(*heard, c.queued);
    if (!c.queued) continue;
    const auto last = recent_entries(*session, 1).back();
    EXPECT_EQ(last.event, c.event);
    session->director.with([&](const Director& d) {
      ASSERT_FALSE(d.queue.empty());
      EXPECT_EQ(d.queue.back().source, TriggerSource::mic);
      EXPECT_EQ(d.queue.back().detail,
                "The player says: \"" + std::string(trim_unicode_white(c.text)) + "\"");
    });
  }
}

// ---------------------------------------------------------------------------------------
// Mute

TEST_F(SessionTest, MuteHoldsForItsLengthAndUnmuteEndsIt) {
  // Gives the mute something to drop: the queue must be empty afterwards, not merely held back.
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  mute_for(*session, 5);
  EXPECT_TRUE(status_snapshot(*session).muted);
  EXPECT_EQ(status_snapshot(*session).pending, 0u);
  // At exactly five seconds the mute is over, so its end time itself no longer counts as muted.
  clock.advance(5s);
  EXPECT_FALSE(status_snapshot(*session).muted);
  // A length of zero ends at the moment it starts. It is accepted and logged like any other.
  mute_for(*session, 0);
  EXPECT_FALSE(status_snapshot(*session).muted);
  unmute(*session);
  // The wildcard stands for the trigger entry of the push above. A mute that runs out adds no
  // entry; only the explicit unmute does.
  EXPECT_THAT(messages(*session),
              ElementsAre(::testing::_, "Muted for 5s", "Muted for 0s", "Unmuted"));
}

TEST_F(SessionTest, AMuteTooLongForTheClockLastsUntilUnmute) {
  // Added to the current time, this many seconds would overflow, and a wrapped end time could lie
  // in the past and end the mute at once.
  mute_for(*session, std::numeric_limits<std::uint64_t>::max());
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(status_snapshot(*session).muted);
  // The entry reports the length that was asked for, not one reduced to fit the clock.
  EXPECT_EQ(messages(*session).back(), "Muted for 18446744073709551615s");
  unmute(*session);
  EXPECT_FALSE(status_snapshot(*session).muted);
}

// ---------------------------------------------------------------------------------------
// Settings and slots

TEST_F(SessionTest, VolumeGainFollowsTheCurve) {
  // Both values fit (v / 100) to the power 1.7: 0.8 gives about 0.684 and 0.5 about 0.308.
  EXPECT_NEAR(volume_gain(80), 0.684f, 0.001f);
  EXPECT_NEAR(volume_gain(50), 0.308f, 0.001f);
  // The ends are exact: full volume leaves samples unchanged, zero gives silence, and a value
  // above 100, which the byte can hold, counts as 100 so it can't amplify.
  EXPECT_EQ(volume_gain(100), 1.0f);
  EXPECT_EQ(volume_gain(255), 1.0f);
  EXPECT_EQ(volume_gain(0), 0.0f);
}

TEST_F(SessionTest, AnUnknownPersonaOrPresetChangesNothing) {
  SessionSettings next = testing::arena_settings();
  next.persona_id = "nobody";
  auto r = update_settings(*session, next);
  ASSERT_FALSE(r.has_value());
  // The session error passes on the content error's own wording, so the user sees the same text
  // whichever layer reports it.
  EXPECT_EQ(r.error().text(), format_content_error(std::get<ContentError>(r.error().value)));
  next = testing::arena_settings();
  next.preset_id = "nothing";
  EXPECT_FALSE(update_settings(*session, next).has_value());
  // Ids are checked before any effect, so a refused update leaves no entry and makes no attempt to
  // open an output.
  EXPECT_TRUE(recent_entries(*session, 10).empty());
  EXPECT_EQ(opens, 0);
}

TEST_F(SessionTest, AFailedOutputIsReportedAndTriedAgainByTheNextUpdate) {
  // A new session has this flag set already, so it is cleared here to show that the update raises
  // it.
  session->loop.flags.reload_stingers = false;
  SessionSettings next = testing::arena_settings();
  next.persona_id = "beta";
  next.output_device = "Missing Device";
  next.chattiness = 0.25f;
  // A device that won't open doesn't fail the update: the persona and the dial still change, and
  // the problem is only reported.
  ASSERT_TRUE(update_settings(*session, next).has_value());
  EXPECT_EQ(settings_snapshot(*session).persona_id, "beta");
  EXPECT_EQ(session->director.with([](const Director& d) { return d.dial; }), 0.25f);
  EXPECT_EQ(opens, 1);
  // The same settings again. Since the last open failed, the output doesn't count as in place and
  // is tried once more, even though nothing differs.
  ASSERT_TRUE(update_settings(*session, next).has_value());
  EXPECT_EQ(opens, 2);
  const auto entries = recent_entries(*session, 10);
  ASSERT_GE(entries.size(), 2u);
  // The output is opened before the new setup is announced, so the error comes first.
  EXPECT_EQ(entries[0].kind, ActivityKind::error);
  // rfind starting at position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(entries[0].message.rfind("Audio: ", 0), 0u);
  EXPECT_EQ(entries[1].kind, ActivityKind::config);
  EXPECT_EQ(entries[1].message, "beta \u00b7 arena \u00b7 Match the moment");
  EXPECT_EQ(entries[1].persona_id, "beta");
  EXPECT_TRUE(session->loop.flags.reload_stingers && session->loop.flags.clip_bed);
}

TEST_F(SessionTest, InstallingNoSpeakerStillAsksForAStingerReload) {
  // Cleared first, because a new session starts with it set. Removing the speaker changes the
  // current setup as much as installing one does.
  session->loop.flags.reload_stingers = false;
  set_speaker(*session, nullptr);
  EXPECT_EQ(messages(*session).back(), "Speaker: none");
  EXPECT_TRUE(session->loop.flags.reload_stingers);
  set_writer(*session, std::make_shared<testing::ScriptedWriter>("anthropic"));
  EXPECT_EQ(messages(*session).back(), "Writer: anthropic");
  EXPECT_EQ(status_snapshot(*session).writer, "anthropic");
}

// Keeps what it is sent for the test to read, and reports a fixed connected status.
struct FakeObs final : ObsLink {
  std::vector<ObsMsg> sent;
  bool send(ObsMsg m) override {
    sent.push_back(std::move(m));
    return true;
  }
  ObsStatus status() const override { return ObsStatus{true, "30.0", false, std::nullopt}; }
};

TEST_F(SessionTest, ApplyObsStartsOneTaskAndSendsItLaterSettings) {
  auto obs = std::make_shared<FakeObs>();
  int spawned = 0;
  SessionOptions o = options();
  // The hook holds references to `spawned` and `obs`, which are declared before the session and so
  // outlive it.
  o.hooks.spawn_obs_task = [&](Session&, const ObsSettings&, std::optional<std::string>) {
    ++spawned;
    return obs;
  };
  auto s = *session_new(tree.roots, testing::arena_settings(), std::move(o));
  s->obs.password.set("pw");
  apply_obs(*s);
  // The first call hands the settings to the new task directly; only this second one goes through
  // `send`, hence one message.
  apply_obs(*s);
  EXPECT_EQ(spawned, 1);
  ASSERT_EQ(obs->sent.size(), 1u);
  EXPECT_EQ(std::get<ObsNewSettings>(obs->sent[0]).password, "pw");
  EXPECT_TRUE(status_snapshot(*s).obs->connected);
}

TEST_F(SessionTest, GameStateAdvancesEvenWhileItsAdapterIsOff) {
  SessionOptions o = options();
  // Counts the post and returns the same two moments each time, so how many get queued depends
  // only on whether the adapter is on.
  const GameStateParser parse = [](GsiState& state, const json::Value&, const Clock& clock) {
    ++state.posts;
    state.last_post_ms = clock.wall_ms();
    state.previous = json::Value("baseline");
    return std::vector<GameMoment>{{"kill", "headshot"}, {"death", std::nullopt}};
  };
  o.hooks.game_feeds = {GameFeed{"one", "one-gsi", "One", parse},
                        GameFeed{"two", "two-gsi", "Two", parse}};
  auto s = *session_new(tree.roots, testing::arena_settings(), std::move(o));
  const json::Value doc;
  // The post is parsed and counted although nothing is queued: skipping it would leave the feed
  // comparing later posts with stale state.
  EXPECT_EQ(handle_game_state(*s, "one", doc), 0u);
  std::optional<GsiState> one = gsi_status(*s, "one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->posts, 1u);
  EXPECT_EQ(one->last_post_ms, clock.wall_ms());
  EXPECT_FALSE(one->previous);  // the baseline stays with the feed
  EXPECT_EQ(status_snapshot(*s).pending, 0u);
  SessionSettings on = testing::arena_settings();
  // The settings name the adapter, "one-gsi", while posts are addressed by the game, "one".
  on.adapters = {"one-gsi"};
  ASSERT_TRUE(update_settings(*s, on).has_value());
  EXPECT_EQ(handle_game_state(*s, "one", doc), 2u);
  EXPECT_EQ(status_snapshot(*s).pending, 2u);
  // Each feed has its own state and adapter; a game without a feed takes nothing.
  EXPECT_EQ(handle_game_state(*s, "two", doc), 0u);
  // Feed "two" has seen one post and "one" has seen two, so the shared parser keeps no state
  // between them.
  EXPECT_EQ(gsi_status(*s, "two")->posts, 1u);
  EXPECT_EQ(gsi_status(*s, "one")->posts, 2u);
  EXPECT_EQ(handle_game_state(*s, "three", doc), 0u);
  EXPECT_FALSE(gsi_status(*s, "three"));
  EXPECT_EQ(status_snapshot(*s).pending, 2u);
}

}  // namespace
}  // namespace kestrelon
