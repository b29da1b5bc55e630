// The main loop with scripted providers, a manual clock and a fake output device: the
// order of one-shot requests, waits, wakes, and what follows each line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/obs_port.hpp"
#include "session/session.hpp"
#include "session/viewer_port.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_audio_backend.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::ContentTree;
using ::testing::ElementsAre;
using testing::eventually;
using testing::Runtime;
using testing::ScriptedSpeaker;
using testing::ScriptedWriter;

struct LoopTest : ::testing::Test {
  // Declared before the runtime: its tasks use them until it is gone.
  ManualClock clock;
  testing::FakeRenderBackend backend;
  Runtime runtime;
  ContentTree tree;
  std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
  std::shared_ptr<ScriptedSpeaker> speaker = std::make_shared<ScriptedSpeaker>();
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, ViewerAck>> acks;
  // While above zero, the clip-bed request throws (and counts down).
  std::atomic<int> clip_bed_failures{0};
  // Set when a hook that opens devices ran on one of the runtime's threads.
  std::atomic<bool> device_work_on_runtime{false};
  void note_device_work() {
    if (runtime.io.get_executor().running_in_this_thread()) device_work_on_runtime = true;
  }
  std::shared_ptr<Session> session;

  void record(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::pair<std::string, ViewerAck>> acked() {
    std::lock_guard lock(mutex);
    return acks;
  }

  void SetUp() override {
    SessionSettings settings = testing::arena_settings();
    SessionOptions o = testing::fake_output_options(runtime, clock, backend);
    o.hooks.has_set_manifest = [this](const std::filesystem::path&, const SetKey& key) {
      record("stingers " + key.provider + "/" + key.voice_id);
      return false;
    };
    o.hooks.apply_mic = [this](Session&) {
      note_device_work();
      record("mic");
    };
    o.hooks.spawn_obs_task = [this](Session&, const ObsSettings&, std::optional<std::string>) {
      record("obs");
      return std::shared_ptr<ObsLink>();
    };
    o.hooks.sync_adapters = [this](Session&) { record("adapters"); };
    o.hooks.apply_viewer_triggers = [this](Session&) { record("viewer"); };
    o.hooks.apply_clip_bed = [this](Session&) {
      note_device_work();
      record("clip_bed");
      if (clip_bed_failures.fetch_sub(1) > 0) throw std::runtime_error("clip bed exploded");
    };
    o.hooks.ack_viewer_trigger = [this](Session& s, const std::string& id, ViewerAck ack) {
      {
        std::lock_guard lock(mutex);
        acks.emplace_back(id, ack);
      }
      emit(s, activity_entry_new(ActivityKind::status, "ack " + id));
    };
    session = *session_new(tree.roots, settings, std::move(o));
    set_writer(*session, writer);
    set_speaker(*session, speaker);
    ASSERT_TRUE(open_output(*session).has_value());
    set_stinger_root(*session, tree.dir / "stingers");
  }

  std::vector<ActivityKind> kinds_since(std::size_t from) const {
    return testing::kinds_since(*session, from);
  }
  std::size_t count() const { return testing::entry_count(*session); }
  bool idle() const { return !session->loop.busy.load() && clock.sleepers() == 1; }
};

TEST_F(LoopTest, TheFirstPassAppliesEveryRequestInItsOrder) {
  session->loop.flags.viewer = true;
  session_start(session);
  ASSERT_TRUE(eventually([&] { return recorded().size() >= 6; }));
  EXPECT_THAT(recorded(), ElementsAre("stingers hosted/persona:alpha", "mic", "obs", "adapters",
                                      "viewer", "clip_bed"));
  // The microphone and the clip bed open devices: on the blocking pool, awaited.
  EXPECT_FALSE(device_work_on_runtime.load());
  ASSERT_TRUE(eventually([&] { return idle(); }));
  // A request left while the loop waits is seen within the one-second cap.
  session->loop.flags.mic = true;
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return recorded().size() == 7; }));
  EXPECT_EQ(recorded().back(), "mic");
}

// An exception out of the loop does not end all speech in silence: it is logged, shown as
// an error entry, and the loop starts again and speaks the next moment.
TEST_F(LoopTest, AFailedLoopIsReportedAndStartsAgain) {
  clip_bed_failures = 1;
  writer->reply({std::string("Back again.")});
  session_start(session);
  ASSERT_TRUE(
      eventually([&] { return testing::has_message(*session, "Main loop: clip bed exploded"); }));
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  // The line is counted before the loop clears its busy flag.
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).lines_spoken == 1; }));
  EXPECT_TRUE(eventually([&] { return !session->loop.busy.load(); }));
}

