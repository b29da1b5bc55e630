// The program without its window: start_program runs everything that the desktop program
// and the harness have in common, in a fixed order (the runtime's threads and the
// blocking pool, the keyring's follower and first read, the data folder's clean-up, the
// settings, the session, the providers, the audio output, the stinger folder, the API
// token, the local API, the session's start, the activity feed, the hotkey daemon, the
// application state), and stop_program ends it in order (the daemon, the session's parts,
// the API, the keyring's follower and the program's tasks, the blocking work, the
// runtime). A program with a window adds its window, tray and updater around the two;
// the harness adds only its options. Both therefore serve the same API with the same
// token, which is what the black-box checks of the API hold them to.
//
// start_program and stop_program are called from a thread that is not one of the
// runtime's (the main thread): the stop waits for tasks that need the runtime. The
// program's accessors may be used from any thread while it lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/server.hpp"
#include "core/activity.hpp"
#include "core/json_written.hpp"
#include "core/settings.hpp"
#include "shell/data_folder.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"

namespace kestrelon {

class BlockingPool;
struct AppState;

// A keyring that answers at all answers its first read within a few tens of milliseconds;
// a stopped or stuck one takes its own limit of seconds.
inline constexpr std::chrono::milliseconds kStartKeyringWait{250};
// Within this a healthy keyring has answered, so that a start waits longer only for a
// keyring that is slow or not answering.
inline constexpr std::chrono::milliseconds kStartKeyringGrace{60};

struct ProgramOptions {
  // Absent folder: the program keeps nothing between runs, and the token goes to the
  // private runtime folder (or, without one, lives for this run only).
  DataFolder folder{std::nullopt};
  // Content roots before the data folder's user root, which always comes last.
  std::vector<std::filesystem::path> builtin_content;
  // The local API's port on 127.0.0.1; 0 takes a free one.
  std::uint16_t api_port = kApiPort;
  // The token file; empty: `api_token` in the data folder, else in the private runtime
  // folder.
  std::filesystem::path token_file;
  // The runtime's threads; 0: as many as the processor has, at least 2 and at most 4.
  unsigned threads = 0;
  KeyStore keys{nullptr};
  // How long after its start the keyring's first read may take before the start goes on
  // without it and leaves the providers to the key lane, which builds them once the
  // keyring answers. A healthy keyring answers well within it: its start keeps the usual
  // order (the providers built with its keys, the rest of the set-up, then "Session
  // started"), with the providers there before the API listens. One that does not costs
  // the start (and the window, which follows it) no more than this.
  std::chrono::milliseconds keyring_wait = kStartKeyringWait;
  // Called on the start's thread, at most once, when the keyring has not answered within
  // kStartKeyringGrace and the start is about to wait for what is left of keyring_wait:
  // a program with a window makes it then, so that its web engine starts meanwhile. May
  // be empty.
  std::function<void()> while_keyring_reads;
  ProviderEndpoints endpoints;
  // Changes the settings as loaded, for this run only, before the session is built; may
  // be empty.
  std::function<void(SessionSettings&)> adjust_settings;
  // Each entry of the session's activity, in order, on a runtime thread; entries missed
  // by a slow receiver are skipped. Empty: the activity goes nowhere but the API.
  std::function<void(const ActivityEntry&)> on_activity;
  // The events to the page (the application state's emit), among them "keys_changed" (no
  // payload) once a read of the keyring changes what is known of the keys; empty: dropped.
  std::function<void(std::string_view event, json::Written payload)> emit;
  // Off: no hotkey daemon is started (a test that wants one starts its own).
  bool run_hotkeyd = true;
  // The daemon program; empty: the one beside this program.
  std::filesystem::path hotkeyd;
  // True while the page is behind with its events: the daemon's output then waits.
  std::function<bool()> hold_hotkey_reading;
};

class RunningProgram;

// Starts the program; fails with "session: <reason>" when the session cannot be built
// from the content, having stopped what it had started.
std::expected<std::unique_ptr<RunningProgram>, std::string> start_program(ProgramOptions options);

// Stops it in order; a second call does nothing. Blocking work still queued is given at
// most 5 s to finish.
void stop_program(RunningProgram& program);

class RunningProgram {
 public:
  struct Impl;
  explicit RunningProgram(std::unique_ptr<Impl> impl);
  // Stops the program when stop_program has not.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  boost::asio::any_io_executor executor() const;
  const std::shared_ptr<BlockingPool>& blocking() const;
  // Its api_port is 0 when the local API could not bind (the failure is logged).
  const std::shared_ptr<AppState>& state() const;

 private:
  friend std::expected<std::unique_ptr<RunningProgram>, std::string> start_program(
      ProgramOptions options);
  friend void stop_program(RunningProgram& program);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelon
