// The ducking task against a real OBS Studio with its WebSocket server, in a private
// network namespace under a private X server.
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "integrations/obs/obs_task.hpp"
#include "testing/eventually.hpp"
#include "testing/obs_studio.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

// The level from which each test starts; a duck of 12 dB takes it to -16 dB.
constexpr float kToneDb = -4.0f;

// One OBS process serves the whole suite, while each test gets its own io_context, threads and
// link. The suite's setup leaves its outcome in skip_ or setup_error_, and SetUp turns that into a
// skip or a failure of each test.
class RealObsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Entered before OBS and the test threads are started, because they inherit the namespace of
    // the thread that creates them.
    if (auto netns = testing::enter_private_network(); !netns) {
      skip_ = "OBS needs a private network namespace, which this machine does not allow (" +
              netns.error() + ")";
      return;
    }
    dir_ = new testing::TempDir("kestrelon-obs-media");
    tone_ = (*dir_ / "tone.wav").string();
    // Writes four seconds of a 440 Hz stereo tone at half amplitude, which gives the level meter
    // something to measure.
    if (auto made = testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", tone_, "synth",
                                          "4", "sine", "440", "vol", "0.5"});
        !made) {
      setup_error_ = made.error();
      return;
    }
    auto obs = testing::ObsStudio::start({});
    if (!obs) {
      setup_error_ = obs.error();
      return;
    }
    // Ownership passes to the static pointer, which TearDownTestSuite deletes.
    obs_ = obs->release();
    setup_error_ = add_tone();
  }
  // OBS is deleted before the directory that holds the file its input plays. After a skipped setup
  // both pointers are null, which delete accepts.
  static void TearDownTestSuite() {
    delete obs_;
    obs_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // The tone input at kToneDb; an empty text on success.
  static std::string add_tone() {
    const std::uint16_t port = obs_->port();
    const std::string& pw = obs_->password();
    // The input is added only when its level cannot be read, so this can be called again before
    // each test and after a restart; the level is set in either case.
    if (!testing::obs_input_db(port, pw, "Tone")) {
      if (auto r = testing::obs_add_media_input(port, pw, "Tone", tone_); !r) return r.error();
    }
    json::Object data;
    data.set("inputName", "Tone");
    data.set("inputVolumeDb", kToneDb);
    if (auto r = testing::obs_call(port, pw, "SetInputVolume", json::Value(std::move(data))); !r) {
      return r.error();
    }
    return {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    // Sets the level anew, so that nothing a previous test left behind carries over.
    ASSERT_TRUE(add_tone().empty());
    // Without the guard, run() would return as soon as no work was queued and the threads would
    // end early.
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The link stops while the threads still run, since its coroutine needs them to finish. link_
    // is null when SetUp skipped or failed.
    if (link_) await(link_->stop());
    link_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  // With a hold_ms of 0 the levels go back as soon as the line ends.
  ObsSettings settings(std::uint64_t hold_ms) const {
    ObsSettings s;
    s.enabled = true;
    s.port = obs_->port();
    s.inputs = {"Tone"};
    s.duck_db = 12.0f;
    s.hold_ms = hold_ms;
    return s;
  }

  void start(ObsSettings s, std::optional<std::string> password,
             std::chrono::milliseconds reconnect_every = ObsTaskOptions{}.reconnect_every) {
    ObsTaskOptions o;
    o.retry_pause = 200ms;
    o.reconnect_every = reconnect_every;
    link_ = spawn_obs_task(io_.get_executor(), std::move(s), std::move(password), o);
  }

  // Runs the coroutine on the test's threads and blocks for its result. A wait beyond 30 s is
  // recorded as a failure, and get() rethrows what the coroutine threw.
  template <class T>
  T await(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  // NAN equals no number, so a failed read also fails the caller's comparison.
  float tone_db() const {
    auto db = testing::obs_input_db(obs_->port(), obs_->password(), "Tone");
    EXPECT_TRUE(db) << db.error();
    return db ? *db : NAN;
  }
  bool ducked() const { return link_->status().ducked; }

  // These are static because the suite's setup and teardown run without a fixture object.
  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline testing::ObsStudio* obs_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string tone_;

  // Declared before the guard, the threads and the link, so that it is destroyed after them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ObsLink> link_;
};

TEST_F(RealObsTest, ChecksThePasswordAndListsTheInputs) {
  start(settings(0), "not the password");
  auto refused = await(link_->test_connection());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OBS closed the connection");
  EXPECT_EQ(link_->status().error, "OBS closed the connection");

  // The new settings pass through the same inbox ahead of the test, so the test already uses the
  // right password.
  link_->send(ObsNewSettings{settings(0), obs_->password()});
  auto version = await(link_->test_connection());
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->starts_with("5.")) << *version;
  EXPECT_TRUE(link_->status().connected);

  auto inputs = await(link_->list_inputs());
  ASSERT_TRUE(inputs) << inputs.error();
  auto tone = std::find_if(inputs->begin(), inputs->end(),
                           [](const ObsInput& i) { return i.name == "Tone"; });
  ASSERT_NE(tone, inputs->end());
  EXPECT_EQ(tone->kind, "ffmpeg_source");
}

TEST_F(RealObsTest, DucksAPlayingInputOnceAcrossTwoLinesAndRampsItBack) {
  // The hold of 1000 ms has to outlast the 100 ms pause between the two lines below.
  start(settings(1000), obs_->password());
  auto before = testing::obs_meter_level(obs_->port(), obs_->password(), "Tone", 400ms);
  ASSERT_TRUE(before) << before.error();
  // Shows that the tone is really audible; the ratio below would mean nothing for silence.
  ASSERT_GT(*before, 0.05);

  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }, 5s)) << link_->status().error.value_or("");
  EXPECT_FLOAT_EQ(tone_db(), kToneDb - 12.0f);
  auto during = testing::obs_meter_level(obs_->port(), obs_->password(), "Tone", 400ms);
  ASSERT_TRUE(during) << during.error();
  // 12 dB down is a quarter of the magnitude.
  EXPECT_NEAR(*during / *before, 0.25, 0.08);

  // A second line inside the hold keeps the inputs down and does not lower them again.
  link_->send(ObsLineEnded{});
  std::this_thread::sleep_for(100ms);
  link_->send(ObsLineStarted{});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ducked());
  // Still -16 dB: a second lowering would have given -28 dB.
  EXPECT_FLOAT_EQ(tone_db(), kToneDb - 12.0f);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked(); }, 5s));
  // The task clears ducked only after the last step of the ramp, so the level can be read at once.
  EXPECT_FLOAT_EQ(tone_db(), kToneDb);
}

