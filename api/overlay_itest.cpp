// The overlay page in headless Chromium (the system's), loaded from a running server and
// following its event stream. The browser is driven by testing/browser/overlay_test.mjs,
// which asks this test for entries and settings over a line protocol on its pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api/crowd_test_support.hpp"
#include "api/server_test_support.hpp"
#include "core/child_process.hpp"

namespace kestrelon {
namespace {

using testing_api::RunningServer;
using testing_api::ScriptedSession;

std::filesystem::path repository_root() {
  return KESTRELON_SOURCE_DIR;
}

// A child program with its standard input and output on pipes.
class Child {
 public:
  Child(const std::filesystem::path& dir, std::vector<std::string> argv) {
    ChildSpec spec;
    spec.program = argv.at(0);
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.working_dir = dir;
    spec.in = ChildStream::pipe;
    spec.out = ChildStream::pipe;
    auto child = ChildProcess::start(spec);
    if (!child) throw std::runtime_error(child.error());
    to_ = child->take_in();
    from_ = child->take_out();
    pid_ = child->detach();
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // One line of the child's output; nothing when it ends or the time is up.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char data[4096];
      const ssize_t n = ::read(from_, data, sizeof data);
      if (n <= 0) return std::nullopt;
      buffer_.append(data, static_cast<std::size_t>(n));
    }
  }
  void write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    const ssize_t n = ::write(to_, text.data(), text.size());
    (void)n;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

// Runs a script of testing/browser against the server and answers its requests: "emit",
// "raw" and "config" act on the session, any other command is given to `other`. Expects
// `passes` checks passed and none failed.
void drive(const std::string& script, RunningServer& server, ScriptedSession& session,
           const std::function<void(std::string_view)>& other, int passes_expected) {
  const auto root = repository_root();
  Child node(root / "testing/browser", {"node", script, "http://" + server.host()});
  std::vector<std::string> failures;
  int passes = 0;
  for (;;) {
    const auto line = node.read_line(std::chrono::seconds(90));
    if (!line) break;
    if (line->starts_with("emit ") || line->starts_with("raw ")) {
      session.emit(line->substr(line->find(' ') + 1));
      node.write_line("ok");
    } else if (line->starts_with("config ")) {
      {
        std::lock_guard lock(session.mutex);
        session.config = line->substr(7);
      }
      node.write_line("ok");
    } else if (line->starts_with("PASS ")) {
      ++passes;
    } else if (line->starts_with("FAIL ")) {
      failures.push_back(*line);
    } else if (!line->empty() && std::islower(static_cast<unsigned char>(line->front())) &&
               line->find(' ') == std::string::npos) {
      other(*line);
      node.write_line("ok");
    } else {
      std::cerr << script << ": " << *line << "\n";
    }
  }
  const int status = node.wait();
  for (const auto& f : failures)
    ADD_FAILURE() << f;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(passes, passes_expected);
}

void require_browser() {
  ASSERT_TRUE(
      std::filesystem::exists(repository_root() / "testing/browser/node_modules/playwright-core"))
      << "run tools/install-deps (npm ci in testing/browser)";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "the chromium package is missing";
}

TEST(OverlayInChromium, CaptionsBadgeAndTransparency) {
  ASSERT_NO_FATAL_FAILURE(require_browser());

  auto session = std::make_shared<ScriptedSession>();
  session->config = R"({"disclosure_badge":false})";
  session->emit(R"({"id":"r1","at_ms":1,"kind":"status","message":"Session started"})");
  session->emit(
      R"({"id":"r2","at_ms":2,"kind":"line","message":"line","caption":"Hello from the replay"})");
  RunningServer server(session, std::string("overlay-test-token-0123456789"));
  ::signal(SIGPIPE, SIG_IGN);

  drive(
      "overlay_test.mjs", server, *session, [](std::string_view) {}, 9);
}

// A browser source loaded while other local clients hold every place of the event
// streams still gets a stream (the oldest of theirs makes room; a refusal with a status
// would end its event source for good) and its captions, and keeps them once they leave.
TEST(OverlayInChromium, LoadedWhileTheStreamShareIsFull) {
  ASSERT_NO_FATAL_FAILURE(require_browser());
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 16;
  RunningServer server(session, std::string("overlay-test-token-0123456789"), limits);
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t share = server.server().max_connections() / 2;
  std::vector<std::unique_ptr<testing_api::Client>> crowd;
  for (std::size_t i = 0; i < share; ++i) {
    crowd.push_back(std::make_unique<testing_api::Client>(server.port()));
    crowd.back()->send("GET /events HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  }
  ASSERT_TRUE(server.wait_for_event_clients(share));
  drive(
      "overlay_full_share_test.mjs", server, *session,
      [&crowd](std::string_view command) {
        if (command == "free") crowd.clear();
      },
      2);
}

// A browser source whose stream has had its place for a while keeps it while other local
// clients open more event streams than there are places, each opened again as soon as
// the server closes it, and shows each line as it comes.
TEST(OverlayInChromium, KeepsItsStreamThroughACrowdThatReopensWhatIsClosed) {
  ASSERT_NO_FATAL_FAILURE(require_browser());
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 16;
  limits.stream_tenure = std::chrono::seconds(3);
  RunningServer server(session, std::string("overlay-test-token-0123456789"), limits);
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t share = server.server().max_connections() / 2;
  std::unique_ptr<testing_api::Crowd> crowd;
  drive(
      "overlay_kept_test.mjs", server, *session,
      [&](std::string_view command) {
        if (command == "settle") {
          std::this_thread::sleep_for(limits.stream_tenure + std::chrono::milliseconds(500));
        } else if (command == "flood") {
          crowd = std::make_unique<testing_api::Crowd>(
              server.port(), share + share / 2,
              testing_api::Crowd::Shape("GET /events HTTP/1.1\r\nHost: " + server.host() +
                                        "\r\n\r\n"));
        } else if (command == "calm") {
          std::printf("crowd streams closed by the server: %zu\n", crowd->closed_by_server());
          EXPECT_GT(crowd->closed_by_server(), 0u);
          crowd.reset();
        }
      },
      2);
}

}  // namespace
}  // namespace kestrelon
