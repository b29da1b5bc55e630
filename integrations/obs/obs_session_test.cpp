// The OBS task as the session gets it: through the installed hook, started by apply_obs,
// and reached by the OBS commands' requests.
#include <gtest/gtest.h>

#include "integrations/obs/obs_task.hpp"
#include "session/obs_requests.hpp"
#include "session/session.hpp"
#include "testing/fake_obs.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

TEST(ObsOnTheSession, RequestsReachTheTaskThatApplyObsStarted) {
  testing::FakeObsOptions fake;
  fake.password = "pw";
  fake.inputs = {{"Game", "ffmpeg_source", -6.0f}, {"Mic", "pulse_input_capture", 0.0f}};
  testing::FakeObs obs(fake);
  testing::Runtime runtime;
  testing::ContentTree tree;
  SessionSettings settings = testing::arena_settings();
  settings.obs.port = obs.port();
  SessionOptions options;
  options.executor = runtime.io.get_executor();
  install_obs_hooks(options.hooks);
  auto session = *session_new(tree.roots, settings, std::move(options));

  auto early = runtime.run(obs_test_request(session));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "OBS ducker not started yet");
  EXPECT_EQ(runtime.run(obs_inputs_request(session)).error(), "OBS ducker not started yet");

  session->obs.password.set("pw");
  apply_obs(*session);
  // Ducking is off in these settings; a test still connects.
  EXPECT_EQ(runtime.run(obs_test_request(session)), "5.1.0");
  auto inputs = runtime.run(obs_inputs_request(session));
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_EQ(*inputs,
            (std::vector<ObsInput>{{"Game", "ffmpeg_source"}, {"Mic", "pulse_input_capture"}}));
  EXPECT_EQ(
      json::to_text(*inputs),
      R"([{"name":"Game","kind":"ffmpeg_source"},{"name":"Mic","kind":"pulse_input_capture"}])");
  EXPECT_TRUE(status_snapshot(*session).obs->connected);
  runtime.run(session->obs.link.get()->stop());
}

}  // namespace
}  // namespace kestrelon
