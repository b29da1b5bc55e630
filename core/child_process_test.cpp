/*
 * Runs real programs (printf, sh, cat, sleep) to check what reaches a child and what is left after
 * it ends. The first three tests go through run_child and judge its outcome, while the last drives
 * a ChildProcess directly over its pipes. Process ends are checked by probing pids with signal 0,
 * which delivers nothing and fails once the pid is gone.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

// Reads byte by byte so that nothing after the newline is consumed. End of stream or an error also
// ends the line, giving what was read so far.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyStand) {
  testing::TempDir dir;
  ChildProgram p;
  p.program = "printf";
  // printf reuses its format for each further argument, so every one comes back followed by a bar.
  // The final empty argument shows up as the second of the two closing bars.
  p.args = {"%s|", "$(touch pwned)", "a b", "; rm -rf x", "*", "'\"", ""};
  p.working_dir = dir.path();
  auto r = run_child(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "$(touch pwned)|a b|; rm -rf x|*|'\"||");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  ChildProgram missing;
  missing.program = "kestrelon-no-such-program";
  auto m = run_child(missing);
  ASSERT_FALSE(m);
  // The text after the program name is the system's message for the error number that the spawn
  // returned.
  EXPECT_EQ(m.error(), "kestrelon-no-such-program: No such file or directory");

  ChildProgram failing;
  failing.program = "sh";
  failing.args = {"-c", "echo oops >&2; exit 3"};
  auto f = run_child(failing);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->success());
  EXPECT_EQ(f->err, "oops\n");
  EXPECT_EQ(exit_status_text(*f), "exit code: 3");
}

TEST(ChildProcess, TheChildSeesNoProviderKeyAndNoDescriptorOfOurs) {
  ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  ::setenv("KESTRELON_DEVICE_TOKEN", "dev-secret", 1);
  ::setenv("KESTRELON_CHILD_TEST", "kept", 1);
  // A descriptor that is not close-on-exec, as a runtime's socket may be.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 117);
  // dup2 clears close-on-exec on the copy, so only the close-from action in start can keep 117 out
  // of the child.
  ASSERT_EQ(leaked, 117);

  ChildProgram p;
  p.program = "sh";
  // When 117 is absent the last command fails and the shell exits non-zero, so success() is false
  // even when all is as expected.
  p.args = {"-c", "env; test -e /proc/self/fd/117 && echo LEAKED"};
  p.env = {{"EXTRA", "yes"}, {"KESTRELON_CHILD_TEST", std::nullopt}};
  auto r = run_child(p);
  ::close(leaked);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("KESTRELON_DEVICE_TOKEN");
  ::unsetenv("KESTRELON_CHILD_TEST");
  ASSERT_TRUE(r) << r.error();
  // Both values set above contain this word, so one search covers the two variables.
  EXPECT_EQ(r->out.find("secret"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("KESTRELON_CHILD_TEST"), std::string::npos);
  EXPECT_NE(r->out.find("EXTRA=yes\n"), std::string::npos);
  // Shows that the rest of the environment is still handed down.
  EXPECT_NE(r->out.find("PATH="), std::string::npos);
  EXPECT_EQ(r->out.find("LEAKED"), std::string::npos);
}

// The limit and a stop request each end the program with its whole group at once,
// whether it still holds its output open or waits with its output closed.
TEST(ChildProcess, TheLimitOrAStopEndsTheWholeGroup) {
  struct Case {
    const char* why;
    const char* script;
    bool stop;
  };
  const Case cases[] = {
      // The grandchild keeps the output pipe open, as a program's helper would.
      {"limit, output open", "sleep 30 & echo $!; wait", false},
      {"stop, output open", "sleep 30 & echo $!; wait", true},
      {"stop, output closed", "exec >/dev/null 2>&1; sleep 30 & echo $! > \"$0\"; wait", true},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string pid_file = (dir / "pid").string();
    // Keeps a pid left by an earlier case from being read as this one's.
    std::filesystem::remove(pid_file);
    ChildProgram p;
    p.program = "sh";
    // With sh -c, the argument after the script becomes $0; the third script writes its pid there
    // because its output is closed.
    p.args = {"-c", c.script, pid_file};
    // The stop cases get a limit far beyond the 3 s bound below, so only the stop request can end
    // them in time.
    p.limit = c.stop ? 90s : 300ms;
    std::stop_source stop;
    p.stop = stop.get_token();
    std::thread stopper([&] {
      if (!c.stop) return;
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = run_child(p);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(took, 3s) << c.why;
    EXPECT_EQ(r->timed_out, !c.stop) << c.why;
    EXPECT_EQ(r->stopped, c.stop) << c.why;
    EXPECT_FALSE(r->exit_code) << c.why;
    EXPECT_FALSE(r->success()) << c.why;
    // Output is empty only in the case that redirected it, and there the pid comes from the file.
    const std::string printed = r->out.empty() ? testing::read_file(pid_file) : r->out;
    const pid_t grandchild = std::stoi(printed);
    // Not even a zombie of it is left for long: it was killed with its group.
    bool gone = false;
    // Up to 200 probes 10 ms apart, about 2 s. The killed grandchild is not ours to reap, and it
    // answers signal 0 until its new parent has collected it.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(grandchild, 0) != 0;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << c.why;
  }
}

TEST(ChildProcess, ALongRunningChildTalksOverPipesAndEndsWithItsInput) {
  ChildSpec spec;
  spec.program = "cat";
  spec.in = ChildStream::pipe;
  spec.out = ChildStream::pipe;
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error();
  // cat is still waiting for input, so there is no exit to report yet.
  EXPECT_FALSE(child->try_wait());
  const std::string line = "{\"ready\":true}\n";
  ASSERT_EQ(::write(child->in_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read_line(child->out_fd()), "{\"ready\":true}");
  // Ours is the last write end, so closing it gives cat its end of input and it exits with 0.
  child->close_in();
  auto exit = child->wait_for(5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());

  // A child that does not end by itself is ended by stop(), and by its owner's end.
  spec.program = "sleep";
  spec.args = {"30"};
  spec.in = ChildStream::null;
  spec.out = ChildStream::null;
  auto sleeper = ChildProcess::start(spec);
  ASSERT_TRUE(sleeper);
  const ChildExit stopped = sleeper->stop(2s);
  // sleep dies of SIGTERM within the grace, so the signal is 15 and not SIGKILL's 9.
  EXPECT_EQ(stopped.signal, SIGTERM);
  EXPECT_EQ(exit_status_text(stopped), "signal: 15");
  pid_t dropped_pid = -1;
  {
    auto dropped = ChildProcess::start(spec);
    ASSERT_TRUE(dropped);
    dropped_pid = dropped->pid();
  }
  // No retry is needed here: the destructor has already waited for the child, so its pid is gone
  // when the block ends.
  EXPECT_NE(::kill(dropped_pid, 0), 0);
}

}  // namespace
}  // namespace kestrelon
