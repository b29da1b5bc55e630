// The daemon's status lines: one compact JSON object per line on standard output, read by
// the desktop shell's supervisor ({"type":"ready","count":7}, {"type":"press",...},
// {"type":"unsupported",...}, {"type":"error",...}).
//
// Every writer of standard output in the daemon (status lines, log lines, the flush before
// an exit) takes the one lock of stdout_lock(), so no two lines interleave.
// write_status_line is thread-safe and never fails: a line that cannot be written is lost.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

namespace kestrelon {

struct ReadyLine {
  std::uint64_t count = 0;
};
struct PressLine {
  std::string keys;    // the binding's combination as written in the file
  std::string action;  // "trigger", "custom", "say_now", "mute" or "unmute"
};
struct UnsupportedLine {
  std::string reason;
};
struct ErrorLine {
  std::string message;
};
using StatusLine = std::variant<ReadyLine, PressLine, UnsupportedLine, ErrorLine>;

// The line's JSON text followed by a line feed.
std::string format_status_line(const StatusLine& line);

// Writes the line to standard output and flushes it at once.
void write_status_line(const StatusLine& line);

// The lock around standard output; re-entrant for its holder.
std::recursive_mutex& stdout_lock();

}  // namespace kestrelon
