/*
 * Drives the OBS task from outside: each fixture test starts a fake OBS server, gives the link
 * line starts, line ends, settings or requests, and then checks the link's status and the requests
 * the fake recorded. The task runs on the fixture's own io_context threads while the test thread
 * polls with eventually or blocks in await, so a state is waited for before it is compared. Faults
 * are armed before the message that should meet them. Where nothing is expected to happen, a test
 * sleeps for a fixed time and then counts connections.
 */
#include "integrations/obs/obs_task.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/eventually.hpp"
#include "testing/fake_obs.hpp"

namespace kestrelon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeObs;
using testing::FakeObsFault;
using testing::FakeObsOptions;
using ::testing::FloatNear;
using ::testing::Pointwise;

// Deep sits at -95 so that a 12 dB duck aims at -107, below the floor of -100, and brings the
// clamp into play.
FakeObsOptions three_inputs() {
  FakeObsOptions o;
  o.password = "pw";
  o.inputs = {{"Game", "ffmpeg_source", -6.0f},
              {"Music", "ffmpeg_source", 0.0f},
              {"Deep", "ffmpeg_source", -95.0f}};
  return o;
}

// The levels SetInputVolume was given for one input, in order.
std::vector<float> levels_set(const FakeObs& obs, const std::string& input) {
  std::vector<float> out;
  // A request without an inputName gives an empty string and so matches no named input. Duck, ramp
  // and restore levels share this one list and are told apart by their order alone.
  for (const auto& s : obs.requests("SetInputVolume"))
    if (s.data.value("inputName", "") == input) out.push_back(s.data["inputVolumeDb"].get<float>());
  return out;
}

// Two threads run the io_context, so the test thread is free to block. Members are destroyed in
// reverse order, which lets link_ and work_ go before the io_context they depend on.
class ObsTaskTest : public ::testing::Test {
 protected:
  ObsTaskTest() : work_(asio::make_work_guard(io_)) {
    // The work guard already exists here, so run() does not return while the io_context has
    // nothing to do.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~ObsTaskTest() override {
    // Stopping needs the threads still running, so it comes before the io_context is shut down.
    // The fake OBS is a local of the test body and is gone by now, so a test that checks the final
    // restore has to call stop() itself.
    if (link_) stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  ObsSettings settings_for(const FakeObs& obs, std::vector<std::string> inputs) {
    ObsSettings s;
    s.enabled = true;
    // Each fake has its own port, so settings made for a second fake count as a new endpoint.
    s.port = obs.port();
    s.inputs = std::move(inputs);
    s.duck_db = 12.0f;
    // With no hold the ramp follows the line's end at once; tests about the hold set their own
    // value.
    s.hold_ms = 0;
    return s;
  }

  void start(ObsSettings settings, std::optional<std::string> password = "pw") {
    // Most limits are cut down so that failures show within test time. ramp_step keeps its default
    // of 60 ms, which the spacing checks rely on.
    ObsTaskOptions o;
    o.limits.connect = 1s;
    o.limits.read = 300ms;
    o.limits.request = 600ms;
    o.retry_pause = 1s;
    o.reconnect_every = 200ms;
    o.reconnect_for = 5s;
    o.final_restore = 1s;
    // Read only here, so a test that wants another reply limit must set reply_limit_ before
    // calling start().
    o.reply_limit = reply_limit_;
    link_ = spawn_obs_task(io_.get_executor(), std::move(settings), std::move(password), o);
  }

  // Runs a link coroutine on the io_context and blocks the calling thread for its result, so it
  // belongs on the test thread and not on one of the pool's. An exception thrown in the coroutine
  // comes out of get().
  template <class T>
  T await(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  void stop() { await(link_->stop()); }

  bool ducked() const { return link_->status().ducked; }

  std::chrono::milliseconds reply_limit_ = 5s;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ObsLink> link_;
};

TEST_F(ObsTaskTest, DucksEachInputAndRampsItBackInThreeSteps) {
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game", "Music", "Deep"}));
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  EXPECT_EQ(obs.volume("Game"), -18.0f);
  EXPECT_EQ(obs.volume("Music"), -12.0f);
  EXPECT_EQ(obs.volume("Deep"), -100.0f);  // clamped
  EXPECT_EQ(link_->status(), (ObsStatus{true, "5.1.0", true, std::nullopt}));

  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked() && obs.volume("Music") == 0.0f; }));
  // The steps are worked out in 32-bit floats, which may miss the whole number by a hair.
  const auto near = Pointwise(FloatNear(1e-4f), std::vector<float>{-18.0f, -14.0f, -10.0f, -6.0f});
  EXPECT_THAT(levels_set(obs, "Game"), near);
  EXPECT_THAT(levels_set(obs, "Music"),
              Pointwise(FloatNear(1e-4f), std::vector<float>{-12.0f, -8.0f, -4.0f, 0.0f}));
  // The ramp is worked out from the unclamped target and clamped only when sent: -107, -103, -99,
  // -95 goes out as -100, -100, -99, -95. Steps counted from -100 would give other numbers.
  EXPECT_THAT(levels_set(obs, "Deep"),
              Pointwise(FloatNear(1e-4f), std::vector<float>{-100.0f, -100.0f, -99.0f, -95.0f}));
  const auto sets = obs.requests("SetInputVolume");
  // Three inputs ducked once and then ramped in three steps make 3 + 9 = 12. Indices 3, 6 and 9
  // are therefore the first request of each ramp step.
  ASSERT_EQ(sets.size(), 12u);
  // The ramp's steps stand 60 ms apart.
  EXPECT_GE(sets[6].at - sets[3].at, 55ms);
  EXPECT_GE(sets[9].at - sets[6].at, 55ms);
}

