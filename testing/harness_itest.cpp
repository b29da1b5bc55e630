// The harness program from outside: started as a child process, talked to over
// loopback as the hotkey daemon, a script and the overlay would, then stopped by signal.
// The checks of the local API that hold for every program serving it are shared
// (testing/local_api_checks.hpp); here are those that only the harness has.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/local_api_checks.hpp"
#include "testing/loopback_http.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_request;
using testing::read_stream_until;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "harness-token-0123456789abcdef";

// The harness as a child process with its standard error on a pipe.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ChildSpec spec;
    spec.program = KESTRELON_HARNESS;
    spec.args = args;
    spec.out = ChildStream::inherit;
    spec.err = ChildStream::pipe;
    for (const auto& [name, value] : env)
      spec.env.emplace_back(name, value);
    auto child = ChildProcess::start(spec);
    if (!child) throw std::runtime_error(child.error());
    err_ = child->take_err();
    pid_ = child->detach();
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Harness() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until `pattern` matches or the time is up; the first group.
  std::optional<std::string> wait_log(const std::regex& pattern,
                                      std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::smatch m;
      if (std::regex_search(log_, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) {
        if (n == 0) return std::nullopt;
        continue;
      }
      log_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for the exit, at most `limit`; the exit status, or nothing on a signal/timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Reads standard error to its end (after the exit), at most `limit`.
  void read_rest(std::chrono::milliseconds limit = 2s) { wait_log(std::regex("(?!x)x"), limit); }
  void terminate() { ::kill(pid_, SIGTERM); }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
  std::optional<int> exit_status_;
};

constexpr std::string_view kPersona =
    R"({"id":"host","name":"Host","tagline":"t","role":"a co-host","tone":["dry"],"voice":{}})";
constexpr std::string_view kPreset =
    R"({"id":"arena","name":"Arena","description":"d","player_term":"player",
        "events":{"kill":{"description":"a kill","priority":"high"}}})";

TEST(Harness, ServesItsContentFolderWithTheGivenTokenAndASecondCopyOnThePortEnds) {
  testing::TempDir dir("kestrelon-harness");
  testing::write_file(dir / "builtin" / "personas" / "host.json", kPersona);
  testing::write_file(dir / "builtin" / "presets" / "arena.json", kPreset);
  testing::write_private_file(dir / "token", std::string(kToken) + "\n");
  const std::string data = (dir / "data").string();

  Harness harness({"--data", data, "--content", (dir / "builtin").string(), "--port", "0",
                   "--token-file", (dir / "token").string()});
  const auto port_text =
      harness.wait_log(std::regex(R"(local API listening addr=127\.0\.0\.1:([0-9]+) auth=true)"));
  ASSERT_TRUE(port_text.has_value()) << harness.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));

  const auto status = http_request(port, "GET", "/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find(R"("persona_id":"host","preset_id":"arena")"), std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"("writer":null)"), std::string::npos);  // no provider named
  // The token is the file's, its line feed left out.
  EXPECT_EQ(http_request(
                port, "POST", "/trigger",
                {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json"},
                R"({"event":"kill","source":"hotkey"})")
                .status,
            200u);

  // A second copy on the same port, given a token file that others can read: a new
  // token replaces it, the bind fails, and it says so and ends.
  testing::write_file(dir / "fresh-token", std::string(kToken));
  {
    Harness second({"--data", data, "--content", (dir / "builtin").string(), "--port", *port_text,
                    "--token-file", (dir / "fresh-token").string()});
    EXPECT_EQ(second.wait_exit(), 1) << second.log();
    EXPECT_TRUE(second.wait_log(std::regex("local API failed error=")).has_value()) << second.log();
    const std::string fresh = testing::read_file(dir / "fresh-token");
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{32}"))) << fresh;
    EXPECT_EQ(fs::status(dir / "fresh-token").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(http_request(port, "GET", "/status").status, 200u);

  harness.terminate();
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_TRUE(harness.wait_log(std::regex("harness stopped"), 2s).has_value());
  EXPECT_EQ(harness.log().find(kToken), std::string::npos);
}

TEST(Harness, SetsUpTheHostedWriterAndSpeakerOnlyWhenNamed) {
  testing::TempDir dir("kestrelon-harness");
  testing::write_file(dir / "builtin" / "personas" / "host.json", kPersona);
  testing::write_file(dir / "builtin" / "presets" / "arena.json", kPreset);
  testing::write_private_file(dir / "token", std::string(kToken));
  const std::vector<std::string> args{"--data",       (dir / "data").string(),
                                      "--content",    (dir / "builtin").string(),
                                      "--port",       "0",
                                      "--token-file", (dir / "token").string()};
  testing::FakeHosted hosted;

  // The service's device token comes from the environment, never the command line.
  {
    std::vector<std::string> without = args;
    without.insert(without.end(), {"--hosted-url", hosted.base_url()});
    Harness harness(without);
    EXPECT_EQ(harness.wait_exit(), 1);
    EXPECT_TRUE(harness.wait_log(std::regex("--hosted-url needs KESTRELON_DEVICE_TOKEN"), 2s));
  }

  std::vector<std::string> with = args;
  with.insert(with.end(), {"--hosted-url", hosted.base_url()});
  Harness harness(with, {{"KESTRELON_DEVICE_TOKEN", "device-token-for-the-fake"}});
  const auto port_text = harness.wait_log(std::regex(R"(listening addr=127\.0\.0\.1:([0-9]+))"));
  ASSERT_TRUE(port_text.has_value()) << harness.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));
  const auto status = http_request(port, "GET", "/status");
  EXPECT_NE(status.body.find(R"("speaker":"hosted")"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("writer":"hosted")"), std::string::npos);

  // No sound server here, so no line is spoken; the set-up shows in the replayed entries.
  const std::string stream = read_stream_until(port, "/events", "Speaker: hosted", [] {});
  EXPECT_NE(stream.find(R"("message":"Writer: hosted")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("message":"Speaker: hosted")"), std::string::npos);
  harness.terminate();
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_EQ(harness.log().find("device-token-for-the-fake"), std::string::npos);
}

// The harness for the shared checks: the built-in content, a token that it makes itself.
class HarnessUnderTest : public testing::ApiProgram {
 public:
  bool start(std::string_view settings) override {
    if (!settings.empty()) testing::write_file(dir_ / "data" / "settings.json", settings);
    harness_.emplace(std::vector<std::string>{"--data", (dir_ / "data").string(), "--content",
                                              KESTRELON_CONTENT_DIR, "--port", "0", "--token-file",
                                              (dir_ / "token").string()});
    const auto port = harness_->wait_log(std::regex(R"(listening addr=127\.0\.0\.1:([0-9]+))"));
    if (!port) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    return true;
  }
  std::uint16_t port() const override { return port_; }
  std::string token() const override { return testing::read_file(dir_ / "token"); }
  std::optional<int> stop() override {
    harness_->terminate();
    const auto code = harness_->wait_exit();
    harness_->read_rest();
    return code;
  }
  std::string log() override { return harness_ ? harness_->log() : std::string(); }

 private:
  testing::TempDir dir_{"kestrelon-harness"};
  std::optional<Harness> harness_;
  std::uint16_t port_ = 0;
};

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Harness, LocalApi, HarnessUnderTest);
}  // namespace testing
}  // namespace kestrelon
