/*
 * Checks three text-level parts of the daemon without starting it: the exact bytes of the status
 * lines, the outcome of parsing the command line, and the log filter. The first two are called
 * with plain values and judged by what they return. The filter is state that set_up_daemon_log
 * replaces and daemon_log_enabled reads, so in the last test the order of calls matters.
 */
#include "hotkeyd/status_line.hpp"

#include <gtest/gtest.h>

#include "hotkeyd/command_line.hpp"
#include "hotkeyd/daemon_log.hpp"

namespace kestrelon {
namespace {

TEST(StatusLines, CompactWithTypeFirstAndEscapedText) {
  EXPECT_EQ(format_status_line(ReadyLine{7}), "{\"type\":\"ready\",\"count\":7}\n");
  EXPECT_EQ(format_status_line(ReadyLine{0}), "{\"type\":\"ready\",\"count\":0}\n");
  EXPECT_EQ(format_status_line(PressLine{"Ctrl+Shift+F1", "trigger"}),
            "{\"type\":\"press\",\"keys\":\"Ctrl+Shift+F1\",\"action\":\"trigger\"}\n");
  EXPECT_EQ(format_status_line(PressLine{"a\"b\\c", "mute"}),
            "{\"type\":\"press\",\"keys\":\"a\\\"b\\\\c\",\"action\":\"mute\"}\n");
  EXPECT_EQ(format_status_line(UnsupportedLine{"no X display"}),
            "{\"type\":\"unsupported\",\"reason\":\"no X display\"}\n");
  EXPECT_EQ(format_status_line(ErrorLine{""}), "{\"type\":\"error\",\"message\":\"\"}\n");
  // Control characters never break the line; other text stays as its UTF-8 bytes.
  EXPECT_EQ(format_status_line(ErrorLine{"a\nb\tc\x01\x1f\b\f\r \xC3\xA9/"}),
            "{\"type\":\"error\",\"message\":\"a\\nb\\tc\\u0001\\u001f\\b\\f\\r \xC3\xA9/\"}\n");
  // The largest 64-bit count must come out digit for digit; a detour through double would round it
  // to ...616.
  EXPECT_EQ(format_status_line(ReadyLine{18446744073709551615ull}),
            "{\"type\":\"ready\",\"count\":18446744073709551615}\n");
}

TEST(HotkeydCommandLine, FollowsTheArgumentsLeftToRight) {
  using Args = std::vector<std::string>;
  // Folds the three possible results into one string, so the table below can hold messages,
  // "(help)" and "(ok)" side by side.
  auto error = [](const Args& a, const char* env = nullptr) {
    auto r = parse_hotkeyd_args(a, env);
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : std::string(std::holds_alternative<HelpRequested>(r) ? "(help)" : "(ok)");
  };
  // Falls back to default options on a failed parse, so a test reports wrong values instead of
  // ending in the exception std::get would throw.
  auto ok = [](const Args& a, const char* env = nullptr) {
    auto r = parse_hotkeyd_args(a, env);
    EXPECT_TRUE(std::holds_alternative<HotkeydOptions>(r));
    return std::holds_alternative<HotkeydOptions>(r) ? std::get<HotkeydOptions>(r)
                                                     : HotkeydOptions{};
  };
  // The first argument that settles the outcome wins: --bogus before -h is an error, -h before
  // --bogus is help. In {"--api", "-h"} the -h is taken as the url, so parsing reaches the end and
  // finds no bindings.
  struct Case {
    Args args;
    std::string outcome;
  } cases[] = {
      {{}, "--bindings is required"},
      {{"--watch-stdin"}, "--bindings is required"},
      {{"--bindings"}, "--bindings needs a path"},
      {{"--bindings", "b.json", "--api"}, "--api needs a url"},
      {{"--bindings", "b.json", "--token"}, "--token needs a value"},
      {{"--bogus", "-h"}, "unknown argument --bogus"},
      {{"-h", "--bogus"}, "(help)"},
      {{"--bindings", "b", "--help"}, "(help)"},
      {{"--api", "-h"}, "--bindings is required"},
      {{"--bindings=b.json"}, "unknown argument --bindings=b.json"},
      {{"--Bindings", "b.json"}, "unknown argument --Bindings"},
      {{"--bindings", "b", "extra"}, "unknown argument extra"},
      {{"--bindings", "b"}, "(ok)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error(c.args), c.outcome) << c.args.size();

  // An option takes the next argument as its value whatever it looks like, so watch_stdin stays
  // false.
  auto taken = ok({"--bindings", "--watch-stdin"});
  EXPECT_EQ(taken.bindings, "--watch-stdin");
  EXPECT_FALSE(taken.watch_stdin);
  EXPECT_EQ(taken.api, "http://127.0.0.1:3847");
  EXPECT_EQ(taken.token, std::nullopt);

  // A repeated option keeps its last value, and the url's trailing slash is left alone.
  auto later = ok({"--api", "http://a", "--bindings", "x", "--api", "http://b/", "--watch-stdin"});
  EXPECT_EQ(later.api, "http://b/");
  EXPECT_TRUE(later.watch_stdin);

  EXPECT_EQ(ok({"--bindings", "x"}, "env-token").token, "env-token");
  EXPECT_EQ(ok({"--bindings", "x"}, "").token, std::nullopt);
  // These bytes are not valid UTF-8, and such an environment value counts as no token.
  EXPECT_EQ(ok({"--bindings", "x"}, "\xff\xfe").token, std::nullopt);
  // The command line wins over the environment.
  EXPECT_EQ(ok({"--token", "cli", "--bindings", "x"}, "env").token, "cli");
  EXPECT_EQ(ok({"--token", "", "--bindings", "x"}, "env").token, "");
}

TEST(HotkeydLog, FilterTakesALevelOrTargetLevelPairs) {
  using L = LogLevel;
  set_up_daemon_log(nullptr, false);
  EXPECT_TRUE(daemon_log_enabled(L::Error, "kestrelon_hotkeyd::http"));
  EXPECT_FALSE(daemon_log_enabled(L::Warn, "kestrelon_hotkeyd::http"));
  set_up_daemon_log("nonsense, =debug", false);  // no valid directive: errors only
  EXPECT_FALSE(daemon_log_enabled(L::Warn, "kestrelon_hotkeyd::x11"));
  // Level names are matched without regard to case, and a bare level applies to the daemon's own
  // targets.
  set_up_daemon_log("Info", false);
  EXPECT_TRUE(daemon_log_enabled(L::Info, "kestrelon_hotkeyd::x11"));
  EXPECT_FALSE(daemon_log_enabled(L::Debug, "kestrelon_hotkeyd::x11"));
  set_up_daemon_log("warn,kestrelon_hotkeyd::http=debug, kestrelon_hotkeyd = off", false);
  // The more specific target decides, not the later entry: http stays at debug although
  // kestrelon_hotkeyd is turned off after it. x11 falls under that off, and "other" matches
  // neither target and gets the bare warn.
  EXPECT_TRUE(daemon_log_enabled(L::Debug, "kestrelon_hotkeyd::http"));
  EXPECT_FALSE(daemon_log_enabled(L::Error, "kestrelon_hotkeyd::x11"));
  EXPECT_TRUE(daemon_log_enabled(L::Warn, "other"));
  // Puts the filter back to errors only, so the last directives do not carry over into other tests
  // of the same process.
  set_up_daemon_log(nullptr, false);
}

}  // namespace
}  // namespace kestrelon
