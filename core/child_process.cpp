/*
 * Starts child programs with posix_spawn and sees each one through to its end. ChildProcess::start
 * turns a ChildSpec into file actions, arguments, environment and attributes, then keeps the pid
 * and this side's pipe ends in the returned object. Later calls lean on one rule: pid_ may be
 * signalled or waited for only while reaped_ is false, since a reaped pid can be given to another
 * process. try_wait, wait_for and stop go through reap, while the destructor and move assignment
 * go through release. run_child builds on this to collect output and wait under a single deadline.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/enums.hpp"

extern char** environ;

namespace kestrelon {

namespace {

std::string os_text(int err) {
  return std::generic_category().message(err);
}

// Resets the variable to -1, so a second close of the same variable does nothing instead of
// closing a number that has since been reused.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns both ends until start moves one out; an early return closes whatever is still here.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// The actions run in the child in the order they were added, so the order of the calls in start
// matters.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

// The name ends at the first '=', so "A=b=c" is matched as "A". An entry with no '=' is compared
// whole, because substr accepts npos as a length.
bool is_key_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(kKeyKindEnv.begin(), kKeyKindEnv.end(), name) != kKeyKindEnv.end();
}

// Erasing before adding leaves one entry per name, so the last of several changes to a name wins.
// The '=' in the prefix keeps a change to "PATH" from touching "PATH_X=1".
void apply_change(std::vector<std::string>& env, const std::string& name,
                  const std::optional<std::string>& value) {
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  if (value) env.push_back(prefix + *value);
}

// Sets up one standard stream of the child; `ours` receives our end of a pipe.
std::expected<void, std::string> plan_stream(SpawnActions& actions, int target, ChildStream how,
                                             const std::filesystem::path& file, Pipe& pipe) {
  switch (how) {
    case ChildStream::null:
      posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case ChildStream::inherit:
      // With no action added, the child keeps this process's descriptor; the close-from in start
      // begins at 3 and so spares it.
      return {};
    case ChildStream::file:
      if (file.empty()) return std::unexpected("no file named for a stream");
      posix_spawn_file_actions_addopen(&actions.a, target, file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return {};
    case ChildStream::pipe: {
      int fds[2];
      // Both ends are close-on-exec, so children started elsewhere in the process do not hold them
      // open. The copy that dup2 makes in the child does not carry that flag and survives the
      // exec.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
      pipe.read = fds[0];
      pipe.write = fds[1];
      // For standard input the child reads and we write; for the two outputs it is the other way
      // round. start picks the opposite end for the parent accordingly.
      posix_spawn_file_actions_adddup2(&actions.a, target == 0 ? pipe.read : pipe.write, target);
      return {};
    }
  }
  return {};
}

// Fills at most one of the two fields: a normal exit gives exit_code, a fatal signal gives signal.
ChildExit exit_of(int status) {
  ChildExit e;
  if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Keeps the first cap bytes and drops the rest. With 65530 bytes held, a cap of 65536 and 4096 new
// ones, 6 are appended.
void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
  if (to.size() < cap) to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

std::string exit_status_text(const ChildExit& o) {
  if (o.exit_code) {
    // The cast to unsigned gives the two's complement form, so -1 is printed as 0xffffffff.
    if (*o.exit_code < 0)
      return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(*o.exit_code));
    return fmt::format("exit code: {}", *o.exit_code);
  }
  if (o.signal) return fmt::format("signal: {}", *o.signal);
  return "unknown status";
}

// Key variables are filtered out while copying and the changes come afterwards, so the filter
// never applies to an entry that a change adds.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
    const std::vector<std::string>* base) {
  std::vector<std::string> env;
  if (base) {
    for (const std::string& e : *base) {
      if (!is_key_variable(e)) env.push_back(e);
    }
  } else {
    for (char** e = environ; e && *e; ++e) {
      if (!is_key_variable(*e)) env.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : changes)
    apply_change(env, name, value);
  return env;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildSpec& spec) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("{}: {}", spec.program, why));
  };
  if (spec.program.empty()) return std::unexpected("no program named");
  SpawnActions actions;
  Pipe in, out, err;
  // No path can be given for standard input, so ChildStream::file there fails with "no file named
  // for a stream".
  if (auto r = plan_stream(actions, 0, spec.in, {}, in); !r) return failed(r.error());
  if (auto r = plan_stream(actions, 1, spec.out, spec.out_file, out); !r) return failed(r.error());
  if (auto r = plan_stream(actions, 2, spec.err, spec.err_file, err); !r) return failed(r.error());
  // Descriptors that are not close-on-exec (sockets of the runtime, a listener) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
  // Added after the stream actions, so a relative out_file or err_file is opened against this
  // process's folder and not against working_dir.
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions.a, spec.working_dir->c_str());

  // argv and envp only borrow pointers into spec and env. Both must stay alive and unchanged until
  // the spawn call returns, and each array must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env =
      child_environment(spec.env, spec.base_env ? &*spec.base_env : nullptr);
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // Its own process group, so that ending it ends what it started; signals as a freshly
  // started program expects them, whatever this process blocks or ignores.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, s);
  posix_spawnattr_setflags(&attr.a,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid. That is why kill(-pid_, ...)
  // elsewhere reaches the child and its descendants in that group.
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);

  pid_t pid = -1;
  const bool search = spec.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &actions.a, &attr.a,
                                         argv.data(), envp.data())
                        : ::posix_spawn(&pid, spec.program.c_str(), &actions.a, &attr.a,
                                        argv.data(), envp.data());
  // The spawn calls return the error number themselves, so rc is used here and not errno.
  if (rc != 0) return failed(os_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  // Taking our ends out leaves only the child's ends for the Pipe destructors to close on return.
  // If this process kept a write end of the child's output, its reader would never see the end of
  // the stream.
  child.in_ = std::exchange(in.write, -1);
  child.out_ = std::exchange(out.read, -1);
  child.err_ = std::exchange(err.read, -1);
  return child;
}

// The source is left with pid_ and descriptors at -1, so its destructor neither kills the child
// nor closes the pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      exit_(other.exit_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before the new one is taken over. The
    // self-assignment check keeps that from ending the very child being assigned.
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    exit_ = other.exit_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() noexcept {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // A pid_ of -1 must not get through: negated it would be 1, a real process. After a reap nothing
  // is left to do, as reap already killed the group.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this blocking wait is normally short; it is repeated only when
    // a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

int ChildProcess::take_in() {
  return std::exchange(in_, -1);
}
int ChildProcess::take_out() {
  return std::exchange(out_, -1);
}
int ChildProcess::take_err() {
  return std::exchange(err_, -1);
}
void ChildProcess::close_in() {
  close_fd(in_);
}
// Marking the child as reaped with no pid turns later signal, reap and release calls into no-ops
// for the process. Pipe ends not yet taken stay with this object, which still closes them.
pid_t ChildProcess::detach() {
  reaped_ = true;
  return std::exchange(pid_, -1);
}

// Returns nothing while the child runs or when there is no child. An exit with both fields empty
// means the status is unknown, as after detach or when another caller collected it.
std::optional<ChildExit> ChildProcess::reap(bool block) {
  if (reaped_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  // Look without reaping: while the child is a zombie its group id cannot be taken by
  // another process, so what is left of the group can still be killed safely.
  siginfo_t info{};
  for (;;) {
    const int rc =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (rc == 0) break;
    if (errno == EINTR) continue;
    // Not our child any more (reaped elsewhere): nothing to wait for.
    reaped_ = true;
    return exit_;
  }
  // With WNOHANG, waitid also returns 0 when the child is still running; a si_pid of 0 tells that
  // case apart from an ended child.
  if (info.si_pid == 0) return std::nullopt;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exit_ = exit_of(status);
  return exit_;
}

std::optional<ChildExit> ChildProcess::try_wait() {
  return reap(false);
}

// Polls with growing pauses of 0.5, 1, 2, 4, 8 and 16 ms, then 20 ms each, so short runs are
// noticed quickly and long ones cost little. The child is looked at before the deadline, so a
// limit of zero still makes one check.
std::optional<ChildExit> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (auto e = reap(false)) return e;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

// A grace of zero skips SIGTERM and kills at once. If the child leaves within the grace, reap
// still kills group members that ignored SIGTERM.
ChildExit ChildProcess::stop(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return exit_;
  if (grace.count() > 0) {
    signal(SIGTERM);
    if (auto e = wait_for(grace)) return *e;
  }
  signal(SIGKILL);
  return reap(true).value_or(exit_);
}

std::expected<ChildOutcome, std::string> run_child(const ChildProgram& p) {
  // Taken before the start, so launching, reading and waiting all draw on the same limit.
  const auto deadline = std::chrono::steady_clock::now() + p.limit;
  ChildSpec spec;
  spec.program = p.program;
  spec.args = p.args;
  spec.working_dir = p.working_dir;
  spec.out = p.capture_output ? ChildStream::pipe : ChildStream::null;
  spec.err = spec.out;
  spec.env = p.env;
  auto started = ChildProcess::start(spec);
  if (!started) return std::unexpected(started.error());
  ChildProcess& child = *started;

  ChildOutcome outcome;
  std::string read_error;
  // The descriptors are taken over so that this loop can close each one at its end of stream and
  // use -1 as "finished".
  int out_fd = child.take_out();
  int err_fd = child.take_err();
  // A stop request is looked at this often.
  const long long slice = p.stop.stop_possible() ? 100 : 1000;
  // Collect both streams until they close, the limit passes or a stop is asked for.
  std::array<char, 4096> buf;
  // The loop watches the pipes and not the child: a helper that inherited the output keeps it
  // going after the child has exited, up to the limit. Without capture both descriptors are -1 and
  // it is skipped.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (p.stop.stop_requested()) {
      outcome.stopped = true;
      break;
    }
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Each wait is cut to the slice so that a stop is noticed. With 250 ms left and a slice of
    // 100, quiet streams give waits of about 100, 100 and 50 ms.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), slice)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = os_text(errno);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, not just POLLIN: a closed writer may report only a hang-up, and
      // the read returning 0 is what closes the stream.
      if (fds[i].revents == 0) continue;
      int& which = fds[i].fd == out_fd ? out_fd : err_fd;
      std::string& into = fds[i].fd == out_fd ? outcome.out : outcome.err;
      const ssize_t got = ::read(which, buf.data(), buf.size());
      if (got > 0) {
        // Reading goes on past keep_bytes because a child writing to a full pipe would block and
        // never finish.
        append_capped(into, buf.data(), static_cast<std::size_t>(got), p.keep_bytes);
      } else if (got == 0 || errno != EINTR) {
        close_fd(which);
      }
    }
  }
  close_fd(out_fd);
  close_fd(err_fd);

  // Closed streams do not mean the child has exited, so the rest of the limit is spent waiting for
  // it. This is skipped when the reading loop ended early.
  while (!outcome.timed_out && !outcome.stopped && read_error.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative remainder becomes 0, which still gives the child one last check before the limit
    // counts as passed. With 40 ms left and a slice of 100 the wait is 40, so failing to exit in
    // it sets timed_out.
    const auto wait =
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(slice));
    if (auto e = child.wait_for(wait)) {
      // Assigns only the ChildExit part, leaving the collected output in place.
      static_cast<ChildExit&>(outcome) = *e;
      return outcome;
    }
    if (p.stop.stop_requested()) {
      outcome.stopped = true;
    } else if (left <= wait) {
      outcome.timed_out = true;
    }
  }
  // A program past its limit, stopped, or one we can no longer follow is not left running.
  child.stop();
  if (!read_error.empty()) return std::unexpected(read_error);
  // The exit that stop() returned is not copied, so a timed-out or stopped outcome has neither
  // exit_code nor signal.
  return outcome;
}

}  // namespace kestrelon
