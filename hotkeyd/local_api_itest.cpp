// The real daemon against the real local API (the harness program serves the session and
// the API as the desktop program does): a key press becomes a `trigger` entry on the
// /events stream, and a refused token becomes an error line.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "testing/desktop_session.hpp"
#include "testing/eventually.hpp"
#include "testing/piped_program.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::PipedProgram;

constexpr std::string_view kToken = "hotkeyd-e2e-token-0123456789abcdef";

// An open GET /events: what the stream has sent so far.
class EventStream {
 public:
  // If the connect fails or the request is not sent whole, connected_ stays false, and the test
  // stops at its check of connected().
  explicit EventStream(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer return an error; without it a SIGPIPE could end
    // the whole test program.
    connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  }
  ~EventStream() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Reads until the text holds `needle` or the limit passes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything received since the start, so a needle that came in during an
    // earlier wait is found at once, and one split over two reads still matches.
    while (text_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms slices bring the loop back to its deadline even when the stream is silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The stream has ended or failed, so the needle can no longer come and waiting out the limit
      // would be pointless.
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_.find(needle) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string text_;
};

// The order of the steps matters: the harness starts first because the daemon needs its port, and
// the event stream is opened before the first key press so that the entry is not missed.
TEST(HotkeydLocalApi, AKeyPressBecomesATriggerEntryOnTheEventStream) {
  auto desktop = testing::DesktopSession::start({.width = 640, .height = 480});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::TempDir dir("kestrelon-hotkeyd-api");
  testing::write_file(dir / "builtin" / "personas" / "host.json",
                      R"({"id":"host","name":"Host","tagline":"t","role":"a co-host",)"
                      R"("tone":["dry"],"voice":{}})");
  testing::write_file(dir / "builtin" / "presets" / "arena.json",
                      R"({"id":"arena","name":"Arena","description":"d","player_term":"player",)"
                      R"("events":{"kill":{"description":"a kill","priority":"high"}}})");
  // The file ends with a line break while the daemon gets the bare token in its environment; the
  // test needs the two to count as the same token.
  testing::write_private_file(dir / "token", std::string(kToken) + "\n");
  // The second context is three blanks. The daemon must accept it, since the ready line counts 2
  // bindings, so that the refusal comes from the API.
  testing::write_file(dir / "hotkeys.json", R"({"bindings": [
    {"keys": "Ctrl+Shift+F1", "action": "trigger", "event": "kill"},
    {"keys": "Ctrl+Shift+F12", "action": "say_now", "context": "   "}]})");

  // Port 0 lets the system pick a free port, which the test learns from the log line matched
  // below.
  auto harness = PipedProgram::start(
      {KESTRELON_HARNESS, "--data", (dir / "data").string(), "--content",
       (dir / "builtin").string(), "--port", "0", "--token-file", (dir / "token").string()},
      desktop.value()->env());
  ASSERT_TRUE(harness) << harness.error();
  std::smatch m;
  const std::regex listening(R"(local API listening addr=127\.0\.0\.1:([0-9]+))");
  // Kept outside the lambda because m holds iterators into this string; with a string local to the
  // lambda, m[1] would dangle when the port is read.
  std::string log;
  ASSERT_TRUE(testing::eventually(
      [&] {
        log = (*harness)->err();
        return std::regex_search(log, m, listening);
      },
      20s))
      << log;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const std::string api = "http://127.0.0.1:" + std::to_string(port);

  const std::string token(kToken);
  auto env = testing::environment_with(desktop.value()->env(), "KESTRELON_API_TOKEN", &token);
  auto daemon =
      PipedProgram::start({KESTRELON_HOTKEYD, "--bindings", (dir / "hotkeys.json").string(),
                           "--api", api, "--watch-stdin"},
                          env);
  ASSERT_TRUE(daemon) << daemon.error();
  // No key is pressed before this line, which the test takes as the sign that the daemon is
  // watching the keyboard.
  ASSERT_EQ((*daemon)->next_line(10s), R"({"type":"ready","count":2})") << (*daemon)->err();

  EventStream events(port);
  ASSERT_TRUE(events.connected());
  // The blank line that ends the reply's headers shows that the server has answered the request,
  // not just accepted the connection.
  ASSERT_TRUE(events.wait_for("\r\n\r\n"));
  auto key = [&](const std::string& combination) {
    // DISPLAY is set for this one command, so the keys go to the session's own display and not to
    // that of the machine running the test.
    auto r = testing::run_program(
        {"env", "DISPLAY=" + desktop.value()->display(), "xdotool", "key", combination}, 10s);
    ASSERT_TRUE(r) << r.error();
  };
  key("ctrl+shift+F1");
  EXPECT_EQ((*daemon)->next_line(),
            R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})");
  EXPECT_TRUE(events.wait_for(R"("kind":"trigger")")) << events.text();
  EXPECT_NE(events.text().find("kill"), std::string::npos);

  // The API refuses a say-now line without a context; the daemon says so and goes on.
  key("ctrl+shift+F12");
  // The daemon writes the press line before it posts, so the error line for the refusal can only
  // come after it.
  EXPECT_EQ((*daemon)->next_line(),
            R"({"type":"press","keys":"Ctrl+Shift+F12","action":"say_now"})");
  EXPECT_EQ((*daemon)->next_line(), R"({"type":"error","message":")" + api +
                                        R"(/trigger: custom triggers need a context"})");
  (*daemon)->close_stdin();
  // The daemon was started with --watch-stdin, so closing its input is what ends it, and it must
  // end with status 0.
  EXPECT_EQ((*daemon)->wait(), 0);
}

}  // namespace
}  // namespace kestrelon