// A second pass over the same name would save the level the first pass had lowered, and
// the input would sink by the depth with every line.
TEST_F(ObsTaskTest, AnInputListedTwiceIsDuckedOnceAndComesBackAfterEveryLine) {
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game", "Music", "Game"}));
  for (int line = 0; line < 3; ++line) {
    SCOPED_TRACE(line);
    link_->send(ObsLineStarted{});
    ASSERT_TRUE(eventually([&] { return ducked(); }));
    EXPECT_EQ(obs.volume("Game"), -18.0f);
    link_->send(ObsLineEnded{});
    ASSERT_TRUE(eventually([&] { return !ducked(); }));
    EXPECT_NEAR(obs.volume("Game"), -6.0f, 1e-4f);
    EXPECT_NEAR(obs.volume("Music"), 0.0f, 1e-4f);
  }
  // Two distinct names read once in each of three lines make 6; a second pass over Game would make
  // 9.
  EXPECT_EQ(obs.requests("GetInputVolume").size(), 6u);
  // Each line sets Game four times, once down and three times up.
  EXPECT_EQ(levels_set(obs, "Game").size(), 12u);
}

TEST_F(ObsTaskTest, TwoLinesWithinTheHoldAreDuckedOnce) {
  FakeObs obs(three_inputs());
  ObsSettings s = settings_for(obs, {"Game"});
  // Long enough that the second line surely starts before the first line's restore is due.
  s.hold_ms = 1000;
  start(s);
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  link_->send(ObsLineEnded{});
  std::this_thread::sleep_for(100ms);
  // The line has ended, yet the levels stay down until the hold runs out.
  EXPECT_TRUE(ducked());
  link_->send(ObsLineStarted{});
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked(); }, 3s));
  // The second line start keeps the duck as it is. Reading the level again would have saved -18 as
  // the level to return to.
  EXPECT_EQ(obs.requests("GetInputVolume").size(), 1u);
  EXPECT_THAT(levels_set(obs, "Game"),
              Pointwise(FloatNear(1e-4f), std::vector<float>{-18.0f, -14.0f, -10.0f, -6.0f}));
}

TEST_F(ObsTaskTest, NothingReachesObsWhenDuckingIsOffOrHasNoInputs) {
  FakeObs obs(three_inputs());
  ObsSettings off = settings_for(obs, {"Game"});
  // Two separate cases follow: an input with ducking off, then ducking on with an empty input
  // list.
  off.enabled = false;
  start(off);
  link_->send(ObsLineStarted{});
  link_->send(ObsLineEnded{});
  ObsSettings none = settings_for(obs, {});
  link_->send(ObsNewSettings{none, "pw"});
  link_->send(ObsLineStarted{});
  link_->send(ObsLineEnded{});
  std::this_thread::sleep_for(150ms);
  // Not even a connection is opened, so an unused feature never contacts OBS.
  EXPECT_EQ(obs.connections(), 0u);
  EXPECT_FALSE(ducked());
}

TEST_F(ObsTaskTest, AnInputObsRefusesIsSkippedAndTheOthersDucked) {
  FakeObs obs(three_inputs());
  // The fault takes the first read, which is Game's because inputs are handled in list order.
  obs.fault_next("GetInputVolume", FakeObsFault::refuse);
  start(settings_for(obs, {"Game", "Music"}));
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  EXPECT_EQ(obs.volume("Game"), -6.0f);
  EXPECT_EQ(obs.volume("Music"), -12.0f);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked() && obs.volume("Music") == 0.0f; }));
  // No level was saved for Game, so neither the duck nor the ramp may send one.
  EXPECT_TRUE(levels_set(obs, "Game").empty());
}

