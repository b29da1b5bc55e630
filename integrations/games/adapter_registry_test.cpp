// The registry: which adapters start and stop as the enabled list changes, their threads,
// and the adapter list with its JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/json_record.hpp"
#include "integrations/games/adapter_registry.hpp"
#include "integrations/games/games_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_file;

// Supplies a content root with three definitions, of which only "game" can start by default. Each
// test builds its registry as a local, so the threads are joined before the sink and the temporary
// folder go.
class Registry : public ::testing::Test {
 protected:
  Registry() {
    // A pace of milliseconds keeps the waits of the tests short.
    options.timing = AdapterTiming{2ms, 10ms, &system_clock()};
    write_file(root / "adapters" / "gsi.json",
               R"({"id":"cs2-gsi","name":"Counter-Strike 2","kind":"gsi_cs2","preset_id":"cs2"})");
    // The kind is "Log" with a capital: kinds are matched exactly, so this one is unknown.
    write_file(root / "adapters" / "other.json", R"({"id":"odd","name":"Odd","kind":"Log"})");
    // The raw strings need the J delimiter because the pattern's closing parenthesis and quote
    // would end a plain one. Of the three rules, the first and the last do not compile.
    write_file(
        root / "adapters" / "game.json",
        R"({"id":"game","name":"The Game","paths":[")" + log.string() +
            R"J("],"rules":[{"pattern":"(bad","event":"x"},{"pattern":"hit (\\w+)","event":"hit","context":"$1"},)J"
            R"J({"pattern":"[worse","event":"y"}],"setup":"Start the game."})J");
  }
  std::vector<std::string> texts(ActivityKind kind) const {
    std::vector<std::string> out;
    for (const auto& [k, text] : sink->entries())
      if (k == kind) out.push_back(text);
    return out;
  }

  TempDir dir;
  fs::path root = dir / "content";
  fs::path log = dir / "game.log";
  // The user folder is never created, so each synchronisation also passes over a root without
  // definitions.
  std::vector<fs::path> roots{root, dir / "user"};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AdapterRegistryOptions options;
};

