// Candidate log paths: environment references in both forms, file-name patterns and the
// choice of the newest match.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "integrations/games/log_paths.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ExpandEnvVars, BothPassesAsWritten) {
  // The transparent std::less<> lets find take the string_view directly, without building a
  // std::string for each lookup.
  const std::map<std::string, std::string, std::less<>> env{
      {"HOME", "/home/p"}, {"APPDATA", "C:\\Users\\p"}, {"INNER", "%APPDATA%"}, {"EMPTY", ""}};
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The second pass splits at percent signs. "%UNSET%%HOME%" gives the name UNSET, an empty plain
  // piece and the name HOME, so the unset name gets both its signs back and HOME is replaced.
  // "a%%b" holds an empty name, which is never looked up. "%APPDATA" has no closing sign, yet its
  // last piece is still a name and is replaced, while an unclosed "${HOME" is copied as it stands.
  const std::pair<const char*, const char*> cases[] = {
      {"${HOME}/.minecraft", "/home/p/.minecraft"},
      {"${UNSET}/logs", "/logs"},
      {"%UNSET%/logs", "%UNSET%/logs"},
      {"%APPDATA%\\x", "C:\\Users\\p\\x"},
      {"a%%b", "a%%b"},
      {"trailing %", "trailing %"},
      {"%APPDATA", "C:\\Users\\p"},
      {"${HOME", "${HOME"},
      {"${INNER}", "C:\\Users\\p"},
      {"${EMPTY}x%EMPTY%y", "xy"},
      {"%UNSET%%HOME%", "%UNSET%/home/p"},
      {"%HOME%%HOME%", "/home/p/home/p"},
      {"${}", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(expand_env_vars(in, lookup), out) << in;
}

TEST(GlobPaths, StarsClassesAndRecursion) {
  TempDir dir;
  for (const char* f : {"logs/a.log", "logs/b.log", "logs/c.txt", "logs/x1.log", "logs/deep/d.log",
                        "logs/deep/er/e.log", "logs/.hidden.log"})
    write_file(dir / f, "x");
  const std::string base = (dir / "logs").string();
  // Matches come from an ordered set, so the joined string does not depend on the order in which
  // the folder lists its entries.
  auto names = [&](std::string_view pattern) {
    auto found = glob_paths(std::string(pattern));
    std::string out;
    if (!found) return "error: " + found.error();
    for (const auto& p : *found)
      out += p.lexically_relative(dir / "logs").string() + " ";
    return out;
  };
  // A star also matches a leading dot, unlike in a shell.
  EXPECT_EQ(names(base + "/*.log"), ".hidden.log a.log b.log x1.log ");
  EXPECT_EQ(names(base + "/?.log"), "a.log b.log ");
  EXPECT_EQ(names(base + "/[ab].*"), "a.log b.log ");
  // ".hidden.log" passes the negated class with its dot, then fails because "h" is not the dot
  // that must follow.
  EXPECT_EQ(names(base + "/[!ab].*"), "c.txt ");
  EXPECT_EQ(names(base + "/x[0-9].log"), "x1.log ");
  EXPECT_EQ(names(base + "/**/*.log"), ".hidden.log a.log b.log deep/d.log deep/er/e.log x1.log ");
  // The base folder does not exist, so the walk is done before it starts: an empty result, not an
  // error.
  EXPECT_EQ(names(base + "/nowhere/*.log"), "");
  // A walk that reaches a limit stops with what it found and says so.
  bool too_broad = false;
  // The tree has nine entries, and "**" followed by "*.log" looks at each once. The fifth goes
  // over the limit, so at most four of the six matches can be found.
  auto capped = glob_paths(base + "/**/*.log", GlobLimits{4, std::chrono::seconds(10)}, &too_broad);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(too_broad);
  EXPECT_LT(capped->size(), 6u);
  glob_paths(base + "/**/*.log", GlobLimits{}, &too_broad);
  EXPECT_FALSE(too_broad);
  // Walked on, a cut walk covers the rest: what the whole walk finds, each match once.
  for (const char* pattern : {"/**/*.log", "/*/*.log", "/**/er/*.log", "/**"}) {
    SCOPED_TRACE(pattern);
    auto walk = PatternWalk::parse(base + pattern);
    ASSERT_TRUE(walk);
    // Starts at one because the call that finishes the walk ends the loop before the increment.
    // The cap of 100 keeps a walk that never finishes from hanging the test.
    int calls = 1;
    for (; !walk->walk_on(GlobLimits{2, std::chrono::seconds(10)}) && calls < 100; ++calls) {
    }
    EXPECT_GT(calls, 1);
    auto whole = glob_paths(base + pattern);
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::vector<fs::path>(walk->found().begin(), walk->found().end()), *whole);
  }
  // Both patterns fail in the syntax check, before the file system is read.
  EXPECT_TRUE(names(base + "/[ab.log").starts_with("error"));
  EXPECT_TRUE(names(base + "/a**.log").starts_with("error"));
}

TEST(ResolveLogFile, FirstCandidateWithAFileAndTheNewestMatch) {
  TempDir dir;
  write_file(dir / "old.log", "x");
  write_file(dir / "new.log", "x");
  write_file(dir / "same1.log", "x");
  write_file(dir / "same2.log", "x");
  // A folder that matches "*.log" and gets the newest time of all: it must lose because only
  // regular files count.
  fs::create_directories(dir / "dir.log");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "old.log", now - std::chrono::hours(2));
  fs::last_write_time(dir / "new.log", now - std::chrono::hours(1));
  fs::last_write_time(dir / "same1.log", now - std::chrono::hours(3));
  fs::last_write_time(dir / "same2.log", now - std::chrono::hours(3));
  fs::last_write_time(dir / "dir.log", now);

  LogAdapter def;
  def.paths = {(dir / "missing.log").string(), (dir / "*.log").string()};
  EXPECT_EQ(resolve_log_file(def), dir / "new.log");

  def.paths = {(dir / "same*.log").string()};
  // Only a strictly newer time replaces the best so far, so a tie goes to the first path in
  // ascending order.
  EXPECT_EQ(resolve_log_file(def), dir / "same1.log");

  // Without a star the path is literal: "?" and "[" name themselves.
  write_file(dir / "q?.log", "x");
  def.paths = {(dir / "q?.log").string()};
  EXPECT_EQ(resolve_log_file(def), dir / "q?.log");
  // As a pattern this would match old.log; taken literally it names nothing.
  def.paths = {(dir / "old?log").string()};
  EXPECT_FALSE(resolve_log_file(def));

  ::setenv("KESTRELON_TEST_LOG_DIR", dir.path().c_str(), 1);
  // The unset brace reference vanishes and leaves the absolute path of old.log.
  def.paths = {"${KESTRELON_TEST_UNSET}" + (dir / "old.log").string(),
               "%KESTRELON_TEST_UNSET%/old.log"};
  EXPECT_EQ(resolve_log_file(def), dir / "old.log");
  // The unset percent reference stays in the path, which then names no file, and the second
  // candidate is a folder.
  def.paths = {"%KESTRELON_TEST_UNSET%/old.log", "${KESTRELON_TEST_LOG_DIR}/dir.log"};
  EXPECT_FALSE(resolve_log_file(def));
  def.paths = {"${KESTRELON_TEST_LOG_DIR}/old.log"};
  EXPECT_EQ(resolve_log_file(def), dir / "old.log");
  ::unsetenv("KESTRELON_TEST_LOG_DIR");

  def.paths.clear();
  EXPECT_FALSE(resolve_log_file(def));
}

}  // namespace
}  // namespace kestrelon
