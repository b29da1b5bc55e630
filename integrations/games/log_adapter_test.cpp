// The log-file adapter against real files that the test appends to, truncates, rotates
// and deletes. The tests drive the watcher's cycles themselves, so nothing waits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "integrations/games/games_test_support.hpp"
#include "integrations/games/log_adapter.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_file;

void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

Rule rule(std::string pattern, std::string event, std::optional<std::string> context = {},
          std::optional<std::uint64_t> cooldown = {}) {
  return Rule{std::move(pattern), std::move(event), std::move(context), cooldown};
}

class LogTail : public ::testing::Test {
 protected:
  void start(std::vector<Rule> rules, std::vector<std::string> paths = {}) {
    LogAdapter def;
    def.id = "game";
    def.name = "The Game";
    def.paths = paths.empty() ? std::vector<std::string>{log.string()} : std::move(paths);
    def.rules = rules;
    CompiledRules compiled = compile_rules(def.rules);
    ASSERT_FALSE(compiled.error) << *compiled.error;
    watcher = std::make_unique<LogWatcher>(def, std::move(compiled.rules), status, sink,
                                           AdapterTiming{250ms, 3s, &clock});
  }
  std::vector<std::string> watching() const {
    std::vector<std::string> out;
    for (const auto& [kind, text] : sink->entries())
      if (kind == ActivityKind::config) out.push_back(text);
    return out;
  }

  TempDir dir;
  fs::path log = dir / "game.log";
  std::shared_ptr<AdapterStatus> status = std::make_shared<AdapterStatus>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ManualClock clock;
  std::unique_ptr<LogWatcher> watcher;
};

const char* kKillPattern = R"((\w+) killed (\w+) with (?<weapon>\w+))";

TEST_F(LogTail, ReadsWhatIsAppendedAfterItStartsLineByLine) {
  write_file(log, "Ann killed Bob with awp\n");
  start({rule(kKillPattern, "kill", "$1 got $2 (${weapon})")});
  EXPECT_EQ(watcher->cycle(), 250ms);
  EXPECT_EQ(watching(), std::vector<std::string>{"Adapter The Game: watching " + log.string()});
  EXPECT_EQ(status->file(), log.string());
  EXPECT_TRUE(sink->moments().empty());

  append(log, "Cid killed Dee with m4\r\r\n\r\n\nnoise\nEve kil");
  watcher->cycle();
  append(log, "led Fay with usp\n");
  watcher->cycle();
  const std::vector<RecordingSink::Moment> want{{"kill", "Cid got Dee (m4)"},
                                                {"kill", "Eve got Fay (usp)"}};
  EXPECT_EQ(sink->moments(), want);
  EXPECT_EQ(status->lines_seen.load(), 3u);
  EXPECT_EQ(status->events_fired.load(), 2u);
  EXPECT_EQ(status->last_event(), "kill");
  EXPECT_EQ(watching().size(), 1u);
}

TEST_F(LogTail, TruncatedRotatedAndDeletedFiles) {
  write_file(log, "start of a long first session line\n");
  start({rule(kKillPattern, "kill", "$2")});
  watcher->cycle();

  // Truncated and written anew: read from its start.
  { std::ofstream(log, std::ios::binary | std::ios::trunc) << "A killed B with c\n"; }
  watcher->cycle();
  EXPECT_EQ(sink->events(), std::vector<std::string>{"kill"});

  // Rotated: renamed away and a new file made under the name. The new one holds only
  // lines written since, all read from its start; nothing of the old one is read again.
  append(log, "padding padding padding padding padding padding\n");
  watcher->cycle();
  fs::rename(log, dir / "game.log.1");
  write_file(log, "C killed D with e\nC killed DD with e\n");
  watcher->cycle();
  EXPECT_EQ(watching().size(), 2u);
  append(dir / "game.log.1", "X killed Y with z\n");
  append(log, "E killed F with g\n");
  watcher->cycle();
  ASSERT_EQ(sink->moments().size(), 4u);
  EXPECT_EQ(sink->moments()[1].context, "D");
  EXPECT_EQ(sink->moments()[2].context, "DD");
  EXPECT_EQ(sink->moments()[3].context, "F");

  // Deleted: searching, every wait; back under the same name: read from its start too.
  fs::remove(log);
  EXPECT_EQ(watcher->cycle(), 3s);
  EXPECT_FALSE(status->file());
  EXPECT_EQ(watcher->cycle(), 3s);
  write_file(log, "G killed H with i\n");
  EXPECT_EQ(watcher->cycle(), 250ms);
  append(log, "J killed K with l\n");
  watcher->cycle();
  ASSERT_EQ(sink->moments().size(), 6u);
  EXPECT_EQ(sink->moments()[4].context, "H");
  EXPECT_EQ(sink->moments()[5].context, "K");
  EXPECT_EQ(watching().size(), 3u);

  // Deleted and written anew between two cycles: the same.
  fs::remove(log);
  write_file(log, "L killed M with n\n");
  watcher->cycle();
  ASSERT_EQ(sink->moments().size(), 7u);
  EXPECT_EQ(sink->moments()[6].context, "M");
}

