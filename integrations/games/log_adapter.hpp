// The log-file adapter: follows a game's log as it grows and turns lines that match the
// adapter's rules into moments.
//
// Each cycle resolves the file afresh (so a newer file, a new file or a removed one is
// noticed), opens it from its end, reads at most 1 MiB of what was appended and applies
// the rules to every complete non-empty line. A file that replaced the watched one under
// the same path (its identity changed: rotated, or deleted and written anew, also when it
// was missing for a while) holds only new lines and is read from its start; a switch to
// another path starts at its end. The pending text of an unfinished line keeps at most
// 64 KiB; the rest of an over-long line is dropped.
//
// LogWatcher is owned by one thread (the adapter's); it shares only the AdapterStatus
// and the sink, both thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "integrations/games/adapter_defs.hpp"
#include "integrations/games/adapter_sink.hpp"
#include "integrations/games/adapter_status.hpp"
#include "integrations/games/line_regex.hpp"

namespace kestrelon {

struct CompiledRule {
  std::optional<std::uint64_t> cooldown_ms;
  std::string pattern;
  std::string event;
  std::optional<std::string> context;
  LineRegex regex;
  std::optional<MonoTime> last_fired;
  // A search that hit a limit is reported once per rule.
  bool limit_reported = false;
};

struct CompiledRules {
  std::vector<CompiledRule> rules;
  // "rule '{pattern}': {error}" of the last rule whose pattern did not compile.
  std::optional<std::string> error;
};

// Compiles the rules in file order; a rule that does not compile is dropped.
CompiledRules compile_rules(const std::vector<Rule>& rules);

// Applies the rules to one line in order: the first that matches and is out of its
// cooldown fires, and ends the line. True when one fired.
bool apply_rules(std::vector<CompiledRule>& rules, std::string_view line, MonoTime now,
                 AdapterStatus& status, AdapterSink& sink);

// The adapter's pace: a cycle while a file is watched, a wait while none is found or it
// cannot be opened. Tests shorten both and bring their own clock for the cooldowns.
struct AdapterTiming {
  std::chrono::steady_clock::duration cycle = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration wait = std::chrono::seconds(3);
  const Clock* clock = &system_clock();
};

inline constexpr std::size_t kMaxReadBytes = 1 << 20;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class LogWatcher {
 public:
  LogWatcher(LogAdapter definition, std::vector<CompiledRule> rules,
             std::shared_ptr<AdapterStatus> status, std::shared_ptr<AdapterSink> sink,
             AdapterTiming timing = {});
  ~LogWatcher();
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // One cycle; returns how long to wait before the next.
  std::chrono::steady_clock::duration cycle();

 private:
  void close_file();
  void take_bytes(std::string_view bytes, MonoTime now);
  void take_line(std::string_view line, MonoTime now);

  LogAdapter definition_;
  std::vector<CompiledRule> rules_;
  std::shared_ptr<AdapterStatus> status_;
  std::shared_ptr<AdapterSink> sink_;
  AdapterTiming timing_;

  int fd_ = -1;
  std::filesystem::path path_;
  // The path of the last file opened, kept while it is missing.
  std::optional<std::filesystem::path> watched_;
  std::uint64_t position_ = 0;
  std::string pending_;
  bool overlong_ = false;
  std::string buffer_;
};

// The body of the thread "kestrelon-adapter-{id}": cycles until the status's stop flag
// is set.
void log_adapter_thread(LogAdapter definition, std::vector<CompiledRule> rules,
                        std::shared_ptr<AdapterStatus> status, std::shared_ptr<AdapterSink> sink,
                        AdapterTiming timing);

}  // namespace kestrelon
