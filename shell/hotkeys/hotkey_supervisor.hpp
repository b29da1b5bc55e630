// Supervision of the hotkey daemon `kestrelon-hotkeyd`: starting and stopping the daemon,
// its status from the JSON lines it prints, and restarts with a back-off after it ends.
// The bindings file it is started on has its own home, shell/hotkeys/hotkeys_file.hpp.
//
// Each start_hotkeyd begins one supervisor task on the runtime. It launches the daemon
// with `--bindings <path> --watch-stdin` (and `--api <url>` when the options name the
// local API's address) and the API token in its environment
// (KESTRELON_API_TOKEN: a command line is readable by every local user), reads its
// lines into the status, sends them to the page ("hotkey_event", then "hotkeys"), and
// after an end other than exit code 3 launches it again after 1 s, 2 s, 4 s, ... at most
// 30 s, a `ready` line starting the sequence over. A daemon that fails before `ready`
// (exit code other than 0 and 3, or a signal) leaves its reason in last_error: its last
// "Error: ..." block on standard error, which is otherwise only logged at debug level.
//
// Every stop bumps the generation. A supervisor whose generation is no longer current
// touches neither the child slot nor the status: it only sees its own daemon end and
// goes. Only the daemon that a supervisor launched is ever killed; a copy left by an
// earlier run of the program is killed at start only when the pid recorded in the data
// folder still names our daemon program, run by our user.
//
// Thread safety: every function may be called from any thread. The child slot, the
// status and the generation are each behind their own mutex, held for one read, write
// or copy, never two at once; one outer control mutex makes each supervisor's "am I
// still current, then change the slot or the status" one step against stop_hotkeyd.
// Lock order: control, then any one record. Events are sent with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_written.hpp"
#include "core/status.hpp"
#include "shell/hotkeys/daemon_process.hpp"

namespace kestrelon {

class BlockingPool;

inline constexpr int kHotkeyDaemonFinalExit = 3;
inline constexpr std::chrono::seconds kHotkeyFirstBackoff{1};
inline constexpr std::chrono::seconds kHotkeyMaxBackoff{30};
// How often a held reader looks again.
inline constexpr std::chrono::milliseconds kHotkeyHoldPoll{10};

// The daemon beside this program's own executable.
std::filesystem::path hotkey_daemon_beside_self();

struct HotkeyOptions {
  boost::asio::any_io_executor executor;
  // The daemon program; empty: hotkey_daemon_beside_self().
  std::filesystem::path program;
  // The local API that the daemon posts to, passed as `--api`; empty: the daemon's own
  // default.
  std::string api;
  // Where the running daemon's pid is recorded; empty: none.
  std::filesystem::path pid_file;
  // The back-off's sleeps.
  const Clock* clock = &system_clock();
  // The events to the page; either may be empty.
  std::function<void(const HotkeyStatus&)> on_status;  // "hotkeys"
  // A line's value with its text as the daemon wrote it.
  std::function<void(const json::Written&)> on_line;  // "hotkey_event"
  // Empty: launch_daemon.
  DaemonLauncher launcher;
  // Where launches and pid-file writes run; absent: on the supervisor's own thread.
  std::shared_ptr<BlockingPool> blocking;
  // True while the page's events are backlogged: the daemon's output is not read until
  // it is false again, so a daemon that floods waits on its pipe instead of the program
  // holding what it printed. Empty: always read.
  std::function<bool()> hold_reading;
};

class HotkeyState;

// Builds the state; starts nothing.
std::shared_ptr<HotkeyState> hotkey_state_new(HotkeyOptions options, std::string api_token);

// Stops the daemon, then starts a new supervisor for the bindings file. Returns at once.
void start_hotkeyd(const std::shared_ptr<HotkeyState>& state, std::filesystem::path bindings);
// Bumps the generation, kills the daemon in the slot, sets running to false. No event.
void stop_hotkeyd(HotkeyState& state);
// A copy of the status.
HotkeyStatus hotkey_status(const HotkeyState& state);
std::uint64_t hotkey_generation(const HotkeyState& state);
// Supervisor tasks that have not ended yet.
std::size_t hotkey_supervisors(const HotkeyState& state);
// After stop_hotkeyd: blocks until every supervisor task has ended (once its daemon has
// and its pid record is gone) or rests before a relaunch that it will not make, or the
// limit has passed; false then. Not from the thread of a runtime with one thread.
bool wait_hotkeyd_ended(HotkeyState& state, std::chrono::milliseconds limit);
// The pid of the daemon in the child slot, or -1.
int hotkey_daemon_pid(const HotkeyState& state);

// What a line of the daemon's standard output does to the status: nothing for a line
// that is not JSON (then absent), else the parsed value with the line's text (trimmed,
// invalid UTF-8 replaced). `ready` tells whether it was a ready line (which resets the
// back-off).
struct StatusLineEffect {
  json::Written value;
  bool ready = false;
};
std::optional<StatusLineEffect> apply_status_line(std::string_view line, HotkeyStatus& status);

}  // namespace kestrelon
