// The log-file adapter: follows a game's log as it grows and turns lines that match the
// adapter's rules into moments.
//
// Each cycle resolves the file afresh (so a newer file, a new file or a removed one is
// noticed; a pattern, which walks folders, at most every AdapterTiming::resolve_every
// while its file is open, and within GlobLimits per resolution: a walk that stops there
// goes on at the next, and while its file is not found the status says "{pattern}:
// pattern too broad"), opens it from its end, reads what was appended in blocks of 1
// MiB and applies the rules to every complete non-empty line. A file that replaced the watched one
// under the same path (its identity changed: rotated, or deleted and written anew, also when it was
// missing for a while) holds only new lines and is read from its start; so does one truncated in
// place, which is told by its size falling below the read position, or by the bytes just before
// that position or the file's first bytes changing (copied away and truncated, then written past
// its old size within one cycle). A switch to another path starts at its end. A cycle reads at
// most AdapterTiming::cycle_bytes: a log that grew by more since the last cycle is skipped ahead
// to that much before its end, with a note in the activity. The pending text of an unfinished
// line keeps at most 64 KiB; the rest of an over-long line is dropped.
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
#include "integrations/games/log_paths.hpp"

namespace kestrelon {

struct CompiledRule {
  std::optional<std::uint64_t> cooldown_ms;
  std::string pattern;
  std::string event;
  std::optional<std::string> context;
  LineRegex regex;
  std::optional<MonoTime> last_fired{};
  // A search that hit a limit is reported once per rule; a rule that hits it on
  // kLimitStrikes lines within kLimitWindow is switched off, so that it cannot hold up the
  // lines of the other rules.
  bool limit_reported = false;
  std::uint32_t limit_hits = 0;
  std::optional<MonoTime> limit_window_start{};
  bool switched_off = false;
};

inline constexpr std::uint32_t kLimitStrikes = 3;
inline constexpr std::chrono::seconds kLimitWindow{10};

struct CompiledRules {
  std::vector<CompiledRule> rules;
  // "rule '{pattern}': {error}" of the last rule whose pattern did not compile.
  std::optional<std::string> error;
};

// Compiles the rules in file order; a rule that does not compile is dropped.
CompiledRules compile_rules(const std::vector<Rule>& rules);

// Applies the rules to one line in order: the first that matches and is out of its
// cooldown fires, and ends the line. True when one fired. A rule switched off for
// hitting its search limit is passed over; the status names every such rule.
bool apply_rules(std::vector<CompiledRule>& rules, std::string_view line, MonoTime now,
                 AdapterStatus& status, AdapterSink& sink);

// The adapter's pace: a cycle while a file is watched, a wait while none is found or it
// cannot be opened. Tests shorten both and bring their own clock for the cooldowns.
struct AdapterTiming {
  std::chrono::steady_clock::duration cycle = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration wait = std::chrono::seconds(3);
  const Clock* clock = &system_clock();
  // The most one cycle reads (a game writing a debug log at full tilt).
  std::size_t cycle_bytes = std::size_t{64} << 20;
  // How often a pattern is resolved again while the file it found is open (its walk is
  // paced by LogResolver besides); zero walks it on every cycle, unpaced, as a measure of
  // what that costs.
  std::chrono::steady_clock::duration resolve_every = std::chrono::seconds(5);
  // The most one resolution walks of a pattern before it goes on at the next: short
  // slices, so that a large tree never takes the core for long at a time.
  GlobLimits glob{100'000, std::chrono::milliseconds(100)};
};

inline constexpr std::size_t kMaxReadBytes = 1 << 20;
// How many bytes before the read position, and at the file's start, are compared each
// cycle.
inline constexpr std::size_t kMarkBytes = 64;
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
  std::optional<std::filesystem::path> resolve(MonoTime now);
  bool mark_still_there();
  void remember_mark(std::string_view read);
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
  bool patterned_ = false;
  LogResolver resolver_;
  // When a pattern may be resolved again while its file is open.
  std::optional<MonoTime> next_resolve_;
  // When a pattern's first walk, under way while no file is found, goes on.
  std::optional<MonoTime> walk_on_at_;
  bool too_broad_ = false;
  // The last bytes before position_, and the file's first bytes, as read.
  std::string mark_;
  std::string head_;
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
