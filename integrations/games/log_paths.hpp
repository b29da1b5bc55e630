// Where a log adapter looks for its file: environment references in the candidate
// paths, file-name patterns, and the choice of the file to watch now.
//
// Pure functions over the process environment and the file system; safe from any thread
// (the environment is only read).
#pragma once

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

// Every path that the pattern matches ("*", "?", "[...]" classes with "!" for negation,
// and "**" as a whole component for any depth of folders), in ascending path order; or
// an error when the pattern does not parse.
std::expected<std::vector<std::filesystem::path>, std::string> glob_paths(std::string_view pattern);

// The file the adapter should watch now: the first candidate that names a regular file
// (for a pattern, its most recently written match); none when no candidate does.
std::optional<std::filesystem::path> resolve_log_file(const LogAdapter& adapter);

}  // namespace kestrelon
