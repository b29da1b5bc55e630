// The hotkey supervisor with real child processes: a scripted stand-in that prints
// status lines and exits with chosen codes, and the real kestrelon-hotkeyd under a
// private X server.
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/hotkeys/daemon_process.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/hotkeys/hotkey_supervisor_test_support.hpp"
#include "shell/hotkeys/hotkeys_file.hpp"
#include "testing/desktop_session.hpp"
#include "testing/eventually.hpp"
#include "testing/piped_program.hpp"
#include "testing/recording_clock.hpp"
#include "testing/runtime.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

std::vector<std::string> our_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

class RealDaemonTest : public testing::SupervisorRuntime {
 protected:
  ~RealDaemonTest() override { finish(); }

  std::shared_ptr<HotkeyState> make_state(fs::path program) {
    HotkeyOptions o;
    o.executor = io_.get_executor();
    o.program = std::move(program);
    o.pid_file = dir_ / "hotkeyd.pid";
    o.clock = &clock_;
    // The lines as the page gets them: as the daemon wrote them.
    o.on_line = [this](const json::Written& v) {
      std::lock_guard lock(mutex_);
      lines_.push_back(v.text());
    };
    state_ = hotkey_state_new(std::move(o), "tok-0123456789abcdef0123");
    return state_;
  }
  fs::path script(std::string_view text) {
    const fs::path path = dir_ / ("script-" + std::to_string(++scripts_) + ".txt");
    testing::write_file(path, text);
    return path;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int scripts_ = 0;
};

TEST_F(RealDaemonTest, ChildGetsTheTokenInItsEnvironmentAndNoProviderKeys) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-must-not-leak");
  ScopedEnv token("KESTRELON_DEVICE_TOKEN", "dev-must-not-leak");
  const fs::path dump = dir_ / "dump.txt";
  auto state = make_state(KESTRELON_FAKE_HOTKEYD);
  const fs::path bindings = script(
      "dump " + dump.string() + "\nerr a log line\nout {\"type\":\"ready\",\"count\":7}\nstdin\n");
  start_hotkeyd(state, bindings);
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).count == 7; }));
  EXPECT_TRUE(hotkey_status(*state).running);
  EXPECT_EQ(testing::read_file(dump),
            "--bindings " + bindings.string() +
                " --watch-stdin | token=tok-0123456789abcdef0123 | keys=\n");
  const int pid = hotkey_daemon_pid(*state);
  ASSERT_TRUE(alive(pid));
  EXPECT_EQ(testing::read_file(dir_ / "hotkeyd.pid"), std::to_string(pid) + "\n");

  stop_hotkeyd(*state);
  EXPECT_FALSE(hotkey_status(*state).running);
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(dir_ / "hotkeyd.pid"));
}

// A descriptor of ours that is not close-on-exec, like a listening socket of the local
// API, stays ours: the daemon has its three standard streams and nothing else.
TEST_F(RealDaemonTest, ChildHasOnlyItsStandardStreams) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const fs::path fds = dir_ / "fds.txt";
  auto state = make_state(KESTRELON_FAKE_HOTKEYD);
  start_hotkeyd(state,
                script("fds " + fds.string() + "\nout {\"type\":\"ready\",\"count\":1}\nstdin\n"));
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).count == 1; }));
  EXPECT_EQ(testing::read_file(fds), "0 1 2\n");
  stop_hotkeyd(*state);
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  ::close(listener);
}

TEST_F(RealDaemonTest, ExitCodesDriveTheRestarts) {
  clock_.allow(2);
  auto state = make_state(KESTRELON_FAKE_HOTKEYD);
  const fs::path count = dir_ / "launches.txt";
  // Every launch records itself; the third one ends for good.
  const fs::path bindings =
      script("dump " + count.string() + "\nout {\"type\":\"error\",\"message\":\"m\"}\nexit 1\n");
  start_hotkeyd(state, bindings);
  ASSERT_TRUE(clock_.wait_sleeps(3));
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 2s, 4s}));
  testing::write_file(bindings, "out {\"type\":\"ready\",\"count\":0}\nexit 3\n");
  ASSERT_TRUE(eventually([&] { return clock_.parked() == 1; }));
  clock_.advance(4s);
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  EXPECT_FALSE(hotkey_status(*state).running);
  EXPECT_EQ(hotkey_status(*state).last_error, std::nullopt);  // cleared by the last launch
  EXPECT_EQ(clock_.sleeps().size(), 3u);
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), R"({"type":"ready","count":0})");
}

