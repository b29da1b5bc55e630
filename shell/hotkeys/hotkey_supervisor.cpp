#include "shell/hotkeys/hotkey_supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "core/json_record.hpp"
#include "core/module_log.hpp"
#include "core/product.hpp"
#include "core/utf8.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace fs = std::filesystem;
namespace asio = boost::asio;

fs::path hotkey_daemon_beside_self() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : self.parent_path()) / kHotkeyProgram;
}

std::optional<StatusLineEffect> apply_status_line(std::string_view line, HotkeyStatus& status) {
  const std::string text = utf8::repair(line);
  const std::string_view trimmed = utf8::trim(text);
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  StatusLineEffect effect{json::Written::with_text(std::move(*parsed), std::string(trimmed)),
                          false};
  const json::Value* type = effect.value.find("type");
  if (type == nullptr || !type->is_string()) return effect;
  const std::string& kind = type->as_string();
  if (kind == "ready") {
    const json::Value* count = effect.value.find("count");
    status.count = count != nullptr && count->kind() == json::Kind::UInt ? count->as_uint() : 0;
    effect.ready = true;
  } else if (kind == "unsupported") {
    const json::Value* reason = effect.value.find("reason");
    status.unsupported = reason != nullptr && reason->is_string()
                             ? std::optional<std::string>(reason->as_string())
                             : std::nullopt;
  } else if (kind == "error") {
    const json::Value* message = effect.value.find("message");
    status.last_error = message != nullptr && message->is_string()
                            ? std::optional<std::string>(message->as_string())
                            : std::nullopt;
  }
  return effect;
}

// ---------------------------------------------------------------------------------------
// State

struct HotkeyShared {
  HotkeyShared(HotkeyOptions o, std::string token)
      : options(std::move(o)), api_token(std::move(token)) {}

  const HotkeyOptions options;
  const std::string api_token;

  std::mutex control;
  mutable std::mutex child_mutex;
  std::shared_ptr<DaemonChild> child;
  mutable std::mutex status_mutex;
  HotkeyStatus status;
  mutable std::mutex generation_mutex;
  std::uint64_t generation = 0;
  std::atomic<std::size_t> supervisors{0};
  // Of those, the ones resting before a relaunch: such a one has nothing under way and,
  // stopped, ends at its next step without any.
  std::atomic<std::size_t> resting{0};
  // Told when a supervisor ends or starts to rest.
  std::mutex ended_mutex;
  std::condition_variable ended;

  void tell_ended() {
    std::lock_guard lock(ended_mutex);
    ended.notify_all();
  }

  std::uint64_t current_generation() const {
    std::lock_guard lock(generation_mutex);
    return generation;
  }
  HotkeyStatus status_copy() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
  template <class F>
  void change_status(F&& f) {
    std::lock_guard lock(status_mutex);
    std::forward<F>(f)(status);
  }
  std::shared_ptr<DaemonChild> take_child() {
    std::lock_guard lock(child_mutex);
    return std::exchange(child, nullptr);
  }
  void send_status() const {
    if (options.on_status) options.on_status(status_copy());
  }
};

class HotkeyState {
 public:
  explicit HotkeyState(std::shared_ptr<HotkeyShared> s) : shared(std::move(s)) {}
  std::shared_ptr<HotkeyShared> shared;
};

namespace {

spdlog::logger& daemon_log() {
  static spdlog::logger& logger = module_logger("hotkeyd");
  return logger;
}

// Runs f on the blocking pool when there is one, else here.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_runtime(const std::shared_ptr<BlockingPool>& pool,
                                                      F f) {
  if (pool) co_return co_await pool->run(std::move(f));
  co_return f();
}

// A pid and a newline; anything longer is not a file of ours.
constexpr std::size_t kMaxPidFile = 64;

