/*
 * Starts a child program with its standard streams on pipes and turns its output and its end into
 * DaemonEvents. launch_daemon opens the pipes, spawns the child in a process group of its own and
 * hands a pidfd and the parent's pipe ends to a PipedChild. There next() gives queued lines first,
 * waits for more while either output is open, and reaps the child only after both have ended.
 * kill() and reap() share reaped_ under a mutex, so that no signal goes to a pid already given
 * back to the system.
 */
#include "shell/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/enums.hpp"

extern char** environ;

namespace kestrelon {

namespace asio = boost::asio;

namespace {

std::string os_text(int error) {
  return std::strerror(error);
}

// Owns both ends of a pipe. Taking an end leaves -1 behind, so the destructor closes only what was
// not handed on; this is how the early returns of launch_daemon release their descriptors.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the child, which gets only the dup2 copies. If
    // it also held the write end of its own stdin, it would never see end of file there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

// One output stream of the child: its descriptor and the part of a line not yet ended.
struct Stream {
  explicit Stream(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::string partial;
  // Becomes false at end of file or on a read error; next() then no longer waits on this stream.
  bool open = true;
};

class PipedChild final : public DaemonChild {
 public:
  PipedChild(const asio::any_io_executor& executor, pid_t pid, int pidfd, int in, int out, int err)
      : pid_(pid), stdin_(in), exit_(executor, pidfd), out_(executor, out), err_(executor, err) {
    // drain() reads until the pipe is empty, so a blocking descriptor would hold up the executor's
    // thread on its last read.
    out_.descriptor.non_blocking(true);
    err_.descriptor.non_blocking(true);
  }
  ~PipedChild() override {
    kill();
    // Reap it so that no zombie stays behind; it was killed, so this is quick.
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }

  int pid() const override { return pid_; }

  asio::awaitable<DaemonEvent> next() override {
    for (;;) {
      // One read can bring several lines but a call gives one event, so the rest wait here for the
      // next calls.
      if (!pending_.empty()) {
        DaemonEvent e = std::move(pending_.front());
        pending_.pop_front();
        co_return e;
      }
      if (out_.open && err_.open) {
        auto group = asio::experimental::make_parallel_group(
            out_.descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
            err_.descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred));
        // The first stream to become ready ends the wait and cancels the other's. Which one it was
        // does not matter: both are drained below, and a stream with nothing to read returns at
        // once.
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      } else if (out_.open || err_.open) {
        Stream& s = out_.open ? out_ : err_;
        boost::system::error_code ec;
        // The error code is not looked at, since the read in drain() finds out the stream's state
        // itself.
        co_await s.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
      } else {
        boost::system::error_code ec;
        // A pidfd becomes readable when its process ends, so the waitpid in reap() does not block
        // the thread. Coming here only with both streams closed and the queue empty puts the exit
        // event after the last line.
        co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        co_return reap();
      }
      drain(out_, DaemonEvent::Kind::out_line);
      drain(err_, DaemonEvent::Kind::err_line);
    }
  }

  void kill() override {
    if (!killed_.exchange(true)) {
      // Held across the test and both signals, so that reap() cannot collect the child in between.
      // The negative pid addresses the child's whole group, which launch_daemon set up.
      std::lock_guard lock(reap_mutex_);
      // Until it is reaped neither the pid nor its group can belong to anyone else.
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    // Outside the killed_ test, with an exchange of its own: however often kill() is called, the
    // descriptor is closed once.
    const int in = stdin_.exchange(-1);
    if (in >= 0) ::close(in);
  }

 private:
  // Reads what is there without blocking, cutting it into lines.
  void drain(Stream& s, DaemonEvent::Kind kind) {
    if (!s.open) return;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::read(s.descriptor.native_handle(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Zero is end of file, and any other error is treated the same way. Text after the last
      // newline is still given as a line.
      if (n <= 0) {
        if (!s.partial.empty()) pending_.push_back({kind, std::move(s.partial), {}, {}});
        s.partial.clear();
        s.open = false;
        boost::system::error_code ignored;
        s.descriptor.close(ignored);
        return;
      }
      for (std::string_view chunk(buffer.data(), static_cast<std::size_t>(n)); !chunk.empty();) {
        // For "ab\ncd" the first piece is "ab", which is queued, and three bytes are removed; "cd"
        // then has no newline and stays in partial until a later read completes it.
        const std::size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        s.partial.append(piece);
        // The length test bounds the memory that output without newlines can take: such text is
        // cut and queued in parts.
        if (nl != std::string_view::npos || s.partial.size() >= kMaxDaemonLine) {
          pending_.push_back({kind, std::move(s.partial), {}, {}});
          // A moved-from string has no guaranteed content, so it is emptied before the next line
          // is added to it.
          s.partial.clear();
        }
        chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      }
    }
  }

  DaemonEvent reap() {
    DaemonEvent e;
    int status = 0;
    // The lock covers both the waitpid, which frees the pid, and the setting of reaped_; otherwise
    // kill() could signal the pid between the two.
    std::lock_guard lock(reap_mutex_);
    if (::waitpid(pid_, &status, 0) == pid_) {
      if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    }
    reaped_ = true;
    return e;
  }

  const pid_t pid_;
  std::atomic<int> stdin_;
  std::atomic<bool> killed_{false};
  std::mutex reap_mutex_;
  bool reaped_ = false;  // under reap_mutex_
  asio::posix::stream_descriptor exit_;
  Stream out_;
  Stream err_;
  std::deque<DaemonEvent> pending_;
};

}  // namespace

// Copies this process's environment without the variables listed in kKeyKindEnv and those that
// extra sets, then adds extra. A value in extra thus replaces the inherited one instead of
// standing beside it, and a listed variable reaches the child only when extra names it.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string_view secret : kKeyKindEnv)
      drop = drop || name == secret;
    for (const auto& [key, value] : extra)
      drop = drop || name == key;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra)
    env.push_back(key + "=" + value);
  return env;
}

std::expected<std::shared_ptr<DaemonChild>, std::string> launch_daemon(
    const DaemonLaunch& launch, const asio::any_io_executor& executor) {
  Pipe in;
  Pipe out;
  Pipe err;
  if (!in.open() || !out.open() || !err.open()) return std::unexpected(os_text(errno));

  std::vector<std::string> argv_text{launch.program.string()};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  // These pointers lead into the strings of argv_text, so that vector must be complete before they
  // are taken and must outlive the spawn. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 below means a new group whose id is the child's pid, which kill() relies on. The empty
  // mask keeps the child from inheriting signals that the calling thread has blocked.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(os_text(rc));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, as the clean-up calls may overwrite errno.
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_text(error));
  }
  ::close(in.take_read());
  ::close(out.take_write());
  ::close(err.take_write());
  // The parent's copies of the child's ends are closed by now; while it held a write end of out or
  // err, reading that pipe would never reach end of file.
  return std::make_shared<PipedChild>(executor, pid, pidfd, in.take_write(), out.take_read(),
                                      err.take_read());
}

}  // namespace kestrelon