TEST_F(LogTail, CooldownsAndRuleOrder) {
  write_file(log, "");
  start({rule("boom", "first", std::nullopt, 5000), rule("bo+m", "second")});
  watcher->cycle();
  append(log, "boom\nboom\nbooom\n");
  watcher->cycle();
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_FALSE(sink->moments()[0].context);

  sink->clear();
  clock.advance(4999ms);
  append(log, "boom\n");
  watcher->cycle();
  clock.advance(1ms);
  append(log, "boom\n");
  watcher->cycle();
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(LogTail, OverlongLinesBadBytesLimitsAndRefusedPushes) {
  write_file(log, "");
  start({rule("END", "end"), rule("x$", "tail"), rule("^(a+)+$", "evil"), rule("!", "bang"),
         rule("caf(.) ok", "bad", "[$1]")});
  watcher->cycle();
  // 100 KiB without a line feed over two reads, then its end: the kept line is its first
  // 64 KiB, so "END" is gone and the line ends in "x".
  append(log, std::string(60 * 1024, 'x'));
  watcher->cycle();
  append(log, std::string(40 * 1024, 'x') + "END\n");
  watcher->cycle();
  EXPECT_EQ(sink->events(), std::vector<std::string>{"tail"});

  append(log, std::string(40, 'a') + "!\n");
  watcher->cycle();
  ASSERT_TRUE(status->error());
  EXPECT_NE(status->error()->find("rule '^(a+)+$'"), std::string::npos) << *status->error();
  status->set_error(std::nullopt);
  append(log, std::string(40, 'a') + "!\n");
  watcher->cycle();
  EXPECT_FALSE(status->error()) << "reported once";
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"tail", "bang", "bang"}));

  sink->clear();
  sink->refuse_with("unknown preset 'gone'");
  append(log, "caf\xE9 ok\n");
  watcher->cycle();
  ASSERT_EQ(sink->moments().size(), 1u);
  EXPECT_EQ(sink->moments()[0].context, "[\uFFFD]");
  EXPECT_EQ(status->error(), "unknown preset 'gone'");
  EXPECT_EQ(status->last_event(), "bad");
}

