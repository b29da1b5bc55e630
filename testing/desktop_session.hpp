// A private desktop for tests of windowed programs: an X server (Xvfb on a display that
// it picks itself), a session bus of its own (starting services on demand, or not) and,
// when asked, a Secret Service (gnome-keyring with an unlocked, empty-password login
// keyring), each in a private folder and stopped by pid.
//
// apply() points this process at them (DISPLAY, DBUS_SESSION_BUS_ADDRESS, the runtime
// and data folders); env() gives the same for a child program.
//
// Not thread-safe; one owner.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

struct DesktopSessionOptions {
  bool keyring = false;
  // Off: the bus starts no service on demand, so that a keyring not started (now, or
  // later with start_keyring) is absent, as on a desktop without one.
  bool services_on_demand = true;
  // The login keyring's password on its first unlock, byte for byte (empty: a lone line
  // feed, since no bytes at all make no login keyring; no prompt can take that one).
  std::string keyring_password{};
  int width = 1280;
  int height = 800;
};

class DesktopSession {
 public:
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start(
      DesktopSessionOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }            // ":7"
  const std::string& bus_address() const { return bus_; }            // "unix:path=..."
  const std::filesystem::path& home() const { return home_; }        // HOME
  const std::filesystem::path& runtime() const { return runtime_; }  // XDG_RUNTIME_DIR
  // The keyring daemon, which owns the Secret Service's name; -1 without one.
  pid_t keyring_pid() const { return keyring_; }

  // The variables that lead a program here.
  std::vector<std::pair<std::string, std::string>> variables() const;
  // The current environment with those variables replaced.
  std::vector<std::string> env() const;
  // Sets the variables in this process.
  void apply() const;
  // Starts the keyring (when the session has none running): as at the start with
  // `keyring`, with the options' password.
  std::expected<void, std::string> start_keyring();
  // The same with another unlock password: a wrong one leaves the login keyring that is on
  // disk locked from the start, its items showing only hashed attributes until unlocked
  // (as on a desktop with automatic login).
  std::expected<void, std::string> start_keyring(const std::string& password);
  // Ends the keyring; what it stored stays on disk for the next start_keyring.
  void stop_keyring();
  // A screenshot of the whole screen as a PNG file (imagemagick's import).
  std::expected<void, std::string> screenshot(const std::filesystem::path& png) const;

 private:
  DesktopSession() = default;

  TempDir dir_{"kestrelon-desktop"};
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::string display_;
  std::string bus_;
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  pid_t keyring_ = -1;
  std::string keyring_password_;
};

// Stops a process (SIGSTOP) for the guard's life, as a suspend does: a keyring stopped so
// keeps its name on the bus and answers nothing. resume() or the guard's end continues it.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  ~StoppedProcess() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_;
};

}  // namespace kestrelon::testing
