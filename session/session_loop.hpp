// How the session's operations reach its main loop, and who owns the session's tasks:
// an operation changes what it must and then either wakes the loop or leaves it a
// one-shot request; the loop says while it speaks a line; a stop ends the tasks in a
// fixed order (session_stop).
//
// Thread safety: no lock of its own. The flags and `busy` are atomics; the wake and the
// task sets are thread-safe (core/wake.hpp, core/task_set.hpp).
#pragma once

#include <atomic>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>

#include "core/task_set.hpp"
#include "core/wake.hpp"

namespace kestrelon {

// One-shot requests to the main loop: set by a plain store from any thread, read and
// cleared only by the main loop in one exchange.
struct SessionFlags {
  std::atomic<bool> reload_stingers{true};
  std::atomic<bool> mic{true};
  std::atomic<bool> obs{true};
  std::atomic<bool> adapters{true};
  std::atomic<bool> viewer{false};
  std::atomic<bool> clip_bed{true};
};

struct SessionLoop {
  explicit SessionLoop(const boost::asio::any_io_executor& executor)
      : wake(executor), main(executor), tasks(executor) {}

  WakeNotify wake;
  SessionFlags flags;
  // True while the loop is in a line.
  std::atomic<bool> busy{false};
  // Set by the first session_start.
  std::atomic<bool> started{false};
  // The main loop, alone, so that a stop ends it before anything else.
  TaskSet main;
  // Every other task of the session: transcription, viewer acknowledgements, clip
  // exports and stinger renders.
  TaskSet tasks;
  // Requested when the session stops: blocking work that runs long (a clip's ffmpeg)
  // ends at once instead of holding the program's end.
  std::stop_source stopping;
};

}  // namespace kestrelon
