/*
 * Filters log messages by target and level and writes those that pass. Set-up turns the filter
 * text into a list of directives in one global, and each log call searches that list for its
 * target. A line is built whole in memory before the output lock is taken, so that lines of
 * different threads cannot mix and the lock is held only for the write.
 */
#include "hotkeyd/daemon_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "hotkeyd/status_line.hpp"

namespace kestrelon {

namespace {

struct Directive {
  std::string target;  // empty: every target
  int level = 0;       // 0: off
};

struct LogSetup {
  std::vector<Directive> directives{{"", static_cast<int>(LogLevel::Error)}};
  bool color = false;
};

// Written once at start-up before any other thread runs, read-only afterwards.
LogSetup g_setup;

// An unknown name gives no value, which differs from "off", a valid level of 0.
std::optional<int> level_named(std::string_view s) {
  static constexpr std::pair<const char*, int> kNames[] = {{"off", 0},  {"error", 1}, {"warn", 2},
                                                           {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (const auto& [name, level] : kNames) {
    if (utf8::ascii_iequals(s, name)) return level;
  }
  return std::nullopt;
}

// A filter is ASCII targets and level names; spaces and tabs are the only padding it has.
std::string_view trim(std::string_view s) {
  return utf8::trim_ascii(s, " \t");
}

// Both tables are indexed by the LogLevel value, so their order must follow the enum; slot 0 is a
// filler because the enum starts at 1.
constexpr const char* kLevelNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr const char* kLevelColors[] = {"",         "\x1b[31m", "\x1b[33m",
                                        "\x1b[32m", "\x1b[34m", "\x1b[35m"};

}  // namespace

void set_up_daemon_log(const char* filter, bool color) {
  g_setup = LogSetup{};
  g_setup.color = color;
  if (filter == nullptr) return;
  std::vector<Directive> directives;
  std::string_view rest(filter);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    // Without a comma the item took all the remaining text, and an empty rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(item)) directives.push_back({"", *level});
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    if (auto level = level_named(trim(item.substr(eq + 1))); level && !target.empty()) {
      directives.push_back({std::string(target), *level});
    }
  }
  // Directives replace the default rather than add to it: with "http=debug" alone, even errors of
  // a target that does not begin with "http" are dropped. To keep them, the filter needs a bare
  // level too, as in "error,http=debug".
  if (!directives.empty()) g_setup.directives = std::move(directives);
}

bool daemon_log_enabled(LogLevel level, std::string_view target) {
  // The longest matching target decides; a bare level is the shortest.
  const Directive* best = nullptr;
  for (const Directive& d : g_setup.directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // On equal length the later directive wins, so "warn,debug" gives debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Level 0 lets nothing through, since the lowest message level is 1.
  return best != nullptr && static_cast<int>(level) <= best->level;
}

void daemon_log(LogLevel level, std::string_view target, std::string_view message) {
  if (!daemon_log_enabled(level, target)) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm utc{};
  // The reentrant form fills the caller's struct; gmtime's shared buffer could be overwritten by
  // another logging thread.
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros));
  const int i = static_cast<int>(level);
  std::string line = stamp;
  line += ' ';
  if (g_setup.color) line += kLevelColors[i];
  line += kLevelNames[i];
  if (g_setup.color) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  // A log line stays one line.
  for (char c : message)
    line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe is normally block-buffered, so without the flush a reader would get lines
  // late.
  std::fflush(stdout);
}

}  // namespace kestrelon