// A rule that keeps running into its search limit is switched off, with a status that
// names it, and the other rules go on; a rule that hits it now and then stays on.
TEST(LogRules, ARuleThatKeepsHittingItsLimitIsSwitchedOff) {
  CompiledRules compiled = compile_rules({rule("(a+)+$", "a"), rule(R"(^(\w+\s?)*$)", "w"),
                                          rule("(a|aa)+c", "c"), rule(R"(^MARK (\d+)$)", "mark")});
  ASSERT_FALSE(compiled.error);
  AdapterStatus status;
  RecordingSink sink;
  const std::string evil = std::string(40, 'a') + "!";
  MonoTime now{};
  // Three hits, each more than the window after the one before: still on.
  for (int i = 0; i < 3; ++i) {
    apply_rules(compiled.rules, evil, now, status, sink);
    now += kLimitWindow + 1s;
  }
  EXPECT_FALSE(compiled.rules[0].switched_off);
  EXPECT_EQ(status.error(), R"(rule '^(\w+\s?)*$': match limit exceeded)");
  // Three within the window: both rules that backtrack are switched off.
  for (int i = 0; i < 3; ++i)
    apply_rules(compiled.rules, evil, now, status, sink);
  EXPECT_TRUE(compiled.rules[0].switched_off);
  EXPECT_TRUE(compiled.rules[1].switched_off);
  EXPECT_FALSE(compiled.rules[2].switched_off);
  EXPECT_EQ(
      status.error(),
      R"(rules '(a+)+$', '^(\w+\s?)*$' switched off: match limit exceeded on 3 lines within 10 s)");
  EXPECT_TRUE(apply_rules(compiled.rules, "MARK 7", now, status, sink));
  EXPECT_TRUE(apply_rules(compiled.rules, "aac", now, status, sink));
  EXPECT_FALSE(apply_rules(compiled.rules, "aaaa", now, status, sink)) << "switched off";
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"mark", "c"}));
}

TEST_F(LogTail, NewestMatchOfAPatternIsWatched) {
  // A pattern is walked again once its last walk is old enough.
  const auto next_walk = [&] {
    clock.advance(AdapterTiming{}.resolve_every);
    watcher->cycle();
  };
  const fs::path a = dir / "a.log";
  const fs::path b = dir / "b.log";
  write_file(a, "");
  write_file(b, "");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(a, now - 2h);
  fs::last_write_time(b, now - 1h);
  start({rule("hit", "hit")}, {(dir / "*.log").string()});
  next_walk();
  EXPECT_EQ(status->file(), b.string());
  append(a, "hit before the switch\n");
  fs::last_write_time(a, now);
  next_walk();
  // Back to a file watched before is a switch too: from its end.
  append(b, "hit before the second switch\n");
  fs::last_write_time(b, now + 1h);
  next_walk();
  EXPECT_EQ(status->file(), b.string());
  fs::last_write_time(a, now + 2h);
  next_walk();
  EXPECT_EQ(status->file(), a.string());
  EXPECT_EQ(watching().back(), "Adapter The Game: watching " + a.string());
  append(a, "hit\n");
  fs::last_write_time(a, now + 2h);
  next_walk();
  EXPECT_EQ(sink->events(), std::vector<std::string>{"hit"});
}

// A pattern is walked again only every few seconds while its file is open (the file
// itself is read every cycle), and at once when the file leaves its name.
TEST_F(LogTail, APatternIsWalkedEveryFewSecondsAndWithinLimits) {
  const fs::path a = dir / "deep" / "a.log";
  const fs::path b = dir / "b.log";
  write_file(a, "");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(a, now - 1h);
  start({rule("hit", "hit")}, {(dir / "**" / "*.log").string()});
  watcher->cycle();
  EXPECT_EQ(status->file(), a.string());
  write_file(b, "");
  fs::last_write_time(b, now + 1h);
  for (int i = 0; i < 10; ++i) {
    append(a, "hit\n");
    clock.advance(250ms);
    watcher->cycle();
  }
  EXPECT_EQ(status->file(), a.string());
  EXPECT_EQ(sink->events().size(), 10u);
  clock.advance(AdapterTiming{}.resolve_every);
  watcher->cycle();
  EXPECT_EQ(status->file(), b.string());
  // Gone from its name: walked again at once.
  write_file(a, "");
  fs::last_write_time(a, now + 2h);
  clock.advance(AdapterTiming{}.resolve_every);
  watcher->cycle();
  EXPECT_EQ(status->file(), a.string());
  fs::remove(a);
  clock.advance(250ms);
  watcher->cycle();
  EXPECT_EQ(status->file(), b.string());
  EXPECT_FALSE(status->error());
}

// The folder that a walk of `dir` lists last.
fs::path last_listed_folder(const fs::path& dir) {
  fs::path last;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) last = entry.path();
  return last;
}

