#include "hotkeyd/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/hotkey_bindings.hpp"
#include "hotkeyd/command_line.hpp"
#include "hotkeyd/daemon_log.hpp"
#include "hotkeyd/keyboard_hook.hpp"
#include "hotkeyd/poster.hpp"
#include "hotkeyd/status_line.hpp"

namespace kestrelon {

namespace {

int fatal(const std::string& message, const std::optional<std::string>& cause = std::nullopt) {
  std::string text = "Error: " + message + "\n";
  if (cause) text += "\nCaused by:\n    " + *cause + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

// Reads standard input until it ends and then ends the process: the desktop program keeps
// the pipe open for as long as it runs. Nothing of the daemon is shared with it.
void watch_stdin() {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  {
    std::lock_guard lock(stdout_lock());
    std::fflush(stdout);
  }
  std::_Exit(0);
}

}  // namespace

int run_hotkeyd(const std::vector<std::string>& args) {
  // A supervisor that went away must not kill the daemon through a write to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const char* no_color = std::getenv("NO_COLOR");
  set_up_daemon_log(std::getenv("KESTRELON_HOTKEYD_LOG"),
                    (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1);

  auto parsed = parse_hotkeyd_args(args, std::getenv("KESTRELON_API_TOKEN"));
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fprintf(stderr, "%s\n", kHotkeydUsage.c_str());
    return 0;
  }
  if (const auto* error = std::get_if<std::string>(&parsed)) return fatal(*error);
  HotkeydOptions options = std::get<HotkeydOptions>(std::move(parsed));

  if (options.watch_stdin) {
    // It ends the process itself, never joins anything and holds nothing to clean up.
    std::thread(watch_stdin).detach();
  }

  auto bindings = load_bindings(options.bindings);
  if (!bindings) return fatal(bindings.error().context, bindings.error().cause);

  auto hook = open_keyboard_hook();
  if (!hook) {
    if (hook.error().unsupported) {
      write_status_line(UnsupportedLine{hook.error().message});
      return kExitUnsupported;
    }
    return fatal("keyboard hook", hook.error().message);
  }

  KeyTables tables = build_key_tables(*bindings, write_status_line);
  HookState hook_state(std::move(tables.keys));
  drop_unsupported(tables, write_status_line);
  write_status_line(ReadyLine{tables.bindings.size()});

  PosterConfig config{std::move(options.api), std::move(options.token), std::move(tables.bindings)};
  ActionPoster poster(PressHandler(
      std::move(config),
      [](const std::string& url, const HttpHeaders& headers, const std::string& body) {
        return http_post(url, headers, body);
      },
      write_status_line));

  const std::string ended = (*hook)->run([&](const RawKey& key) {
    if (auto id = hook_state.on_key(key)) poster.push(Press{*id, Clock::now()});
  });
  return fatal("event loop: " + ended);
}

}  // namespace kestrelon
