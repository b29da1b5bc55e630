// Where a log adapter looks for its file: environment references in the candidate
// paths, file-name patterns, and the choice of the file to watch now.
//
// Pure functions over the process environment and the file system; safe from any thread
// (the environment is only read).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How much of the file system one pattern may look at: a "**" over a home folder or a
// whole drive would otherwise cost a core for as long as the adapter runs.
struct GlobLimits {
  std::size_t max_entries = 100'000;  // folder entries looked at
  std::chrono::milliseconds max_time{500};
};

inline constexpr std::string_view kPatternTooBroad = "pattern too broad";

// Every path that the pattern matches ("*", "?", "[...]" classes with "!" for negation,
// and "**" as a whole component for any depth of folders), in ascending path order; or
// an error when the pattern does not parse. A walk that reaches a limit stops there with
// what it found so far and sets `too_broad` (when given).
std::expected<std::vector<std::filesystem::path>, std::string> glob_paths(
    std::string_view pattern, const GlobLimits& limits = {}, bool* too_broad = nullptr);

// Whether a candidate path is a pattern (and is walked to be resolved).
bool is_log_pattern(std::string_view path);

struct ResolvedLog {
  std::optional<std::filesystem::path> file;
  // The first candidate pattern whose walk reached a limit.
  std::optional<std::string> too_broad;
};

// The file the adapter should watch now: the first candidate that names a regular file
// (for a pattern, its most recently written match); none when no candidate does.
ResolvedLog resolve_log(const LogAdapter& adapter, const GlobLimits& limits = {});
std::optional<std::filesystem::path> resolve_log_file(const LogAdapter& adapter);

}  // namespace kestrelon