TEST_F(Registry, StartsEnabledLogAdaptersOnceAndStopsThemByName) {
  // The log is there, whole, before the adapter looks for it: the adapter opens it at its
  // end, and the old line is never read.
  write_file(log, "old hit never\n");
  AdapterRegistry registry(options);
  // Only "game" starts: "cs2-gsi" and "odd" have kinds without a runner, "missing" has no
  // definition, and the second "game" finds the first already running.
  registry.sync(roots, {"game", "cs2-gsi", "odd", "missing", "game"}, sink);
  EXPECT_EQ(registry.running_ids(), std::vector<std::string>{"game"});
  // Both bad patterns are dropped; the last one is stored and announced once.
  const auto errors = texts(ActivityKind::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Adapter The Game: rule '[worse': ")) << errors[0];

  // Nothing has been stopped yet, so a config entry can only come from the adapter's thread. The
  // line is appended after it because text written before the file is opened would be skipped.
  ASSERT_TRUE(eventually([&] { return !texts(ActivityKind::config).empty(); }));
  std::ofstream(log, std::ios::app) << "hit now\n";
  ASSERT_TRUE(eventually([&] { return !sink->moments().empty(); }));
  // The context "$1" stands for the first capture, so "hit now" gives the moment "hit" with the
  // context "now".
  EXPECT_EQ(sink->moments(), (std::vector<RecordingSink::Moment>{{"hit", "now"}}));

  auto list = registry.list(roots, {"game", "cs2-gsi"});
  // The list holds all three definitions in id order: cs2-gsi, game, odd. Being enabled does not
  // affect which are shown.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "cs2-gsi");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_FALSE(list[0].status);
  EXPECT_FALSE(list[0].resolved);
  EXPECT_EQ(list[1].id, "game");
  ASSERT_TRUE(list[1].status);
  EXPECT_TRUE(list[1].status->running);
  EXPECT_EQ(list[1].status->file, log.string());
  // One line, not two: the line already in the file at opening is not counted.
  EXPECT_EQ(list[1].status->lines_seen, 1u);
  EXPECT_EQ(list[1].status->events_fired, 1u);
  EXPECT_EQ(list[1].status->last_event, "hit");
  // Opening the file cleared the bad rule's error.
  EXPECT_FALSE(list[1].status->error);
  EXPECT_EQ(list[1].resolved, log.string());
  EXPECT_FALSE(list[2].enabled);

  registry.sync(roots, {"cs2-gsi"}, sink);
  EXPECT_TRUE(registry.running_ids().empty());
  const auto config = texts(ActivityKind::config);
  EXPECT_EQ(config.back(), "Adapter The Game: stopped");
  // The id "cs2-gsi" never ran, so neither keeping nor dropping it adds a stop entry.
  EXPECT_EQ(std::count(config.begin(), config.end(), "Adapter The Game: stopped"), 1);
}

TEST_F(Registry, ListJsonShape) {
  AdapterRegistry registry(options);
  // Without a kind the definition falls back to "log", so this time "odd" does run. Removing the
  // other two files leaves one entry, and the whole JSON text can be compared.
  write_file(root / "adapters" / "other.json", R"({"id":"odd","name":"Odd"})");
  fs::remove(root / "adapters" / "game.json");
  fs::remove(root / "adapters" / "gsi.json");
  registry.sync(roots, {"odd"}, sink);
  const auto list = registry.list(roots, {"odd"});
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(eventually([&] { return registry.list(roots, {"odd"})[0].status.has_value(); }));
  // Absent values are written as null, not left out. With no paths there is no file to open, so
  // the counters stay at zero and the text is stable while the thread runs.
  EXPECT_EQ(
      json::to_text(registry.list(roots, {"odd"})),
      R"([{"id":"odd","name":"Odd","kind":"log","description":"","preset_id":null,"paths":[],)"
      R"("rules":[],"setup":"","enabled":true,"status":{"id":"odd","running":true,"file":null,)"
      R"("lines_seen":0,"events_fired":0,"last_event":null,"error":null},"resolved":null}])");
  Rule r{"a", "b", std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(r), R"({"pattern":"a","event":"b","context":null,"cooldown_ms":null})");
}

TEST_F(Registry, ReEnablingStartsAFreshThreadBesideTheStoppingOne) {
  // Changed before the registry is built, because the registry takes its options by value.
  options.timing.wait = 200ms;
  AdapterRegistry registry(options);
  registry.sync(roots, {"game"}, sink);
  const auto first = registry.list(roots, {"game"})[1].status;
  registry.sync(roots, {}, sink);
  registry.sync(roots, {"game"}, sink);
  EXPECT_EQ(registry.running_ids(), std::vector<std::string>{"game"});
  // The log is created only after the second start, so the first thread cannot have opened it
  // while it was enabled.
  write_file(log, "");
  ASSERT_TRUE(
      eventually([&] { return registry.list(roots, {"game"})[1].status->file.has_value(); }));
  std::ofstream(log, std::ios::app) << "hit once\n";
  ASSERT_TRUE(eventually([&] { return !sink->moments().empty(); }));
  // A second moment that must not come cannot be waited for, so the test gives a stray reader time
  // to report one.
  std::this_thread::sleep_for(30ms);
  // Only the new thread reads the file: the stopped one ended at its stop.
  EXPECT_EQ(sink->moments().size(), 1u);
  EXPECT_EQ(registry.list(roots, {"game"})[1].status->events_fired, 1u);
}

TEST_F(Registry, AThreadThatCannotStartIsReported) {
  int attempts = 0;
  // Throws what a failed std::thread start throws, which is the one exception type that
  // start_adapter turns into a status.
  options.spawn = [&](std::string, std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  AdapterRegistry registry(options);
  registry.sync(roots, {"game"}, sink);
  const auto list = registry.list(roots, {"game"});
  // Index 1 is "game" in id order. The adapter keeps its entry although no thread exists, so the
  // list can show the reason.
  ASSERT_TRUE(list[1].status);
  EXPECT_FALSE(list[1].status->running);
  ASSERT_TRUE(list[1].status->error);
  EXPECT_TRUE(list[1].status->error->starts_with("could not start the adapter's thread"))
      << *list[1].status->error;
  // The last entry is taken because the rules are compiled before the spawn, so their error has
  // been announced already.
  EXPECT_TRUE(texts(ActivityKind::error).back().starts_with("Adapter The Game: could not start"));
  // The enabled list is unchanged, and an adapter that had started would be skipped; a failed one
  // is tried again, which makes two attempts.
  registry.sync(roots, {"game"}, sink);
  EXPECT_EQ(attempts, 2);
}

TEST_F(Registry, OtherKindsPlugInByName) {
  write_file(root / "adapters" / "lol.json",
             R"({"id":"lol-live","name":"League","kind":"lol_live"})");
  AdapterRegistry registry(options);
  // Incremented on the adapter's thread and read on the test's, hence atomic.
  std::atomic<int> ran{0};
  AdapterKind kind;
  kind.thread_name = [](const LogAdapter&) { return std::string("kestrelon-adapter-lol"); };
  kind.prepare = [&](const LogAdapter&, const std::shared_ptr<AdapterStatus>& status,
                     const std::shared_ptr<AdapterSink>&) -> std::function<void()> {
    return [&ran, status] {
      ++ran;
      // Each wait lasts up to a second unless a stop is requested, and the loop ends only on the
      // stop.
      while (!status->wait_unless_stopped(1s)) {
      }
    };
  };
  registry.add_kind("lol_live", kind);
  registry.sync(roots, {"lol-live"}, sink);
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  registry.stop_all();
  // Less than the one-second wait, so the stop must wake a waiting thread and not let the wait run
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace kestrelon