TEST_F(ObsTaskTest, AFailedConnectPausesDucksButNotTests) {
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game"}), "wrong");
  link_->send(ObsLineStarted{});
  // The failed login is what starts the pause, so the test waits for its error before sending more
  // lines.
  ASSERT_TRUE(eventually([&] { return link_->status().error.has_value(); }));
  EXPECT_EQ(link_->status().error, "OBS closed the connection");
  EXPECT_FALSE(link_->status().connected);
  link_->send(ObsLineEnded{});
  link_->send(ObsLineStarted{});
  link_->send(ObsLineEnded{});
  std::this_thread::sleep_for(100ms);
  // The fake counts refused logins too: the second line fell inside the 1 s pause and did not
  // connect.
  EXPECT_EQ(obs.connections(), 1u);
  // A test is not held back by the pause.
  auto tested = await(link_->test_connection());
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error(), "OBS closed the connection");
  EXPECT_EQ(obs.connections(), 2u);
  // Counted from after the test's own failure, so the pause is over whichever of the two failures
  // it is measured from.
  std::this_thread::sleep_for(1s);
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return obs.connections() == 3u; }));
}

TEST_F(ObsTaskTest, NewSettingsKeepTheConnectionUnlessTheEndpointChanges) {
  FakeObs obs(three_inputs());
  ObsSettings s = settings_for(obs, {"Game"});
  start(s);
  EXPECT_EQ(await(link_->test_connection()), "5.1.0");
  EXPECT_TRUE(link_->status().connected);

  s.duck_db = 6.0f;
  s.inputs = {"Game", "Music"};
  link_->send(ObsNewSettings{s, "pw"});
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  // The new depth is in force on the old connection: -6 - 6 = -12.
  EXPECT_EQ(obs.volume("Game"), -12.0f);
  EXPECT_EQ(obs.connections(), 1u);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked(); }));

  // The password is part of the endpoint: changing it alone drops the connection.
  link_->send(ObsNewSettings{s, "pw2"});
  // Seeing the disconnect proves that the first change was taken up before the next settings are
  // sent.
  ASSERT_TRUE(eventually([&] { return !link_->status().connected; }));
  link_->send(ObsNewSettings{s, "pw"});
  auto inputs = await(link_->list_inputs());
  ASSERT_TRUE(inputs);
  // The list holds what OBS has, including Deep, which the settings do not name.
  ASSERT_EQ(inputs->size(), 3u);
  EXPECT_EQ((*inputs)[0].name, "Game");
  EXPECT_EQ((*inputs)[0].kind, "ffmpeg_source");
  // One connection before the password change and one for the list; a login tried with the other
  // password would have been counted as well.
  EXPECT_EQ(obs.connections(), 2u);
}

// Levels never drift down: whatever a failure left lowered is set back first on the
// next connection, so the next duck saves the real level.
TEST_F(ObsTaskTest, LevelsLeftLoweredByAFailureAreRestoredOnTheNextConnect) {
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game", "Music"}));
  // The duck fails part-way: Game is lowered, Music's change drops the connection.
  obs.fault_next("SetInputVolume", FakeObsFault::refuse);
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return link_->status().error.has_value(); }));
  EXPECT_FALSE(ducked());
  // The refused change was Game's, the first in the list, so Game still has its own level. Unlike
  // a refused read, a refused change ends the whole duck with an error.
  EXPECT_EQ(obs.volume("Game"), -6.0f);

  FakeObs drop(three_inputs());
  ObsSettings s = settings_for(drop, {"Game", "Music"});
  link_->send(ObsNewSettings{s, "pw"});
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  // Armed after the duck, so it strikes the ramp's first step and leaves both inputs fully
  // lowered.
  drop.fault_next("SetInputVolume", FakeObsFault::close);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked() && !link_->status().connected; }));
  EXPECT_EQ(drop.volume("Game"), -18.0f);

  // The next line's connect first puts the saved levels back, then ducks from them.
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  // Ducked from the restored -6. Had the lowered level been saved as the real one, this would be
  // -30.
  EXPECT_EQ(drop.volume("Game"), -18.0f);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked() && drop.volume("Music") == 0.0f; }));
  EXPECT_EQ(drop.volume("Game"), -6.0f);
  auto reads = drop.requests("GetInputVolume");
  // Two reads for each of the two lines on this fake; the restore uses the saved levels and reads
  // nothing.
  ASSERT_EQ(reads.size(), 4u);
}

