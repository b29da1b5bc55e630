// The program without its window, as the desktop program and the harness start it: the
// parts the black-box checks of the API cannot see from outside (the token file's
// safety, the daemon started against the API with the token, the activity callback, and
// a stop that ends the daemon and closes the API).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_state.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/program.hpp"
#include "testing/eventually.hpp"
#include "testing/loopback_http.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ended, or ended and waiting to be reaped.
bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string word;
  for (int i = 0; i < 3 && stat >> word; ++i) {
  }
  return word == "Z";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Program, StartsOnAPrivateTokenWithTheDaemonOnItsApiAndStopsBoth) {
  testing::TempDir dir("kestrelon-program");
  testing::write_file(
      dir / "builtin" / "personas" / "host.json",
      R"({"id":"host","name":"Host","tagline":"t","role":"a co-host","tone":["dry"],"voice":{}})");
  testing::write_file(dir / "builtin" / "presets" / "arena.json",
                      R"({"id":"arena","name":"Arena","description":"d","player_term":"player",
                          "events":{"kill":{"description":"a kill","priority":"high"}}})");
  const fs::path data = dir / "data";
  const fs::path dump = dir / "daemon.txt";
  // The stand-in daemon's script: record how it was started, then run until told to end.
  testing::write_file(data / "hotkeys.json", "dump " + dump.string() + "\nstdin\n");
  // A token that others could read may have been read by them: it is not used.
  const std::string exposed = "0123456789abcdef0123456789abcdef";
  testing::write_file(data / "api_token", exposed);
  ::chmod((data / "api_token").c_str(), 0644);

  std::mutex mutex;
  std::vector<ActivityKind> activity;
  ProgramOptions options;
  options.folder = DataFolder(data);
  options.builtin_content = {dir / "builtin"};
  options.api_port = 0;
  options.hotkeyd = KESTRELON_FAKE_HOTKEYD;
  options.on_activity = [&](const ActivityEntry& entry) {
    std::lock_guard lock(mutex);
    activity.push_back(entry.kind);
  };
  auto program = start_program(std::move(options));
  ASSERT_TRUE(program) << program.error();
  const std::shared_ptr<AppState> state = (*program)->state();
  ASSERT_NE(state->api_port, 0);
  const std::string& token = state->api_token;
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_NE(token, exposed);
  EXPECT_EQ(testing::read_file(data / "api_token"), token);
  EXPECT_EQ(mode_of(data / "api_token"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);

  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(dump).find(" | token=") != std::string::npos; }, 10s));
  const std::string started = testing::read_file(dump);
  EXPECT_NE(started.find("--api http://127.0.0.1:" + std::to_string(state->api_port)),
            std::string::npos)
      << started;
  EXPECT_NE(started.find(" | token=" + token + " |"), std::string::npos) << started;
  const int daemon = hotkey_daemon_pid(*state->hotkeys);
  ASSERT_GT(daemon, 0);

  EXPECT_EQ(
      testing::http_request(state->api_port, "POST", "/trigger",
                            {"Authorization: Bearer " + token, "Content-Type: application/json"},
                            R"({"event":"kill","source":"hotkey"})")
          .status,
      200u);
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(activity.begin(), activity.end(), ActivityKind::trigger) != activity.end();
      },
      10s));

  stop_program(**program);
  EXPECT_TRUE(testing::eventually([&] { return process_gone(daemon); }, 10s));
  EXPECT_FALSE(hotkey_status(*state->hotkeys).running);
  EXPECT_EQ(testing::http_request(state->api_port, "GET", "/status").status, 0u);
  stop_program(**program);  // a second stop does nothing
}

}  // namespace
}  // namespace kestrelon
