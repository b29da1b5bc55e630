// The daemon's command line:
//
//   kestrelon-hotkeyd --bindings <path.json> [--api http://127.0.0.1:3847] [--watch-stdin]
//                     [--token <api token>]
//
// Options match exactly (no "--opt=value", no other letter case); an option that takes a
// value takes the next argument whatever it is; a repeated option keeps its later value;
// the first error ends parsing, and -h or --help met before any error asks for the usage
// line. Pure functions.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/product.hpp"

namespace kestrelon {

inline const std::string kHotkeydUsage = std::string(kHotkeyProgram) +
                                         " --bindings <path.json> [--api " + local_api_url() +
                                         "] [--watch-stdin] [--token <api token>]";

struct HotkeydOptions {
  std::string bindings;
  std::string api = local_api_url();
  // From KESTRELON_API_TOKEN unless --token is given.
  std::optional<std::string> token;
  bool watch_stdin = false;
};

struct HelpRequested {};

// The options, a request for the usage line, or the error text ("--bindings is required").
// env_token is the value of KESTRELON_API_TOKEN, or nothing when it is unset.
std::variant<HotkeydOptions, HelpRequested, std::string> parse_hotkeyd_args(
    const std::vector<std::string>& args, const char* env_token);

}  // namespace kestrelon