// The connection drops while the inputs are down: the task does not wait for the next
// line to bring them back.
TEST_F(ObsTaskTest, LevelsLeftLoweredByADroppedConnectionComeBackWithoutANewLine) {
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game", "Music"}));
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  obs.fault_next("SetInputVolume", FakeObsFault::close);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked() && !link_->status().connected; }));
  // Holds only until the task connects again, 200 ms after the drop by the fixture's setting.
  EXPECT_EQ(obs.volume("Game"), -18.0f);
  ASSERT_TRUE(eventually([&] { return obs.volume("Game") == -6.0f; }, 3s));
  EXPECT_TRUE(eventually([&] { return obs.volume("Music") == 0.0f; }));
  EXPECT_EQ(obs.connections(), 2u);
  EXPECT_TRUE(link_->status().connected);
  // Nothing is left to restore: no more connections are made.
  std::this_thread::sleep_for(500ms);
  // The sleep spans two reconnect intervals, so a task still trying to reconnect would show up
  // here.
  EXPECT_EQ(obs.connections(), 2u);
}

// A connection that died while nothing was sent on it: the line's duck finds out from
// its first request, connects again and ducks, instead of leaving the line un-ducked.
TEST_F(ObsTaskTest, ADuckThatMeetsADeadConnectionConnectsAgainAndDucks) {
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game", "Music"}));
  // Opens the connection ahead of the line, so that the duck finds one it did not open itself.
  EXPECT_EQ(await(link_->test_connection()), "5.1.0");
  obs.fault_next("GetInputVolume", FakeObsFault::close);
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  EXPECT_EQ(obs.volume("Game"), -18.0f);
  EXPECT_EQ(obs.volume("Music"), -12.0f);
  // The second connection is the duck's single retry.
  EXPECT_EQ(obs.connections(), 2u);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked() && obs.volume("Music") == 0.0f; }));
  EXPECT_NEAR(obs.volume("Game"), -6.0f, 1e-4f);

  // On a connection the duck has just opened, a failure is not tried again.
  FakeObs other(three_inputs());
  link_->send(ObsNewSettings{settings_for(other, {"Game"}), "pw"});
  other.fault_next("GetInputVolume", FakeObsFault::close);
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return link_->status().error.has_value(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ducked());
  // The read failed before anything was lowered, so no saved levels call for a reconnect either.
  EXPECT_EQ(other.connections(), 1u);
}

TEST_F(ObsTaskTest, TheTaskRestoresWhatItLoweredWhenItEnds) {
  FakeObs obs(three_inputs());
  ObsSettings s = settings_for(obs, {"Game", "Music"});
  s.duck_db = -30.0f;  // never a raise: counts as 0
  start(s);
  link_->send(ObsLineStarted{});
  // A depth of 0 still counts as ducked, although no level moves.
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  EXPECT_EQ(obs.volume("Game"), -6.0f);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked(); }));

  s.duck_db = 200.0f;  // at most 100
  // Added to the current time as it stands, this hold would overflow the clock, so the task has to
  // cap it.
  s.hold_ms = std::numeric_limits<std::uint64_t>::max();
  link_->send(ObsNewSettings{s, "pw"});
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }));
  // -6 - 100 = -106, sent as -100.
  EXPECT_EQ(obs.volume("Game"), -100.0f);
  link_->send(ObsLineEnded{});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ducked());  // the hold lasts as long as the clock allows
  stop();
  // Ending the task does not wait for the hold: the saved levels are already back when stop()
  // returns.
  EXPECT_EQ(obs.volume("Game"), -6.0f);
  EXPECT_EQ(obs.volume("Music"), 0.0f);
  EXPECT_FALSE(link_->send(ObsLineStarted{}));
  // The link is already stopped; without this the fixture's destructor would stop it again.
  link_.reset();
}

TEST_F(ObsTaskTest, ACommandWaitsForTheTaskOnlySoLong) {
  reply_limit_ = 200ms;
  FakeObs obs(three_inputs());
  start(settings_for(obs, {"Game"}));
  obs.fault_next("GetInputList", FakeObsFault::stall);
  const auto t0 = std::chrono::steady_clock::now();
  auto listed = await(link_->list_inputs());
  // Leaves slack above the 200 ms reply limit while staying under the fixture's 600 ms request
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "OBS stopped answering");
  // The task itself gave up on the request and dropped the connection.
  ASSERT_TRUE(eventually([&] { return link_->status().error.has_value(); }));
  EXPECT_EQ(link_->status().error, "OBS stopped answering");
}

TEST(ObsVolumeLevel, IsClampedAndNonFiniteIsNull) {
  EXPECT_EQ(obs_volume_level(-107.0f), -100.0f);
  EXPECT_EQ(obs_volume_level(30.0f), 26.0f);
  EXPECT_EQ(obs_volume_level(-18.0f), -18.0f);
  // Infinity gives nothing instead of 26, so the finite check has to come before the clamp.
  EXPECT_EQ(obs_volume_level(std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_EQ(obs_volume_level(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
}

}  // namespace
}  // namespace kestrelon
