/*
 * Runs a child program over pipes and turns its raw output into lines. start() hands the pipe ends
 * and the pid to the object. next_line() and line_waiting() take lines from buffer_, which fill()
 * tops up with one poll and one read at a time. Two marks carry the state: out_ at -1 means the
 * output has ended, and a set exit_code_ means the child is already reaped.
 */
#include "testing/piped_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/child_process.hpp"

namespace kestrelon::testing {

std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::string& key, const std::string* value) {
  std::vector<std::string> env = base;
  const std::string prefix = key + "=";
  // The prefix includes the equals sign, so removing A leaves AB=1 alone. Removing old entries
  // first keeps the variable from appearing twice. A pointer to an empty string still sets the
  // variable, as "A=".
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  if (value) env.push_back(prefix + *value);
  return env;
}

std::expected<std::unique_ptr<PipedProgram>, std::string> PipedProgram::start(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::vector<std::pair<std::string, std::string>>& keys) {
  std::unique_ptr<PipedProgram> p(new PipedProgram());
  ChildSpec spec;
  // at() throws on an empty argv, before begin() + 1 would step past its end.
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.in = ChildStream::pipe;
  spec.out = ChildStream::pipe;
  spec.err = ChildStream::file;
  spec.err_file = p->dir_ / "stderr";
  spec.base_env = env;
  for (const auto& [name, value] : keys)
    spec.env.emplace_back(name, value);
  auto child = ChildProcess::start(spec);
  if (!child) return std::unexpected(child.error());
  p->in_ = child->take_in();
  p->out_ = child->take_out();
  p->pid_ = child->detach();
  return p;
}

PipedProgram::~PipedProgram() {
  close_stdin();
  if (out_ >= 0) ::close(out_);
  // Once wait() has stored an exit code the pid is reaped and may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool PipedProgram::fill(std::chrono::milliseconds limit) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  // A timeout also returns true: false is kept for the end of the output, so callers must check
  // their own deadline.
  if (n <= 0) return true;
  char chunk[4096];
  const ssize_t got = ::read(out_, chunk, sizeof chunk);
  if (got <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool PipedProgram::line_waiting() {
  while (buffer_.find('\n') == std::string::npos) {
    pollfd p{out_, POLLIN, 0};
    // fill() returns true even when nothing came, so this poll is what ends the loop when no more
    // data is there.
    if (out_ < 0 || ::poll(&p, 1, 0) <= 0 || !fill(std::chrono::milliseconds(0))) break;
  }
  return buffer_.find('\n') != std::string::npos;
}

std::optional<std::string> PipedProgram::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock, so a line already read is returned even with a
    // limit of zero. From "ab\ncd" this returns "ab" and keeps "cd" for the next call.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

bool PipedProgram::write_stdin(std::string_view text) {
  while (!text.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the text: if 4 of 10 bytes go through, the loop goes on with
    // the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PipedProgram::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int PipedProgram::wait(std::chrono::milliseconds limit) {
  if (exit_code_) return *exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a program that has already ended gives its real code even
    // with a limit of zero. Death by signal 15 gives 128 + 15 = 143.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_code_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_code_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string PipedProgram::err() const {
  return read_file(dir_ / "stderr");
}

}  // namespace kestrelon::testing