std::optional<int> read_recorded_pid(const fs::path& file) {
  auto read = read_regular_file(file, kMaxPidFile);
  if (!read) return std::nullopt;
  std::string& text = *read;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

// Kills the daemon that an earlier run recorded, but only while that pid is still our
// daemon program run by our user: a recycled pid belongs to somebody else.
void kill_recorded_daemon(const fs::path& pid_file, const fs::path& program) {
  if (pid_file.empty()) return;
  const auto pid = read_recorded_pid(pid_file);
  if (!pid) return;
  const fs::path proc = fs::path("/proc") / std::to_string(*pid);
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return;
  const fs::path wanted = fs::canonical(program, ec);
  if (ec || exe != wanted) return;
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::getuid()) return;
  if (::kill(*pid, SIGKILL) == 0) {
    shell_log().info("stale hotkey daemon killed pid={}", *pid);
  }
}

void record_pid(const fs::path& pid_file, int pid) {
  if (pid_file.empty()) return;
  if (auto written = write_file_durable(pid_file, std::to_string(pid) + "\n", kFileModePrivate);
      !written) {
    shell_log().warn("hotkey daemon pid not recorded error={}", written.error());
  }
}

void forget_pid(const fs::path& pid_file, int pid) {
  if (pid_file.empty()) return;
  if (read_recorded_pid(pid_file) != pid) return;
  std::error_code ec;
  fs::remove(pid_file, ec);
}

// The reason a daemon gives for ending at start: its last "Error: {context}" block on
// standard error, with the causes listed under "Caused by:", as one line of text.
class DaemonErrorText {
 public:
  void add(std::string_view line) {
    const std::string_view text = utf8::trim_end(line);
    if (text.starts_with(kErrorPrefix)) {
      message_ = std::string(utf8::cut_to_bytes(text.substr(kErrorPrefix.size()), kMaxPiece));
      causes_.clear();
      in_block_ = true;
      in_causes_ = false;
      return;
    }
    if (!in_block_ || text.empty()) return;
    if (text == "Caused by:") {
      in_causes_ = true;
    } else if (in_causes_ && (text.front() == ' ' || text.front() == '\t')) {
      if (causes_.size() < kMaxCauses)
        causes_.emplace_back(utf8::cut_to_bytes(utf8::trim(text), kMaxPiece));
    } else {
      in_block_ = false;  // a log line after the block ends it
    }
  }
  std::optional<std::string> text() const {
    if (!message_) return std::nullopt;
    std::string out = *message_;
    for (const std::string& cause : causes_)
      out += ": " + cause;
    return out;
  }

 private:
  static constexpr std::string_view kErrorPrefix = "Error: ";
  static constexpr std::size_t kMaxPiece = 1000;
  static constexpr std::size_t kMaxCauses = 8;
  std::optional<std::string> message_;
  std::vector<std::string> causes_;
  bool in_block_ = false;
  bool in_causes_ = false;
};

// What last_error says about a daemon that ended before it was ready.
std::string early_end_text(const DaemonErrorText& errors, const DaemonEvent& end) {
  if (auto text = errors.text()) return *text;
  if (end.signal) return fmt::format("the hotkey daemon ended at start (signal {})", *end.signal);
  return fmt::format("the hotkey daemon ended at start (exit code {})", end.exit_code.value_or(-1));
}

std::optional<std::string> program_missing(const fs::path& program) {
  if (::access(program.c_str(), X_OK) == 0) return std::nullopt;
  return fmt::format("{}: {}", program.string(), std::generic_category().message(errno));
}

