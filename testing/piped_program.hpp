// A program started for a test with its standard input and output on pipes and its
// standard error in a file: the test reads its output line by line with a time limit,
// closes its input, and waits for its exit. The destructor kills and reaps it if it is
// still running. For black-box tests of programs that talk over their standard streams.
//
// Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

// The environment `base` with the variable set to value, or removed when value is null.
std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::string& key, const std::string* value);

class PipedProgram {
 public:
  // argv[0] is a path or a name on the search path; env replaces the environment (the
  // provider key variables are removed from it, as from every child's); `keys` (NAME,
  // value) are set afterwards and reach the program, key variables among them.
  static std::expected<std::unique_ptr<PipedProgram>, std::string> start(
      const std::vector<std::string>& argv, const std::vector<std::string>& env,
      const std::vector<std::pair<std::string, std::string>>& keys = {});
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  // The next line of standard output without its line feed; nothing when none came
  // within the limit or the output ended.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether a whole line is already waiting (reads what has arrived, never blocks).
  bool line_waiting();
  // Writes the whole text to standard input; false when the program no longer reads it.
  bool write_stdin(std::string_view text);
  void close_stdin();
  // The exit code (128 + signal for a signal); -1 when it had to be killed at the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Standard error so far.
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  PipedProgram() = default;
  // Reads what is there within the limit; false at the end of the output.
  bool fill(std::chrono::milliseconds limit);

  TempDir dir_{"kestrelon-piped"};
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

}  // namespace kestrelon::testing
