/*
 * Runs a private PulseAudio server for tests, with null sinks whose monitors can be recorded.
 * start() writes a startup script, launches the server, points PULSE_SERVER of the test process at
 * its socket and wakes each sink. The script, env_ and sinks_ are kept, so that restart() can
 * bring up the same server again at the same address. Control goes through short pactl runs, while
 * long-lived parec children keep the sinks' monitors read or write a recording to a file. The
 * programs started through spawn_program() are the caller's to reap, by wait_program() or
 * stop_child().
 */
#include "testing/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/child_process.hpp"

extern char** environ;

namespace kestrelon::testing {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  // environ itself can be null, for example after clearenv(), so it is tested as well as the end
  // of the list.
  for (char** e = environ; e && *e; ++e)
    env.emplace_back(*e);
  return env;
}

void set_env(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  // With the equals sign in the prefix, setting HOME does not remove a variable whose name merely
  // begins with HOME. The old entry goes first, so the name appears once.
  const std::string prefix = key + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + value);
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void stop_child(pid_t pid) {
  // Pids of 0 and below have a special meaning to kill(): -1 would signal every process it may
  // reach. This test makes -1 a usable mark for "no child".
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_program(pid, std::chrono::milliseconds(2000)) == -1) ::kill(pid, SIGKILL);
}

// The double quotes hold the whole property list and the single quotes the description, so a
// description may contain spaces. The line feed ends the command in the script.
std::string sink_line(const NullSink& s) {
  return "load-module module-null-sink sink_name=" + s.name + " rate=" + std::to_string(s.rate) +
         " channels=" + std::to_string(s.channels) + " sink_properties=\"device.description='" +
         s.description + "'\"\n";
}

}  // namespace

// Starts a program with its standard output going to `out` (or /dev/null) and its
// standard error to `err` (or /dev/null).
std::expected<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                                const fs::path& out, const fs::path& err,
                                                const std::vector<std::string>* env) {
  ChildSpec spec;
  // at() throws on an empty argv, before begin() + 1 would step past its end.
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.out = ChildStream::file;
  spec.out_file = out;
  spec.err = ChildStream::file;
  spec.err_file = err;
  if (env) spec.base_env = *env;
  auto child = ChildProcess::start(spec);
  if (!child) return std::unexpected(child.error());
  // From here on the child is known only by its pid, and the caller has to wait for it.
  return child->detach();
}

// Waits for the child to end, killing it after the limit. Returns its exit status.
int wait_program(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A signal is reported as 128 plus its number, so a child ended by SIGTERM (15) gives 143,
    // apart from ordinary small exit codes.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // There is no such child to wait for, for instance because it was reaped before. The result is
    // the same -1 as for a child killed at the limit.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<void, std::string> run_program(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit) {
  ChildProgram program;
  program.program = argv.at(0);
  program.args.assign(argv.begin() + 1, argv.end());
  program.limit = limit;
  auto outcome = run_child(program);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->success()) {
    // The error names the program, then either the time limit or its exit status, then what it
    // wrote to standard error.
    return std::unexpected(
        argv[0] + " failed (" +
        (outcome->timed_out ? std::string("time limit") : exit_status_text(*outcome)) +
        "): " + outcome->err);
  }
  return {};
}

MonitorRecording::MonitorRecording(pid_t pid, fs::path file, std::uint32_t rate,
                                   std::uint16_t channels)
    : pid_(pid), file_(std::move(file)), rate_(rate), channels_(channels) {}

MonitorRecording::~MonitorRecording() {
  stop_child(pid_);
}

std::vector<float> MonitorRecording::finish() {
  stop_child(pid_);
  // The child is gone, so the destructor must find no pid to stop.
  pid_ = -1;
  const std::string bytes = slurp(file_);
  // The division drops an incomplete sample at the end, which a recorder stopped in the middle of
  // a write can leave: 4099 bytes give 1024 floats, and the copy takes 4096 bytes.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(
    PulseServerOptions options) {
  // Owned from the start, so an early error return runs the destructor, which stops whatever was
  // already launched.
  std::unique_ptr<PulseServer> s(new PulseServer());
  const fs::path run = s->dir_ / "run";
  const fs::path home = s->dir_ / "home";
  fs::create_directories(run);
  fs::create_directories(home);
  ::chmod(run.c_str(), 0700);
  const fs::path socket = s->dir_ / "native";
  s->address_ = "unix:" + socket.string();

  std::string script =
      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() + "\n";
  for (const NullSink& sink : options.sinks)
    script += sink_line(sink);
  // This has to follow the sink lines, because the script runs in order and the default must name
  // a sink that exists.
  if (!options.default_sink.empty()) script += "set-default-sink " + options.default_sink + "\n";
  std::ofstream(s->dir_ / "ci.pa") << script;

  std::vector<std::string> env = current_environment();
  set_env(env, "XDG_RUNTIME_DIR", run.string());
  set_env(env, "HOME", home.string());
  // An inherited PULSE_SERVER, such as the one an earlier server in this test process has set
  // below, must not reach the new server.
  std::erase_if(env, [](const std::string& e) { return e.rfind("PULSE_SERVER=", 0) == 0; });
  s->env_ = std::move(env);
  // Kept for restart(), which has to wake the same sinks again.
  s->sinks_ = options.sinks;
  if (auto launched = s->launch(); !launched) return std::unexpected(launched.error());

  ::setenv("PULSE_SERVER", s->address_.c_str(), 1);
  // The sinks exist once launch() has returned, since the startup script loads them; waking them
  // needs a server that answers.
  for (const NullSink& sink : options.sinks)
    if (auto woke = s->wake_sink(sink.name); !woke) return std::unexpected(woke.error());
  return s;
}