// A walk cut at its limits goes on where it stopped at the next cycle, so the file under
// the folder walked last is found; until it is, the status says the pattern is too broad.
TEST_F(LogTail, ACutWalkGoesOnWhereItStopped) {
  const fs::path tree = dir / "tree";
  for (int i = 0; i < 40; ++i)
    fs::create_directories(tree / std::to_string(i) / "x");
  const fs::path game = last_listed_folder(last_listed_folder(tree)) / "game.log";
  write_file(game, "");
  LogAdapter def;
  def.id = "broad";
  def.name = "Broad";
  def.paths = {(tree / "**" / "*.log").string()};
  AdapterTiming timing{250ms, 3s, &clock};
  timing.glob.max_entries = 10;
  LogWatcher broad(def, {}, status, sink, timing);
  EXPECT_EQ(broad.cycle(), 250ms) << "a first walk under way goes on at the next cycle";
  EXPECT_EQ(status->error(), (tree / "**" / "*.log").string() + ": pattern too broad");
  int cycles = 1;
  for (; cycles < 100 && !status->file(); ++cycles) {
    clock.advance(250ms);
    broad.cycle();
  }
  EXPECT_EQ(status->file(), game.string()) << "after " << cycles << " cycles";
  EXPECT_FALSE(status->error());
  EXPECT_GT(cycles, 5);
}

// Copied away and truncated, then written past its old size before the next cycle: the
// file only looks grown, and every new line is still read.
TEST_F(LogTail, CopiedAndTruncatedThenWrittenPastItsOldSize) {
  write_file(log, "an old line\n");
  start({rule(kKillPattern, "kill", "$2")});
  watcher->cycle();
  append(log, "A killed B with c\n");
  watcher->cycle();
  fs::copy_file(log, dir / "game.log.1");
  std::string fresh;
  for (int i = 0; i < 5; ++i)
    fresh += "N killed V" + std::to_string(i) + " with x\n";
  { std::ofstream(log, std::ios::binary | std::ios::trunc) << fresh; }
  watcher->cycle();
  std::vector<std::string> contexts;
  for (const auto& m : sink->moments())
    contexts.push_back(m.context.value_or(""));
  EXPECT_EQ(contexts, (std::vector<std::string>{"B", "V0", "V1", "V2", "V3", "V4"}));
}

// The same with a log of identical lines: the bytes before the old read position are the
// same in the new file, its first bytes are not.
TEST_F(LogTail, CopiedAndTruncatedLogOfIdenticalLinesIsSeen) {
  std::string heartbeats;
  for (int i = 0; i < 10; ++i)
    heartbeats += "heartbeat\n";
  write_file(log, "an old first line\n" + heartbeats);
  start({rule(kKillPattern, "kill", "$2")});
  watcher->cycle();
  fs::copy_file(log, dir / "game.log.1");
  { std::ofstream(log, std::ios::binary | std::ios::trunc) << "A killed B with c\n" << heartbeats; }
  append(log, "D killed E with f\n");
  watcher->cycle();
  std::vector<std::string> contexts;
  for (const auto& m : sink->moments())
    contexts.push_back(m.context.value_or(""));
  EXPECT_EQ(contexts, (std::vector<std::string>{"B", "E"}));
}

TEST_F(LogTail, ABacklogIsReadWithinACycleAndSkippedWhenItCannotBe) {
  write_file(log, "");
  LogAdapter def;
  def.id = "game";
  def.name = "The Game";
  def.paths = {log.string()};
  def.rules = {rule("^never$", "never")};
  AdapterTiming timing{250ms, 3s, &clock};
  timing.cycle_bytes = 4 * kMaxReadBytes;
  watcher = std::make_unique<LogWatcher>(def, compile_rules(def.rules).rules, status, sink, timing);
  watcher->cycle();
  const auto backlog = [](std::size_t bytes, std::size_t& count) {
    std::string lines;
    while (lines.size() < bytes)
      lines += "line " + std::to_string(count++) + " of the backlog\n";
    return lines;
  };
  // Several blocks in one cycle.
  std::size_t count = 0;
  append(log, backlog(3 * kMaxReadBytes, count));
  watcher->cycle();
  EXPECT_EQ(status->lines_seen.load(), count);
  EXPECT_EQ(watching().size(), 1u);

  // More than a cycle reads: the oldest part is skipped with a note, the cut line is not
  // taken for a line, and the newest lines are all read.
  std::size_t more = 0;
  const std::string text = backlog(6 * kMaxReadBytes, more);
  append(log, text);
  watcher->cycle();
  const std::size_t kept_bytes = 4 * kMaxReadBytes;
  const std::string_view kept = std::string_view(text).substr(text.size() - kept_bytes);
  const auto whole_lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n')) - 1;
  EXPECT_EQ(status->lines_seen.load(), count + whole_lines);
  const auto notes = watching();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], fmt::format("Adapter The Game: skipped {} bytes of {} to keep up",
                                  text.size() - kept_bytes, log.string()));
}

