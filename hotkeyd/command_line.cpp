/*
 * Reads the arguments in one pass from left to right. The environment's token is stored first, so
 * that --token overwrites it, and the required path is tested only after the loop, so a help flag
 * or an earlier error wins over its absence.
 */
#include "hotkeyd/command_line.hpp"

#include "core/json.hpp"

namespace kestrelon {

std::variant<HotkeydOptions, HelpRequested, std::string> parse_hotkeyd_args(
    const std::vector<std::string>& args, const char* env_token) {
  HotkeydOptions out;
  // The variable counts when it holds text: an empty or undecodable one is no token.
  if (env_token != nullptr && *env_token != '\0' && json::is_valid_utf8(env_token)) {
    out.token = std::string(env_token);
  }
  // Kept optional to tell a missing option from an empty path, which is accepted here.
  std::optional<std::string> bindings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 == args.size();
    if (a == "-h" || a == "--help") return HelpRequested{};
    if (a == "--watch-stdin") {
      out.watch_stdin = true;
    } else if (a == "--bindings") {
      if (last) return std::string("--bindings needs a path");
      // Stepping the index here keeps the value from being read as an option.
      bindings = args[++i];
    } else if (a == "--api") {
      if (last) return std::string("--api needs a url");
      out.api = args[++i];
    } else if (a == "--token") {
      if (last) return std::string("--token needs a value");
      out.token = args[++i];
    } else {
      return "unknown argument " + a;
    }
  }
  if (!bindings) return std::string("--bindings is required");
  out.bindings = std::move(*bindings);
  return out;
}

}  // namespace kestrelon