std::expected<void, std::string> PulseServer::launch() {
  // With -n the default script is not loaded, so the server has only the modules named in ci.pa.
  // It stays in the foreground, so the pid we hold is the server's own, and it does not exit when
  // idle.
  auto pid = spawn_program({"pulseaudio", "-n", "-F", (dir_ / "ci.pa").string(), "--daemonize=no",
                            "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                            "--log-target=file:" + (dir_ / "pulse.log").string()},
                           "/dev/null", "/dev/null", &env_);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;

  // Bounded: about 5 s in 50 ms steps.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    int status = 0;
    // A server that has already ended is noticed at once and its log returned, without using up
    // the other tries. The call has reaped it, so pid_ is cleared to keep the destructor from
    // signalling that number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("pulseaudio exited: " + slurp(dir_ / "pulse.log"));
    }
    // A successful "info" shows that the server answers on its socket, which a running process
    // alone would not.
    ready = pactl({"info"}).has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return std::unexpected("pulseaudio not ready: " + slurp(dir_ / "pulse.log"));
  return {};
}

// SIGKILL gives the server no chance to clean up, as in a crash, whereas the destructor asks with
// SIGTERM first. Safe to repeat, since pid_ and keepers_ are cleared.
void PulseServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait_program(pid_, std::chrono::milliseconds(2000));
    pid_ = -1;
  }
  for (pid_t k : keepers_)
    stop_child(k);
  keepers_.clear();
}

std::expected<void, std::string> PulseServer::restart() {
  // The keepers belong to the old server, so they are ended along with it and started anew by
  // wake_sink().
  kill();
  if (auto launched = launch(); !launched) return launched;
  // Only the sinks given to start() are in the script and in sinks_; one loaded later by
  // add_sink() does not come back.
  for (const NullSink& sink : sinks_)
    if (auto woke = wake_sink(sink.name); !woke) return std::unexpected(woke.error());
  return {};
}

PulseServer::~PulseServer() {
  for (pid_t k : keepers_)
    stop_child(k);
  stop_child(pid_);
}

std::expected<std::string, std::string> PulseServer::pactl(
    const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Shared by all servers in the process and raised once per call, so the two files of a run carry
  // the same number and no two runs in sequence share a name.
  static int counter = 0;
  const fs::path out = dir_ / ("pactl-" + std::to_string(++counter) + ".out");
  const fs::path err = dir_ / ("pactl-" + std::to_string(counter) + ".err");
  auto pid = spawn_program(argv, out, err);
  if (!pid) return std::unexpected(pid.error());
  // The output is read only after pactl has ended, so it is complete.
  const int rc = wait_program(*pid, std::chrono::milliseconds(5000));
  std::string text = slurp(out);
  std::string error = slurp(err);
  // The error code form keeps a failed removal from throwing; the result of the run matters more.
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  if (rc != 0) return std::unexpected("pactl failed (" + std::to_string(rc) + "): " + error);
  return text;
}

// Leaves a recorder on the sink's monitor for as long as the server runs, then suspends the sink
// and resumes it, so that it ends up resumed with a reader attached. The keeper is stored before
// the pactl calls, so it is stopped even if one of them fails.
std::expected<void, std::string> PulseServer::wake_sink(const std::string& name) {
  auto keeper = spawn_program(
      {"parec", "--server=" + address_, "--latency-msec=20", "-d", name + ".monitor"});
  if (!keeper) return std::unexpected(keeper.error());
  keepers_.push_back(*keeper);
  if (auto r = pactl({"suspend-sink", name, "1"}); !r) return std::unexpected(r.error());
  if (auto r = pactl({"suspend-sink", name, "0"}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::unique_ptr<MonitorRecording>, std::string> PulseServer::record_monitor(
    const std::string& sink, std::uint32_t rate, std::uint16_t channels) const {
  static int counter = 0;
  const fs::path file = dir_ / ("monitor-" + std::to_string(++counter) + ".raw");
  auto pid =
      spawn_program({"parec", "--server=" + address_, "--latency-msec=20", "--format=float32le",
                     "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                     "--raw", "-d", sink + ".monitor"},
                    file);
  if (!pid) return std::unexpected(pid.error());
  // Takes charge of the recorder now, so giving up below also stops it.
  auto recording = std::make_unique<MonitorRecording>(*pid, file, rate, channels);
  // Recording has begun once the first samples (silence) arrive; bounded at about 5 s.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    // On an error file_size() returns the largest possible value, which is also above zero, so the
    // error code has to be tested too.
    if (fs::file_size(file, ec) > 0 && !ec) return recording;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string("the monitor recorder did not start"));
}

std::expected<std::uint32_t, std::string> PulseServer::add_sink(const NullSink& sink) {
  // The same module arguments as in sink_line(), but loaded while the server runs, so that pactl
  // prints the new module's index.
  auto r = pactl({"load-module", "module-null-sink", "sink_name=" + sink.name,
                  "rate=" + std::to_string(sink.rate), "channels=" + std::to_string(sink.channels),
                  "sink_properties=\"device.description='" + sink.description + "'\""});
  if (!r) return std::unexpected(r.error());
  if (auto woke = wake_sink(sink.name); !woke) return std::unexpected(woke.error());
  // The index is the one unload_module() takes. stoul() stops at the line feed after the digits,
  // so "23\n" gives 23.
  return static_cast<std::uint32_t>(std::stoul(*r));
}

std::expected<void, std::string> PulseServer::unload_module(std::uint32_t index) {
  if (auto r = pactl({"unload-module", std::to_string(index)}); !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace kestrelon::testing