boost::asio::awaitable<void> wait_for_ever(std::shared_ptr<Session> session) {
  boost::asio::steady_timer timer(session->runtime.executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The stop ends the loop, the listener thread, every task and the output, in order, and
// nothing starts afterwards.
TEST_F(LoopTest, StopEndsTheLoopEveryTaskAndThread) {
  session_start(session);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  ASSERT_TRUE(spawn_session_task(session, "Test", wait_for_ever(session)));
  MicRuntime mic;
  mic.thread = std::make_shared<std::thread>([cells = mic.cells] {
    while (!cells->stop.load())
      std::this_thread::sleep_for(1ms);
  });
  std::shared_ptr<std::thread> listener = mic.thread;
  session->mic.with([&](std::optional<MicRuntime>& slot) { slot = std::move(mic); });

  session_stop(session);
  EXPECT_EQ(session->loop.main.running(), 0u);
  EXPECT_EQ(session->loop.tasks.running(), 0u);
  EXPECT_FALSE(listener->joinable());
  EXPECT_FALSE(session->mic.with([](const std::optional<MicRuntime>& m) { return m.has_value(); }));
  EXPECT_FALSE(session->output.stream.get());
  EXPECT_FALSE(testing::has_message(*session, "Test: Operation canceled"));
  EXPECT_FALSE(spawn_session_task(session, "Test", wait_for_ever(session)));

  // Nothing speaks any more.
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  clock.advance(2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(writer->requests().empty());
}

// Quitting while a line plays ends at once: whether the line waits for its audio to
// drain (on a device that has stopped pulling) or its pusher waits for room in a full
// ring.
TEST_F(LoopTest, QuitWhileSpeakingEndsWithinASecond) {
  struct Case {
    const char* name;
    std::size_t samples;  // of the one piece, at 24000 Hz
    bool device_stops;
    std::function<bool()> speaking;
  };
  const std::vector<Case> cases = {
      {"draining", 24000 * 2, true, [this] { return testing::has_message(*session, "Playing"); }},
      {"ring full", 24000 * 30, false,
       [this] {
         auto out = session->output.stream.get();
         return out && output_status(*out).queued_ms > 7000;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) SetUp();
    backend.paused = false;
    set_speaker(*session, std::make_shared<ScriptedSpeaker>("hosted", 24000, c.samples));
    writer->reply({std::string("A long one.")});
    session_start(session);
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const std::size_t from = count();
    ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
    ASSERT_TRUE(eventually(c.speaking));
    backend.paused = c.device_stops;
    const auto start = std::chrono::steady_clock::now();
    session_stop(session);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(status_snapshot(*session).lines_spoken, 0u);
    const auto kinds = kinds_since(from);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ActivityKind::spoke), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ActivityKind::error), 0);
  }
}

TEST_F(LoopTest, APushedMomentIsSpokenAtOnceAndTheGapIsServedInSteps) {
  writer->reply({std::string("Clean."), std::string(" Very clean.")});
  session_start(session);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  const std::size_t from = count();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).lines_spoken == 1 && idle(); }));
  EXPECT_THAT(kinds_since(from),
              ElementsAre(ActivityKind::trigger, ActivityKind::writing, ActivityKind::line,
                          ActivityKind::speaking, ActivityKind::spoke));
  EXPECT_EQ(session->director.with([](const Director& d) { return recent_lines(d); }),
            std::vector<std::string>{"Clean. Very clean."});

  // The next moment waits for the gap after the line, looked at again every second. Each
  // step advances the clock only once the loop sleeps again (an advance before its new
  // sleep began would be lost, and the loop would sleep on the manual clock for good).
  std::size_t begun = clock.sleeps_begun();
  ASSERT_TRUE(push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return clock.sleeps_begun() > begun && idle(); }));
  for (int i = 0; i < 2; ++i) {
    begun = clock.sleeps_begun();
    session->loop.flags.adapters = true;
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] {
      return clock.sleeps_begun() > begun && idle() && session->loop.flags.adapters == false;
    }));
  }
  EXPECT_EQ(status_snapshot(*session).lines_spoken, 1u);
  clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return status_snapshot(*session).lines_spoken == 2; }));
}

TEST_F(LoopTest, PaidLinesAreAcknowledgedBeforeTheirErrorIsPublished) {
  writer->fail_next_write(ProviderError::http("down"));
  session_start(session);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  auto built =
      build_moment_item(*session, TriggerSource::viewer, "kill", std::nullopt, std::nullopt);
  ASSERT_TRUE(built.has_value());
  session->director.with([&](Director& d) {
    director_push(d, attach_request(std::move(built->item), {"req-1", "Ann"}), built->events);
  });
  const std::size_t from = count();
  session->loop.wake.notify();
  ASSERT_TRUE(eventually([&] { return !acked().empty() && idle(); }));
  EXPECT_THAT(kinds_since(from),
              ElementsAre(ActivityKind::writing, ActivityKind::status, ActivityKind::error));
  EXPECT_EQ(recent_entries(*session, 1).back().message, "http error: down");
  EXPECT_FALSE(acked()[0].second.ok);
  EXPECT_EQ(acked()[0].second.reason, "error: http error: down");
  EXPECT_TRUE(session->director.with([](const Director& d) { return recent_lines(d); }).empty());
}

TEST_F(LoopTest, MuteAcknowledgesQueuedPaidMomentsAndHoldsTheLoop) {
  session_start(session);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  mute_for(*session, 60);
  auto built =
      build_moment_item(*session, TriggerSource::viewer, "kill", std::nullopt, std::nullopt);
  session->director.with([&](Director& d) {
    director_push(d, attach_request(std::move(built->item), {"req-2", "Bo"}), built->events);
  });
  session->loop.wake.notify();
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(status_snapshot(*session).pending, 1u);
  EXPECT_EQ(status_snapshot(*session).lines_spoken, 0u);
  mute_for(*session, 60);
  ASSERT_EQ(acked().size(), 1u);
  EXPECT_EQ(acked()[0].first, "req-2");
  EXPECT_EQ(acked()[0].second.reason, "streamer_muted");
  EXPECT_EQ(status_snapshot(*session).pending, 0u);
}

}  // namespace
}  // namespace kestrelon
