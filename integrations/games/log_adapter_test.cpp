// The log-file adapter against real files that the test appends to, truncates, rotates
// and deletes. The tests drive the watcher's cycles themselves, so nothing waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

TEST_F(LogTail, NewestMatchOfAPatternIsWatched) {
  const fs::path a = dir / "a.log";
  const fs::path b = dir / "b.log";
  write_file(a, "");
  write_file(b, "");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(a, now - 2h);
  fs::last_write_time(b, now - 1h);
  start({rule("hit", "hit")}, {(dir / "*.log").string()});
  watcher->cycle();
  EXPECT_EQ(status->file(), b.string());
  append(a, "hit before the switch\n");
  fs::last_write_time(a, now);
  watcher->cycle();
  // Back to a file watched before is a switch too: from its end.
  append(b, "hit before the second switch\n");
  fs::last_write_time(b, now + 1h);
  watcher->cycle();
  EXPECT_EQ(status->file(), b.string());
  fs::last_write_time(a, now + 2h);
  watcher->cycle();
  EXPECT_EQ(status->file(), a.string());
  EXPECT_EQ(watching().back(), "Adapter The Game: watching " + a.string());
  append(a, "hit\n");
  fs::last_write_time(a, now + 2h);
  watcher->cycle();
  EXPECT_EQ(sink->events(), std::vector<std::string>{"hit"});
}

TEST_F(LogTail, ABacklogIsReadOneMebibytePerCycle) {
  write_file(log, "");
  start({rule("^never$", "never")});
  watcher->cycle();
  std::string lines;
  std::size_t count = 0;
  while (lines.size() < kMaxReadBytes + kMaxReadBytes / 2) {
    lines += "line " + std::to_string(count++) + " of the backlog\n";
  }
  append(log, lines);
  watcher->cycle();
  const auto first = status->lines_seen.load();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, count);
  watcher->cycle();
  EXPECT_EQ(status->lines_seen.load(), count);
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