// Waits while the page's events are backlogged, or until this supervisor is stale (its
// daemon is then killed, and its end is read at once).
asio::awaitable<void> hold_while_backlogged(const HotkeyOptions& o, const HotkeyShared& s,
                                            std::uint64_t generation) {
  if (!o.hold_reading) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (o.hold_reading() && s.current_generation() == generation) {
    timer.expires_after(kHotkeyHoldPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Starts a daemon and makes it the current one, its pid recorded; none when the
// supervisor ends instead: it is no longer current, or the program is missing or did not
// start (the status then says why).
asio::awaitable<std::shared_ptr<DaemonChild>> launch_current(HotkeyShared& s,
                                                             std::uint64_t generation,
                                                             const fs::path& program,
                                                             const DaemonLaunch& launch,
                                                             const DaemonLauncher& launcher) {
  const HotkeyOptions& o = s.options;
  if (s.current_generation() != generation) co_return nullptr;
  if (auto missing = program_missing(program)) {
    std::lock_guard control(s.control);
    if (s.current_generation() == generation) {
      s.change_status([&](HotkeyStatus& st) { st.last_error = "sidecar missing: " + *missing; });
    }
    co_return nullptr;
  }
  auto executor = o.executor;
  auto launched = co_await off_runtime(o.blocking, [&] { return launcher(launch, executor); });
  std::shared_ptr<DaemonChild> child;
  {
    std::lock_guard control(s.control);
    if (s.current_generation() != generation) {
      if (launched) (*launched)->kill();
      co_return nullptr;
    }
    if (!launched) {
      s.change_status([&](HotkeyStatus& st) { st.last_error = launched.error(); });
      co_return nullptr;
    }
    child = *launched;
    std::shared_ptr<DaemonChild> previous;
    {
      std::lock_guard lock(s.child_mutex);
      previous = std::exchange(s.child, child);
    }
    if (previous) previous->kill();
    s.change_status([](HotkeyStatus& st) {
      st.running = true;
      st.last_error.reset();
    });
  }
  const int pid = child->pid();
  co_await off_runtime(o.blocking, [&] {
    record_pid(o.pid_file, pid);
    return 0;
  });
  s.send_status();
  co_return child;
}

// How a daemon's run ended, and what it said on the way.
struct DaemonRun {
  DaemonEvent end;
  bool ready_seen = false;
  DaemonErrorText errors;
};

// Reads the daemon's lines until it exits. Status lines change the status (while this
// supervisor is current) and go to the page; lines on standard error go to the log and
// are kept for the reason of an early end. A ready daemon starts the backoff afresh.
asio::awaitable<DaemonRun> read_until_exit(HotkeyShared& s, std::uint64_t generation,
                                           DaemonChild& child, Duration& backoff) {
  const HotkeyOptions& o = s.options;
  DaemonRun run;
  for (;;) {
    co_await hold_while_backlogged(o, s, generation);
    DaemonEvent e = co_await child.next();
    if (e.kind == DaemonEvent::Kind::exited) {
      run.end = std::move(e);
      co_return run;
    }
    if (e.kind == DaemonEvent::Kind::err_line) {
      const std::string line = utf8::repair(e.line);
      daemon_log().debug("{}", utf8::trim_end(line));
      run.errors.add(line);
      continue;
    }
    std::optional<StatusLineEffect> effect;
    {
      std::lock_guard control(s.control);
      if (s.current_generation() == generation) {
        std::lock_guard lock(s.status_mutex);
        effect = apply_status_line(e.line, s.status);
      }
    }
    if (!effect) continue;
    if (effect->ready) {
      backoff = kHotkeyFirstBackoff;
      run.ready_seen = true;
    }
    if (o.on_line) o.on_line(effect->value);
    s.send_status();
  }
}

// Settles a daemon's end: the status and the child slot (left to a newer supervisor when
// this one is no longer current), the pid file and the log. True when the daemon is to be
// started again.
asio::awaitable<bool> settle_end(HotkeyShared& s, std::uint64_t generation,
                                 std::shared_ptr<DaemonChild> child, const DaemonRun& run,
                                 std::optional<std::string>& logged_error) {
  const HotkeyOptions& o = s.options;
  const int pid = child->pid();
  const bool final_exit = run.end.exit_code == kHotkeyDaemonFinalExit;
  // A daemon that fails before it is ready (a broken bindings file) says why only on
  // standard error; the status carries its reason, or the page would show nothing.
  std::optional<std::string> early_error;
  if (!run.ready_seen && !final_exit && run.end.exit_code != 0) {
    early_error = early_end_text(run.errors, run.end);
  }
  bool stale = false;
  {
    std::lock_guard control(s.control);
    stale = s.current_generation() != generation;
    if (!stale) {
      s.change_status([&](HotkeyStatus& st) {
        st.running = false;
        if (early_error) st.last_error = early_error;
      });
      std::lock_guard lock(s.child_mutex);
      if (s.child == child) s.child.reset();
    }
  }
  child.reset();
  co_await off_runtime(o.blocking, [&] {
    forget_pid(o.pid_file, pid);
    return 0;
  });
  if (stale) co_return false;
  if (early_error && early_error != logged_error) {
    shell_log().warn("hotkey daemon ended at start error={}", *early_error);
    logged_error = early_error;
  }
  s.send_status();
  co_return !final_exit;
}

// Waits out the backoff before the next start; meanwhile the supervisor counts as
// resting, so that whoever waits for the daemons to end need not wait for the pause.
asio::awaitable<void> rest_before_relaunch(HotkeyShared& s, Duration backoff) {
  struct Resting {
    HotkeyShared& s;
    explicit Resting(HotkeyShared& shared) : s(shared) {
      s.resting.fetch_add(1);
      s.tell_ended();
    }
    ~Resting() { s.resting.fetch_sub(1); }
  } resting(s);
  co_await s.options.clock->sleep(backoff);
}

asio::awaitable<void> supervise_hotkeyd(std::shared_ptr<HotkeyShared> s, std::uint64_t generation,
                                        fs::path bindings) {
  const HotkeyOptions& o = s->options;
  const fs::path program = o.program.empty() ? hotkey_daemon_beside_self() : o.program;
  co_await off_runtime(o.blocking, [&] {
    kill_recorded_daemon(o.pid_file, program);
    return 0;
  });
  Duration backoff = kHotkeyFirstBackoff;
  // The same failure at every relaunch is logged once.
  std::optional<std::string> logged_error;
  const DaemonLauncher launcher = o.launcher ? o.launcher : DaemonLauncher(&launch_daemon);
  DaemonLaunch launch{program,
                      {"--bindings", bindings.string(), "--watch-stdin"},
                      {{"KESTRELON_API_TOKEN", s->api_token}}};
  if (!o.api.empty()) {
    launch.args.push_back("--api");
    launch.args.push_back(o.api);
  }

  for (;;) {
    std::shared_ptr<DaemonChild> child =
        co_await launch_current(*s, generation, program, launch, launcher);
    if (!child) co_return;
    const DaemonRun run = co_await read_until_exit(*s, generation, *child, backoff);
    if (!co_await settle_end(*s, generation, std::move(child), run, logged_error)) co_return;
    co_await rest_before_relaunch(*s, backoff);
    backoff = std::min<Duration>(backoff * 2, kHotkeyMaxBackoff);
  }
}

}  // namespace

std::shared_ptr<HotkeyState> hotkey_state_new(HotkeyOptions options, std::string api_token) {
  return std::make_shared<HotkeyState>(
      std::make_shared<HotkeyShared>(std::move(options), std::move(api_token)));
}

void stop_hotkeyd(HotkeyState& state) {
  HotkeyShared& s = *state.shared;
  std::shared_ptr<DaemonChild> child;
  {
    std::lock_guard control(s.control);
    {
      std::lock_guard lock(s.generation_mutex);
      ++s.generation;
    }
    child = s.take_child();
    if (child) child->kill();
    s.change_status([](HotkeyStatus& st) { st.running = false; });
  }
}

void start_hotkeyd(const std::shared_ptr<HotkeyState>& state, fs::path bindings) {
  stop_hotkeyd(*state);
  std::shared_ptr<HotkeyShared> s = state->shared;
  const std::uint64_t generation = s->current_generation();
  s->supervisors.fetch_add(1);
  asio::co_spawn(s->options.executor, supervise_hotkeyd(s, generation, std::move(bindings)),
                 [s](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       shell_log().error("hotkey supervisor failed error={}", e.what());
                     }
                   }
                   s->supervisors.fetch_sub(1);
                   s->tell_ended();
                 });
}

bool wait_hotkeyd_ended(HotkeyState& state, std::chrono::milliseconds limit) {
  HotkeyShared& s = *state.shared;
  std::unique_lock lock(s.ended_mutex);
  return s.ended.wait_for(lock, limit, [&] { return s.supervisors.load() == s.resting.load(); });
}

HotkeyStatus hotkey_status(const HotkeyState& state) {
  return state.shared->status_copy();
}

std::uint64_t hotkey_generation(const HotkeyState& state) {
  return state.shared->current_generation();
}

std::size_t hotkey_supervisors(const HotkeyState& state) {
  return state.shared->supervisors.load();
}

int hotkey_daemon_pid(const HotkeyState& state) {
  std::lock_guard lock(state.shared->child_mutex);
  return state.shared->child ? state.shared->child->pid() : -1;
}

}  // namespace kestrelon