TEST_F(RealObsTest, LevelsComeBackAfterObsIsKilledWhileDucked) {
  // Only the next line connects again: this OBS comes back without the input and gets it
  // after its start, where a saved scene collection would hold it from the start, and a
  // reconnect in between would find nothing to set back.
  start(settings(0), obs_->password(), 1h);
  // The second cycle shows that the saved level survives a restart and is not replaced by the
  // lowered one.
  for (int cycle = 0; cycle < 2; ++cycle) {
    link_->send(ObsLineStarted{});
    ASSERT_TRUE(eventually([&] { return ducked(); }, 5s)) << link_->status().error.value_or("");
    EXPECT_FLOAT_EQ(tone_db(), kToneDb - 12.0f);
    obs_->kill();
    // With no hold the restore starts right away and learns from its failing request that the
    // connection is dead.
    link_->send(ObsLineEnded{});
    ASSERT_TRUE(eventually([&] { return !ducked() && !link_->status().connected; }, 5s));
    auto restarted = obs_->restart();
    ASSERT_TRUE(restarted) << restarted.error();
    // OBS comes back with the input lowered, as a saved scene collection would hold it.
    ASSERT_TRUE(add_tone().empty());
    json::Object lowered;
    lowered.set("inputName", "Tone");
    lowered.set("inputVolumeDb", kToneDb - 12.0f);
    ASSERT_TRUE(testing::obs_call(obs_->port(), obs_->password(), "SetInputVolume",
                                  json::Value(std::move(lowered))));
  }
  // The next line's connect puts the saved level back before it saves it again.
  link_->send(ObsLineStarted{});
  ASSERT_TRUE(eventually([&] { return ducked(); }, 5s)) << link_->status().error.value_or("");
  // Had the lowered -16 dB been saved as the original, this would read -28 dB and the restore
  // would end at -16 dB instead of -4 dB.
  EXPECT_FLOAT_EQ(tone_db(), kToneDb - 12.0f);
  link_->send(ObsLineEnded{});
  ASSERT_TRUE(eventually([&] { return !ducked(); }, 5s));
  EXPECT_FLOAT_EQ(tone_db(), kToneDb);
}

}  // namespace
}  // namespace kestrelon
