// The harness program from outside: started as a child process, talked to over
// loopback as the hotkey daemon, a script and the overlay would, then stopped by signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fake_hosted.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "harness-token-0123456789abcdef";

// The harness as a child process with its standard error on a pipe.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      std::string program = KESTRELON_HARNESS;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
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
  void terminate() { ::kill(pid_, SIGTERM); }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
  std::optional<int> exit_status_;
};

struct Reply {
  unsigned status = 0;
  std::string body;
};

Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              std::vector<std::string> headers = {}, std::string_view body = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& h : headers)
    text += h + "\r\n";
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  asio::write(socket, asio::buffer(text));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {res.result_int(), res.body()};
}

// The raw bytes of a stream until `needle` shows or the time is up.
std::string read_stream_until(std::uint16_t port, std::string_view target, std::string_view needle,
                              const std::function<void()>& once_open) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  const std::string text = std::string("GET ") + std::string(target) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(text));
  std::string got;
  bool opened = false;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && got.find(needle) == std::string::npos) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[8192];
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    if (!opened && got.find("\r\n\r\n") != std::string::npos) {
      opened = true;
      once_open();
    }
  }
  return got;
}

constexpr std::string_view kPersona =
    R"({"id":"host","name":"Host","tagline":"t","role":"a co-host","tone":["dry"],"voice":{}})";
constexpr std::string_view kPreset =
    R"({"id":"arena","name":"Arena","description":"d","player_term":"player",
        "events":{"kill":{"description":"a kill","priority":"high"}}})";

TEST(Harness, ServesTheLiveSessionToOutsideClientsAndStopsOnSignal) {
  testing::TempDir dir("kestrelon-harness");
  testing::write_file(dir / "builtin" / "personas" / "host.json", kPersona);
  testing::write_file(dir / "builtin" / "presets" / "arena.json", kPreset);
  testing::write_file(dir / "token", std::string(kToken) + "\n");
  const std::string data = (dir / "data").string();

  Harness harness({"--data", data, "--content", (dir / "builtin").string(), "--port", "0",
                   "--token-file", (dir / "token").string()});
  const auto port_text =
      harness.wait_log(std::regex(R"(local API listening addr=127\.0\.0\.1:([0-9]+) auth=true)"));
  ASSERT_TRUE(port_text.has_value()) << harness.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));

  const Reply status = request(port, "GET", "/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find(R"("persona_id":"host","preset_id":"arena")"), std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"("writer":null)"), std::string::npos);  // no provider named

  EXPECT_EQ(
      request(port, "POST", "/trigger", {"Content-Type: application/json"}, R"({"event":"kill"})")
          .status,
      401u);

  Reply trigger;
  const std::string stream = read_stream_until(port, "/events", R"("kind":"trigger")", [&] {
    trigger =
        request(port, "POST", "/trigger",
                {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json"},
                R"({"event":"kill","source":"hotkey"})");
  });
  EXPECT_EQ(trigger.status, 200u);
  EXPECT_EQ(trigger.body, R"({"event":"kill","status":"queued"})");
  EXPECT_NE(stream.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.find(R"("message":"Session started")"), std::string::npos);
  EXPECT_NE(stream.find(R"("kind":"trigger")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("event":"kill")"), std::string::npos);

  // A second copy on the same port: the token file it is given is created, the bind
  // fails, and it says so and ends.
  {
    Harness second({"--data", data, "--content", (dir / "builtin").string(), "--port", *port_text,
                    "--token-file", (dir / "fresh-token").string()});
    EXPECT_EQ(second.wait_exit(), 1) << second.log();
    EXPECT_TRUE(second.wait_log(std::regex("local API failed error=")).has_value()) << second.log();
    const std::string fresh = testing::read_file(dir / "fresh-token");
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{32}"))) << fresh;
  }
  EXPECT_EQ(request(port, "GET", "/status").status, 200u);

  harness.terminate();
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_TRUE(harness.wait_log(std::regex("harness stopped"), 2s).has_value());
  // Nothing of a request is logged: neither the token nor a request target.
  EXPECT_EQ(harness.log().find(kToken), std::string::npos);
  EXPECT_EQ(harness.log().find("/trigger"), std::string::npos);
}

TEST(Harness, SetsUpTheHostedWriterAndSpeakerOnlyWhenNamed) {
  testing::TempDir dir("kestrelon-harness");
  testing::write_file(dir / "builtin" / "personas" / "host.json", kPersona);
  testing::write_file(dir / "builtin" / "presets" / "arena.json", kPreset);
  testing::write_file(dir / "token", std::string(kToken));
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
  const Reply status = request(port, "GET", "/status");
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

}  // namespace
}  // namespace kestrelon
