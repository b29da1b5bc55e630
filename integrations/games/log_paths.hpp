// Where a log adapter looks for its file: environment references in the candidate
// paths, file-name patterns, and the choice of the file to watch now.
//
// The functions read the process environment and the file system and are safe from any
// thread; PatternWalk and LogResolver keep the state of walks and belong to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "integrations/games/adapter_defs.hpp"

namespace kestrelon {

// Looks a variable up: its value when set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Replaces ${NAME} references (an unset one disappears), then %NAME% references (an unset
// one stays as written). Values put in by the first pass take part in the second.
std::string expand_env_vars(std::string_view text);
std::string expand_env_vars(std::string_view text, const EnvLookup& lookup);

// How much of the file system one walk of a pattern may look at before it stops for now:
// a "**" over a home folder or a whole drive would otherwise cost a core for as long as
// the adapter runs. A walk that stops carries on from there when it is walked on.
struct GlobLimits {
  std::size_t max_entries = 100'000;  // folder entries looked at
  std::chrono::milliseconds max_time{500};
};

inline constexpr std::string_view kPatternTooBroad = "pattern too broad";

// One component of a parsed pattern.
struct GlobComponent {
  std::string text;
  std::u32string points;
  bool wildcard = false;
  bool recursive = false;
};

// A walk of the file system for the paths that a pattern matches ("*", "?", "[...]"
// classes with "!" for negation, and "**" as a whole component for any depth of folders;
// links to folders are not descended into by "**"). The walk can stop at its limits and
// be walked on later from where it stopped, so that a large tree is covered over several
// calls. Owned by one thread.
class PatternWalk {
 public:
  // The walk of a pattern, at its start; an error when the pattern does not parse.
  static std::expected<PatternWalk, std::string> parse(std::string_view pattern);

  // Walks on within the limits; true once the whole tree has been walked, when found()
  // holds every match.
  bool walk_on(const GlobLimits& limits);
  bool done() const { return done_; }
  // The matches found so far in this walk.
  const std::set<std::filesystem::path>& found() const { return found_; }
  // Starts the walk again from its beginning, with nothing found.
  void restart();

 private:
  struct Frame {
    Frame(std::filesystem::path d, std::size_t i) : dir(std::move(d)), index(i) {}
    std::filesystem::path dir;
    std::size_t index = 0;  // the component that the entries below `dir` are matched with
    bool opened = false;
    std::filesystem::directory_iterator it;
  };

  std::vector<GlobComponent> comps_;
  std::filesystem::path base_;
  std::vector<Frame> stack_;
  std::set<std::filesystem::path> found_;
  bool done_ = false;
};

// Every path that the pattern matches, in ascending path order, from one walk within the
// limits; or an error when the pattern does not parse. A walk that reaches a limit stops
// there with what it found so far and sets `too_broad` (when given).
std::expected<std::vector<std::filesystem::path>, std::string> glob_paths(
    std::string_view pattern, const GlobLimits& limits = {}, bool* too_broad = nullptr);

// Whether a candidate path is a pattern (and is walked to be resolved).
bool is_log_pattern(std::string_view path);

struct ResolvedLog {
  std::optional<std::filesystem::path> file;
  // While no file is found: the first candidate pattern whose walk does not cover its
  // tree at once.
  std::optional<std::string> too_broad;
  // When a pattern's first walk is under way with no file found, the time it should be
  // walked on.
  std::optional<MonoTime> walk_on_at;
};

// The file the adapter should watch now: the first candidate that names a regular file
// (for a pattern, its most recently written match); none when no candidate does. Each
// pattern's walk carries on from one resolution to the next, paced so that walking takes
// a small share of a core: its first walk at most one part in kFirstWalkShareInverse, the
// later ones at most one part in kWalkShareInverse, in smaller slices. Until a walk is
// done, the matches of the one before and those found so far count.
//
// Owned by one thread (the adapter's).
class LogResolver {
 public:
  explicit LogResolver(const Clock& clock = system_clock()) : clock_(&clock) {}
  // `paced` false walks every pattern on at each call (within the limits).
  ResolvedLog resolve(const LogAdapter& adapter, const GlobLimits& limits, bool paced = true);

 private:
  struct Pattern {
    std::string text;
    std::optional<PatternWalk> walk;
    // The matches of the last walk that was done.
    std::set<std::filesystem::path> complete;
    bool walked_once = false;
    // The walk took more than one call.
    bool spread = false;
    bool cut = false;
    std::optional<MonoTime> next_walk;
  };
  const Clock* clock_;
  std::vector<Pattern> patterns_;
};

inline constexpr int kFirstWalkShareInverse = 5;
inline constexpr int kWalkShareInverse = 200;
// After its first walk, a pattern walks on in slices this many times smaller than the
// limits.
inline constexpr int kRestSliceDivisor = 4;

// One resolution with a fresh resolver: the candidates as they stand now, each pattern
// walked once within the limits.
ResolvedLog resolve_log(const LogAdapter& adapter, const GlobLimits& limits = {});
std::optional<std::filesystem::path> resolve_log_file(const LogAdapter& adapter);

}  // namespace kestrelon