TEST_F(RealDaemonTest, StaleDaemonIsKilledOnlyWhenItIsStillOurProgram) {
  auto state = make_state(KESTRELON_FAKE_HOTKEYD);
  // A copy left by an earlier run, recorded in the pid file.
  auto old = testing::PipedProgram::start(
      {KESTRELON_FAKE_HOTKEYD, "--bindings", script("stdin\n").string()}, our_environment());
  ASSERT_TRUE(old) << old.error();
  // Another program under a recorded pid is left alone.
  auto other = testing::PipedProgram::start({"sleep", "30"}, our_environment());
  ASSERT_TRUE(other) << other.error();
  testing::write_file(dir_ / "hotkeyd.pid", std::to_string((*other)->pid()) + "\n");
  start_hotkeyd(state, script("stdin\n"));
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).running; }));
  EXPECT_TRUE(alive((*other)->pid()));

  stop_hotkeyd(*state);
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  testing::write_file(dir_ / "hotkeyd.pid", std::to_string((*old)->pid()) + "\n");
  start_hotkeyd(state, script("stdin\n"));
  EXPECT_EQ((*old)->wait(5s), 128 + SIGKILL);
  EXPECT_TRUE(alive((*other)->pid()));
}

// A bindings file broken by hand: the real daemon says why on standard error and ends,
// and the status shows that reason until the daemon is ready again.
TEST_F(RealDaemonTest, RealDaemonsReasonForABrokenBindingsFileBecomesTheStatusError) {
  auto state = make_state(KESTRELON_HOTKEYD);
  const fs::path bindings = dir_ / "hotkeys.json";
  testing::write_file(bindings, R"({"bindings": [{"action": "trigger", "event": "kill"}]})");
  start_hotkeyd(state, bindings);
  ASSERT_TRUE(eventually([&] { return clock_.parked() == 1; }));
  const HotkeyStatus status = hotkey_status(*state);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.last_error.value_or("").rfind(
                "parsing bindings json: missing field `keys` at line 1 column ", 0),
            0u)
      << status.last_error.value_or("");
}

// The real daemon: it reads the default bindings, reports ready, and a press on the X
// server comes back as a line.
TEST_F(RealDaemonTest, RealDaemonReportsReadyAndPresses) {
  auto desktop = testing::DesktopSession::start({.keyring = false, .width = 320, .height = 240});
  ASSERT_TRUE(desktop) << desktop.error();
  ScopedEnv display("DISPLAY", (*desktop)->display().c_str());
  const DataFolder folder(dir_ / "data");
  auto state = make_state(KESTRELON_HOTKEYD);
  start_hotkeyd(state, ensure_hotkeys_file(folder));
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).count == 7; }))
      << hotkey_status(*state).last_error.value_or("");
  EXPECT_TRUE(hotkey_status(*state).running);

  auto press = testing::PipedProgram::start({"xdotool", "key", "ctrl+shift+F1"}, (*desktop)->env());
  ASSERT_TRUE(press) << press.error();
  (*press)->close_stdin();
  EXPECT_EQ((*press)->wait(), 0);
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : lines())
      if (line == R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})") return true;
    return false;
  }));
  const int pid = hotkey_daemon_pid(*state);
  stop_hotkeyd(*state);
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  EXPECT_FALSE(alive(pid));
}

// A daemon that writes to both streams and ends at once, read on a runtime of several
// threads that share one core (as on a loaded machine): a thread that starts waiting is
// often put aside for the ones its wait wakes, which read the whole child and drop it, as
// the supervisor does, before the first thread goes on.
TEST(DaemonProcess, BothStreamsAtOnceOnARuntimeOfSeveralThreadsOnOneCore) {
  cpu_set_t all;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
  testing::Runtime runtime(4);
  // The runtime's threads keep the one core; this thread and later tests get theirs back.
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof all, &all), 0);
  const DaemonLaunch launch{"/bin/sh", {"-c", "echo out; echo err >&2"}, {}};
  int read_whole = 0;
  for (int round = 0; round < 150; ++round) {
    auto child = launch_daemon(launch, runtime.io.get_executor());
    ASSERT_TRUE(child) << child.error();
    // Both lines written and the child ended before the first wait starts.
    std::this_thread::sleep_for(10ms);
    const std::string seen =
        runtime.run([](std::shared_ptr<DaemonChild> c) -> asio::awaitable<std::string> {
          std::string lines;
          for (;;) {
            DaemonEvent e = co_await c->next();
            if (e.kind == DaemonEvent::Kind::exited) break;
            lines += e.line + ";";
          }
          c.reset();
          co_return lines;
        }(std::move(*child)));
    if (seen == "out;err;" || seen == "err;out;") ++read_whole;
  }
  EXPECT_EQ(read_whole, 150);
}

}  // namespace
}  // namespace kestrelon
