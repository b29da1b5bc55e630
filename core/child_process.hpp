// Runs an outside program (ffmpeg) with an argument list, never through a shell: no
// standard input, its standard output and error either captured or discarded, an
// optional working folder, and a time limit after which the program is killed and
// reaped, so that nothing it does after the limit can be mistaken for the work of a
// later run.
//
// Blocks the calling thread until the program has ended: call it on the blocking pool.
// Thread-safe; each call owns its child.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon {

struct ChildProgram {
  // A name without a slash is looked up on the search path.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  bool capture_output = true;
  std::chrono::milliseconds limit{90'000};
  // Captured output beyond this many bytes per stream is read and dropped.
  std::size_t keep_bytes = 64 * 1024;
};

struct ChildOutcome {
  bool timed_out = false;  // killed at the limit
  // The exit code when the program exited; otherwise the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;

  bool success() const { return !timed_out && exit_code == 0; }
};

// Fails with the operating system's text when the program cannot be started or its
// output cannot be collected.
std::expected<ChildOutcome, std::string> run_child(const ChildProgram& program);

// "exit code: N" (a code negative as a signed 32-bit number in hexadecimal, "0x..."), or
// "signal: N" for a program that a signal ended.
std::string exit_status_text(const ChildOutcome& outcome);

}  // namespace kestrelon
