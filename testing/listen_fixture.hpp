// For the listening and clip tests on real parts: running the sound and video tools, a
// private sound server that gives the program's previous server address back, and
// playing a file into one of its sinks.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "session/session.hpp"
#include "testing/eventually.hpp"
#include "testing/pulse_server.hpp"

namespace kestrelon::testing {

// Runs a program to its end (at most 60 s); its standard output, and a test failure when
// it fails.
inline std::string run_output(std::string program, std::vector<std::string> args) {
  ChildProgram p;
  p.program = std::move(program);
  p.args = std::move(args);
  p.limit = std::chrono::seconds(60);
  p.keep_bytes = 8 << 20;
  auto out = run_child(p);
  EXPECT_TRUE(out && out->success())
      << p.program << ": " << (out ? exit_status_text(*out) + " " + out->err : out.error());
  return out ? out->out : std::string();
}

// Whether the session's history holds an entry the predicate accepts.
template <class P>
bool has_entry(const Session& session, P&& accepts) {
  for (const ActivityEntry& e : recent_entries(session, 1000))
    if (accepts(e)) return true;
  return false;
}
template <class P>
bool wait_for_entry(const Session& session, P&& accepts, std::chrono::milliseconds limit) {
  return eventually([&] { return has_entry(session, accepts); }, limit);
}

// Plays a sound file into a sink of the current sound server in the background.
inline std::thread play_into(const std::string& sink, const std::filesystem::path& file) {
  return std::thread([sink, file] {
    ChildProgram p;
    p.program = "paplay";
    p.args = {"--latency-msec=20", "-d", sink, file.string()};
    p.limit = std::chrono::seconds(30);
    (void)run_child(p);
  });
}

// A sound server of one test's own. Other tests in the same program point PULSE_SERVER
// at theirs, so the address from before is put back when this one stops.
class PrivateSound {
 public:
  explicit PrivateSound(PulseServerOptions options) {
    if (const char* before = std::getenv("PULSE_SERVER")) previous_ = before;
    auto started = PulseServer::start(std::move(options));
    if (started)
      server_ = std::move(*started);
    else
      error_ = started.error();
  }
  ~PrivateSound() { stop(); }
  PrivateSound(const PrivateSound&) = delete;
  PrivateSound& operator=(const PrivateSound&) = delete;

  // Empty when the server runs.
  const std::string& error() const { return error_; }
  // The running server, to kill and restart under the program; only when error() is empty.
  PulseServer& server() { return *server_; }
  void stop() {
    server_.reset();
    if (previous_)
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> previous_;
  std::unique_ptr<PulseServer> server_;
  std::string error_;
};

}  // namespace kestrelon::testing
