#include "shell/hotkeys/daemon_process.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/child_process.hpp"

namespace kestrelon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One output stream of the child: its descriptor and the part of a line not yet ended.
struct Stream {
  explicit Stream(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::string partial;
  bool open = true;
};

// Both output streams are waited for through one descriptor of their own (an epoll set
// holding the two): a single wait has no second wait to cancel, which a group of two
// waits does from the thread that started them, while on a runtime of several threads
// both may already have finished and the child been dropped.
class PipedChild final : public DaemonChild {
 public:
  // `child` has handed over its piped ends; `pidfd` becomes readable when it ends;
  // `ready` is an empty epoll set.
  PipedChild(const asio::any_io_executor& executor, ChildProcess child, int pidfd, int in, int out,
             int err, int ready)
      : pid_(child.pid()),
        child_(std::move(child)),
        stdin_(in),
        exit_(executor, pidfd),
        out_(executor, out),
        err_(executor, err),
        ready_(executor, ready) {
    out_.descriptor.non_blocking(true);
    err_.descriptor.non_blocking(true);
  }

  // Puts both streams in the set; the operating system's text when it cannot.
  std::optional<std::string> watch_streams() {
    for (Stream* s : {&out_, &err_}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = s->descriptor.native_handle();
      if (::epoll_ctl(ready_.native_handle(), EPOLL_CTL_ADD, event.data.fd, &event) != 0)
        return std::string(std::strerror(errno));
    }
    return std::nullopt;
  }
  // The ChildProcess reaps it so that no zombie stays behind; it was killed, so that is
  // quick.
  ~PipedChild() override { kill(); }

  int pid() const override { return pid_; }

  asio::awaitable<DaemonEvent> next() override {
    for (;;) {
      if (!pending_.empty()) {
        DaemonEvent e = std::move(pending_.front());
        pending_.pop_front();
        co_return e;
      }
      if (out_.open || err_.open) {
        boost::system::error_code ec;
        co_await ready_.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      } else {
        boost::system::error_code ec;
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
      std::lock_guard lock(reap_mutex_);
      // Until it is reaped neither the pid nor its group can belong to anyone else; the
      // pid itself too, for a child that left its group.
      if (!child_.reaped()) {
        child_.signal(SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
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
      if (n <= 0) {
        if (!s.partial.empty()) pending_.push_back({kind, std::move(s.partial), {}, {}});
        s.partial.clear();
        s.open = false;
        ::epoll_ctl(ready_.native_handle(), EPOLL_CTL_DEL, s.descriptor.native_handle(), nullptr);
        boost::system::error_code ignored;
        s.descriptor.close(ignored);
        return;
      }
      for (std::string_view chunk(buffer.data(), static_cast<std::size_t>(n)); !chunk.empty();) {
        const std::size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        s.partial.append(piece);
        if (nl != std::string_view::npos || s.partial.size() >= kMaxDaemonLine) {
          pending_.push_back({kind, std::move(s.partial), {}, {}});
          s.partial.clear();
        }
        chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      }
    }
  }

  DaemonEvent reap() {
    std::lock_guard lock(reap_mutex_);
    // Its exit descriptor is readable, so it has ended; stop() only reaps it then.
    const ChildExit exit = child_.stop();
    DaemonEvent e;
    e.exit_code = exit.exit_code;
    e.signal = exit.signal;
    return e;
  }

  const pid_t pid_;
  std::mutex reap_mutex_;
  ChildProcess child_;  // under reap_mutex_
  std::atomic<int> stdin_;
  std::atomic<bool> killed_{false};
  asio::posix::stream_descriptor exit_;
  Stream out_;
  Stream err_;
  asio::posix::stream_descriptor ready_;  // readable while either open stream is
  std::deque<DaemonEvent> pending_;
};

}  // namespace

std::expected<std::shared_ptr<DaemonChild>, std::string> launch_daemon(
    const DaemonLaunch& launch, const asio::any_io_executor& executor) {
  ChildSpec spec;
  // A bare name is a file in the working folder here, not a program on the search path.
  spec.program = launch.program.has_parent_path() ? launch.program.string()
                                                  : (fs::path(".") / launch.program).string();
  spec.args = launch.args;
  spec.in = ChildStream::pipe;
  spec.out = ChildStream::pipe;
  spec.err = ChildStream::pipe;
  for (const auto& [name, value] : launch.env)
    spec.env.emplace_back(name, value);
  auto started = ChildProcess::start(spec);
  if (!started) return std::unexpected(started.error());

  // On failure the ChildProcess kills and reaps the child.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid(), 0));
  if (pidfd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int ready = ::epoll_create1(EPOLL_CLOEXEC);
  if (ready < 0) {
    const std::string error = std::strerror(errno);
    ::close(pidfd);
    return std::unexpected(error);
  }
  const int in = started->take_in();
  const int out = started->take_out();
  const int err = started->take_err();
  auto child =
      std::make_shared<PipedChild>(executor, std::move(*started), pidfd, in, out, err, ready);
  // On failure the child is killed and every descriptor closed with it.
  if (auto error = child->watch_streams()) return std::unexpected(*error);
  return child;
}

}  // namespace kestrelon
