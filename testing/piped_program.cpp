#include "testing/piped_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrelon::testing {

std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::string& key, const std::string* value) {
  std::vector<std::string> env = base;
  const std::string prefix = key + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  if (value) env.push_back(prefix + *value);
  return env;
}

std::expected<std::unique_ptr<PipedProgram>, std::string> PipedProgram::start(
    const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::unique_ptr<PipedProgram> p(new PipedProgram());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::strerror(errno));
  }
  const std::string err = (p->dir_ / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(argv[0] + ": " + std::strerror(rc));
  }
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  return p;
}

PipedProgram::~PipedProgram() {
  close_stdin();
  if (out_ >= 0) ::close(out_);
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
    if (out_ < 0 || ::poll(&p, 1, 0) <= 0 || !fill(std::chrono::milliseconds(0))) break;
  }
  return buffer_.find('\n') != std::string::npos;
}

std::optional<std::string> PipedProgram::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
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

void PipedProgram::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int PipedProgram::wait(std::chrono::milliseconds limit) {
  if (exit_code_) return *exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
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
