// The one way the program starts another program: an argument list handed to
// posix_spawn, never a shell; the child leads its own process group, so ending it ends
// whatever it started; its environment is ours without the provider key variables (the
// child never sees a user's key); descriptors other than its three standard streams are
// closed in the child; and every child is reaped by its owner.
//
// ChildProcess is a running child with its standard streams on pipes, on files or on
// /dev/null: long-running children (a supervised daemon, a test's service) read and write
// the pipes themselves, e.g. through asio::posix::stream_descriptor on a taken end.
// run_child() runs a child to its end within a time limit and collects its output.
//
// Blocking calls (wait_for, stop, run_child) belong on the blocking pool or a thread of
// their own. A ChildProcess has one owner and is not thread-safe; run_child is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kestrelon {

enum class ChildStream : std::uint8_t {
  null,     // /dev/null
  pipe,     // a pipe whose other end the ChildProcess holds
  inherit,  // this process's own stream
  file,     // a file of ours, created (0600) or truncated
};

struct ChildSpec {
  // A name without a slash is looked up on the search path.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::null;
  ChildStream err = ChildStream::null;
  std::filesystem::path out_file;  // with ChildStream::file
  std::filesystem::path err_file;  // with ChildStream::file
  // The environment to start from (NAME=value entries) in place of this process's own;
  // the provider key variables are removed from it all the same.
  std::optional<std::vector<std::string>> base_env;
  // Changes to the cleaned environment, in order: a value sets the variable, nothing
  // removes it. A provider key variable set here does reach the child.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ChildExit {
  std::optional<int> exit_code;  // when it exited
  std::optional<int> signal;     // when a signal ended it
  bool success() const { return exit_code == 0; }
};

// "exit code: N" (a code negative as a signed 32-bit number in hexadecimal, "0x..."), or
// "signal: N" for a program that a signal ended.
std::string exit_status_text(const ChildExit& exit);

// This process's environment without the provider key variables, with `changes` applied
// (as ChildSpec::env), as NAME=value entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {},
    const std::vector<std::string>* base = nullptr);

class ChildProcess {
 public:
  // Fails with "<program>: <the operating system's text>" when it cannot be started.
  static std::expected<ChildProcess, std::string> start(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed with its group and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Our ends of the piped streams (-1 when the stream is not piped or was taken); they
  // block and close on exec.
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  // Hands an end to the caller, who closes it.
  int take_in();
  int take_out();
  int take_err();
  // Closes our end of the child's standard input: the child reads the end of its input.
  void close_in();
  // Hands the running child to the caller, who must reap it; this object lets it be.
  pid_t detach();

  // The exit once the child has ended (it is then reaped, and what is left of its group
  // is killed first); nothing while it runs.
  std::optional<ChildExit> try_wait();
  // As try_wait, waiting at most `limit`.
  std::optional<ChildExit> wait_for(std::chrono::milliseconds limit);
  // Sends a signal to the whole group while the child is not reaped.
  void signal(int sig);
  // Ends the child: SIGTERM to the group, up to `grace` for it to exit, then SIGKILL;
  // always reaped on return.
  ChildExit stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  ChildProcess() = default;
  void release() noexcept;
  std::optional<ChildExit> reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ChildExit exit_{};
  int in_ = -1, out_ = -1, err_ = -1;
};

// A program run to its end: no standard input, its output captured (or discarded), an
// optional working folder and a time limit after which the program and its group are
// killed and reaped, so that nothing it does after the limit can be mistaken for the
// work of a later run.
struct ChildProgram {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  bool capture_output = true;
  std::chrono::milliseconds limit{90'000};
  // Captured output beyond this many bytes per stream is read and dropped.
  std::size_t keep_bytes = 64 * 1024;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // A request to stop ends the program and its group at once (within a tenth of a
  // second), as the limit does: the program is ending and does not wait for it.
  std::stop_token stop;
};

struct ChildOutcome : ChildExit {
  bool timed_out = false;  // killed at the limit
  bool stopped = false;    // killed on a stop request
  std::string out;
  std::string err;

  bool success() const { return !timed_out && !stopped && exit_code == 0; }
};

// Blocks until the program has ended, the limit has passed or a stop was requested. Fails with the
// operating system's text when the program cannot be started or its output cannot be collected.
std::expected<ChildOutcome, std::string> run_child(const ChildProgram& program);

}  // namespace kestrelon
