#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace kestrelon {

namespace {

std::string os_text(int err) {
  return std::generic_category().message(err);
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
  if (to.size() < cap) to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const ChildProgram& p) {
  const auto deadline = std::chrono::steady_clock::now() + p.limit;

  Fd out_r, out_w, err_r, err_w;
  if (p.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
    out_r.fd = fds[0];
    out_w.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
    err_r.fd = fds[0];
    err_w.fd = fds[1];
  }

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  if (p.capture_output) {
    posix_spawn_file_actions_adddup2(&actions.a, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions.a, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.a, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions.a, 2, "/dev/null", O_WRONLY, 0);
  }
  if (p.working_dir) posix_spawn_file_actions_addchdir_np(&actions.a, p.working_dir->c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(p.program.c_str()));
  for (const std::string& a : p.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child leads its own process group, so that a kill at the limit also ends
  // whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc =
      p.program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, p.program.c_str(), &actions.a, &attr, argv.data(), environ)
          : ::posix_spawn(&pid, p.program.c_str(), &actions.a, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_text(rc));
  out_w.reset();
  err_w.reset();

  ChildOutcome outcome;
  std::string read_error;
  // Collect both streams until they close or the limit passes.
  std::array<char, 4096> buf;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = os_text(errno);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& into = fds[i].fd == out_r.fd ? outcome.out : outcome.err;
      const ssize_t got = ::read(which.fd, buf.data(), buf.size());
      if (got > 0) {
        append_capped(into, buf.data(), static_cast<std::size_t>(got), p.keep_bytes);
      } else if (got == 0 || errno != EINTR) {
        which.reset();
      }
    }
  }

  // Wait for the exit within what is left of the limit.
  int status = 0;
  bool reaped = false;
  while (!outcome.timed_out && read_error.empty()) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      read_error = os_text(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (!reaped) {
    // A program past its limit, or one we can no longer follow, is not left running.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!read_error.empty()) return std::unexpected(read_error);
  if (!outcome.timed_out) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

std::string exit_status_text(const ChildOutcome& o) {
  if (o.exit_code) {
    if (*o.exit_code < 0)
      return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(*o.exit_code));
    return fmt::format("exit code: {}", *o.exit_code);
  }
  if (o.signal) return fmt::format("signal: {}", *o.signal);
  return "unknown status";
}

}  // namespace kestrelon
