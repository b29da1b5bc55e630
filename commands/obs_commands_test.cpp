// obs_test and obs_inputs through the dispatcher, against the session's real OBS task and
// the loopback OBS stand-in.
#include "commands/obs_commands.hpp"

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "integrations/obs/obs_task.hpp"
#include "session/session.hpp"
#include "testing/fake_obs.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;

struct ObsCommands : ::testing::Test {
  CommandFixture world;

  // Starts the session's OBS task towards the port, as apply_obs does.
  void start(std::uint16_t port, std::optional<std::string> password) {
    ObsSettings settings;
    settings.port = port;
    settings.enabled = false;
    world.session().obs.link.set(spawn_obs_task(world.runtime.io.get_executor(), settings,
                                                std::move(password), ObsTaskOptions{}));
  }
  void TearDown() override {
    if (auto link = world.session().obs.link.get()) world.runtime.run(link->stop());
  }
};

TEST_F(ObsCommands, BeforeTheTaskStartsBothFail) {
  for (const char* name : {"obs_test", "obs_inputs"}) {
    auto reply = world.call(name);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "OBS ducker not started yet") << name;
  }
}

TEST_F(ObsCommands, TestReportsTheVersionAndInputsListInObsOrder) {
  testing::FakeObsOptions fake;
  fake.password = "pw";
  fake.version = "5.1.0";
  fake.inputs = {{"Game", "ffmpeg_source", -6.0f}, {"Mic", "pulse_input_capture", 0.0f}};
  testing::FakeObs obs(fake);
  start(obs.port(), "pw");

  // Ducking is off; a test connects all the same.
  auto version = world.call("obs_test");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->text(), R"("5.1.0")");
  auto inputs = world.call("obs_inputs");
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_EQ(
      inputs->text(),
      R"([{"name":"Game","kind":"ffmpeg_source"},{"name":"Mic","kind":"pulse_input_capture"}])");
  // A second test closes the connection and opens a new one; the list reuses it.
  ASSERT_TRUE(world.call("obs_test"));
  ASSERT_TRUE(world.call("obs_inputs"));
  EXPECT_EQ(obs.connections(), 2u);
}

TEST_F(ObsCommands, AnObsWithoutInputsListsNone) {
  testing::FakeObs obs(testing::FakeObsOptions{});
  start(obs.port(), std::nullopt);
  auto inputs = world.call("obs_inputs");
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_EQ(inputs->text(), "[]");
}

TEST_F(ObsCommands, ConnectionFailuresAnswerTheirTextsAndShowInTheStatus) {
  testing::FakeObsOptions fake;
  fake.password = "pw";
  testing::FakeObs obs(fake);
  start(obs.port(), std::nullopt);
  auto refused = world.call("obs_test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OBS requires a password (Tools \u203a WebSocket Server Settings)");
  EXPECT_EQ(world.call("obs_inputs").error(), refused.error());

  // Nothing listens on the port any more.
  std::uint16_t closed = 0;
  {
    testing::FakeObs gone(testing::FakeObsOptions{});
    closed = gone.port();
  }
  ObsSettings moved;
  moved.port = closed;
  world.session().obs.link.get()->send(ObsNewSettings{moved, std::nullopt});
  auto unreachable = world.call("obs_test");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("ws://127.0.0.1:" + std::to_string(closed)))
      << unreachable.error();
  EXPECT_EQ(world.session().obs.link.get()->status().error, unreachable.error());
}

}  // namespace
}  // namespace kestrelon::commands
