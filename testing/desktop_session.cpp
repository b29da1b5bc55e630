/*
 * Builds a desktop out of child processes that share one temporary folder. The start function
 * launches Xvfb, then the bus, then the keyring if asked, and waits for each to answer before
 * going on, because the keyring needs the bus address. Every pid goes into the session as soon as
 * it is known, so an early error return destroys the session and stops what already runs. The
 * addresses gathered on the way come out through variables(), which env() and apply() both build
 * on.
 */
#include "testing/desktop_session.hpp"

#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/pulse_server.hpp"

extern char** environ;

namespace kestrelon::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks with SIGTERM first and turns to SIGKILL when wait_program gives -1 for the two seconds. The
// guard matters because kill() with 0 or -1 signals a whole group of processes; resetting pid to
// -1 makes a second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_program(pid, 2000ms) == -1) ::kill(pid, SIGKILL);
  pid = -1;
}

// Waits for a file to hold a line; its first line.
std::expected<std::string, std::string> first_line(const fs::path& file, pid_t pid,
                                                   std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = read_file(file);
    const std::size_t nl = text.find('\n');
    // Only a line with its line feed counts, so a half-written "1" of "12" is not taken for the
    // display number.
    if (nl != std::string::npos) return text.substr(0, nl);
    int status = 0;
    // Ends the wait at once if the program has exited, instead of using up the limit.
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::unexpected("the program ended");
    std::this_thread::sleep_for(5ms);
  }
  return std::unexpected("no answer in time");
}

// Starts a program with the given text on its standard input and its output to a file.
std::expected<pid_t, std::string> spawn_with_input(const std::vector<std::string>& argv,
                                                   const std::string& input, const fs::path& out,
                                                   const std::vector<std::string>& env) {
  ChildSpec spec;
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.in = ChildStream::pipe;
  spec.out = ChildStream::file;
  spec.out_file = out;
  spec.base_env = env;
  auto child = ChildProcess::start(spec);
  if (!child) return std::unexpected(child.error());
  [[maybe_unused]] const ssize_t n = ::write(child->in_fd(), input.data(), input.size());
  // Closing the pipe gives the program end of file, which marks where the input stops.
  child->close_in();
  // The caller takes over the pid and has to stop the process.
  return child->detach();
}

}  // namespace

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(
    DesktopSessionOptions options) {
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  s->home_ = s->dir_ / "home";
  s->runtime_ = s->dir_ / "run";
  fs::create_directories(s->home_);
  // XDG_RUNTIME_DIR must be open to its owner alone, hence mode 0700.
  fs::create_directories(s->runtime_);
  ::chmod(s->runtime_.c_str(), 0700);

  // Xvfb writes the display it took to the descriptor named by -displayfd: here its
  // standard output, which goes to a file.
  const fs::path xout = s->dir_ / "xvfb.out";
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  auto x = spawn_program({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                         xout, s->dir_ / "xvfb.err");
  if (!x) return std::unexpected(x.error());
  s->xvfb_ = *x;
  auto number = first_line(xout, s->xvfb_, 10s);
  if (!number) return std::unexpected("Xvfb: " + number.error());
  // A first line of "7" becomes the display ":7".
  s->display_ = ":" + *number;

  const fs::path socket = s->dir_ / "bus";
  s->bus_ = "unix:path=" + socket.string();
  std::vector<std::string> bus_argv{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--address=" + s->bus_};
  if (!options.services_on_demand) {
    // The session bus's own rules without its service folders.
    const fs::path config = s->dir_ / "bus.conf";
    write_file(config,
               R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + s->bus_ +
                   R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // Replaces --session, which would load the standard session configuration along with its
    // service folders; --address stays in place.
    bus_argv[1] = "--config-file=" + config.string();
  }
  auto bus = spawn_program(bus_argv, "/dev/null", s->dir_ / "dbus.err");
  if (!bus) return std::unexpected(bus.error());
  s->dbus_ = *bus;
  // The socket file appearing is the sign that the bus is up.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(socket)) {
    if (std::chrono::steady_clock::now() > end) return std::unexpected("dbus-daemon did not start");
    std::this_thread::sleep_for(5ms);
  }

  // Kept even when no keyring is started now, for a later start_keyring() without arguments.
  s->keyring_password_ = options.keyring_password;
  if (options.keyring) {
    if (auto started = s->start_keyring(); !started) return std::unexpected(started.error());
  }
  return s;
}

std::expected<void, std::string> DesktopSession::start_keyring() {
  return start_keyring(keyring_password_);
}

std::expected<void, std::string> DesktopSession::start_keyring(const std::string& password) {
  // A running keyring is left alone, so another password takes effect only after stop_keyring().
  if (keyring_ > 0) return {};
  // The unlock password is standard input, byte for byte: without one a lone line feed
  // stands in (no bytes at all would make no login keyring).
  auto k = spawn_with_input(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      password.empty() ? std::string("\n") : password, dir_ / "keyring.out", env());
  if (!k) return std::unexpected(k.error());
  keyring_ = *k;
  // Returning before the daemon owns its bus name would let a test's first call find no Secret
  // Service. The 5 s timeout of gdbus lies inside the 10 s limit, so gdbus normally gives up
  // first.
  auto waited = run_program({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_, "gdbus", "wait",
                             "--session", "--timeout", "5", "org.freedesktop.secrets"},
                            10s);
  if (!waited) return std::unexpected("gnome-keyring: " + waited.error());
  return {};
}

void DesktopSession::stop_keyring() {
  stop(keyring_);
}

// Runs in reverse order of starting, so the keyring still has its bus while it shuts down. The
// folder member is destroyed after this body, when the processes have been told to stop.
DesktopSession::~DesktopSession() {
  stop(keyring_);
  stop(dbus_);
  stop(xvfb_);
}

std::vector<std::pair<std::string, std::string>> DesktopSession::variables() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"NO_AT_BRIDGE", "1"},
  };
}

std::vector<std::string> DesktopSession::env() const {
  const auto vars = variables();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : vars)
      if (entry.starts_with(k + "=")) replaced = true;
    // WAYLAND_DISPLAY is dropped because a toolkit that sees it may open its window on the real
    // desktop instead of Xvfb.
    if (!replaced && !entry.starts_with("WAYLAND_DISPLAY=")) out.emplace_back(entry);
  }
  for (const auto& [k, v] : vars)
    out.push_back(k + "=" + v);
  return out;
}

// Changes the whole process and restores nothing when the session ends. Call it before other
// threads start, since setenv is not safe beside concurrent getenv calls.
void DesktopSession::apply() const {
  ::unsetenv("WAYLAND_DISPLAY");
  for (const auto& [k, v] : variables())
    ::setenv(k.c_str(), v.c_str(), 1);
}

std::expected<void, std::string> DesktopSession::screenshot(const fs::path& png) const {
  return run_program({"env", "DISPLAY=" + display_, "import", "-window", "root", png.string()},
                     20s);
}

}  // namespace kestrelon::testing