// A game writing its log at tens of megabytes a second: each matching line reaches the
// session within a few seconds of being written.
TEST(LogAdapterThread, KeepsUpWithAFastLog) {
  TempDir dir;
  const fs::path log = dir / "fast.log";
  write_file(log, "");
  LogAdapter def;
  def.id = "fast";
  def.name = "Fast";
  def.paths = {log.string()};
  def.rules = {rule(R"(^hit (\d+)$)", "hit", "$1")};
  auto status = std::make_shared<AdapterStatus>();
  auto sink = std::make_shared<RecordingSink>();
  std::thread adapter(log_adapter_thread, def, compile_rules(def.rules).rules, status, sink,
                      AdapterTiming{});
  for (int i = 0; i < 500 && !status->file(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(status->file());

  // About 40 MB/s for 3 s: a 400 KiB block every 10 ms, a matching line every 15 blocks.
  constexpr int kHits = 20;
  std::string filler;
  while (filler.size() < 400 * 1024)
    filler += "[debug] frame 1234567 entity update position=(1.0, 2.0, 3.0) state=idle\n";
  std::vector<std::chrono::steady_clock::time_point> written;
  std::vector<std::chrono::steady_clock::time_point> seen(kHits);
  const auto began = std::chrono::steady_clock::now();
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    for (int block = 0; block < kHits * 15; ++block) {
      out << filler;
      if (block % 15 == 14) {
        out << "hit " << written.size() << "\n";
        out.flush();
        written.push_back(std::chrono::steady_clock::now());
      }
      out.flush();
      std::this_thread::sleep_until(began + (block + 1) * 10ms);
      for (std::size_t i = 0; i < sink->moments().size() && i < seen.size(); ++i)
        if (seen[i] == std::chrono::steady_clock::time_point{})
          seen[i] = std::chrono::steady_clock::now();
    }
  }
  const double rate =
      static_cast<double>(fs::file_size(log)) / 1e6 /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (int i = 0; i < 500 && sink->moments().size() < kHits; ++i) {
    std::this_thread::sleep_for(10ms);
    for (std::size_t n = 0; n < sink->moments().size() && n < seen.size(); ++n)
      if (seen[n] == std::chrono::steady_clock::time_point{})
        seen[n] = std::chrono::steady_clock::now();
  }
  status->request_stop();
  adapter.join();

  ASSERT_EQ(sink->moments().size(), static_cast<std::size_t>(kHits)) << rate << " MB/s";
  double worst = 0;
  for (int i = 0; i < kHits; ++i) {
    EXPECT_EQ(sink->moments()[i].context, std::to_string(i));
    worst = std::max(worst, std::chrono::duration<double>(seen[i] - written[i]).count());
  }
  std::printf("written at %.1f MB/s, slowest matching line seen after %.2f s\n", rate, worst);
  EXPECT_LT(worst, 3.0);
}

TEST_F(LogTail, NoFileWaitsAndKeepsTheError) {
  start({}, {(dir / "none.log").string()});
  status->set_error("earlier");
  EXPECT_EQ(watcher->cycle(), 3s);
  EXPECT_FALSE(status->file());
  EXPECT_EQ(status->error(), "earlier");
  EXPECT_TRUE(sink->entries().empty());
}

}  // namespace
}  // namespace kestrelon
