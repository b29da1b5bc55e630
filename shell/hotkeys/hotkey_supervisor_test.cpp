/*
 * Tests the effect of single status lines, then whole supervisors, without real processes or real
 * back-off waits. The fixture gives the supervisor a launcher that builds scripted children and a
 * clock whose sleeps the test lets through or holds. A test queues scripts, makes the state,
 * starts it and waits until the condition it needs holds, because the supervisor runs beside the
 * test's own thread. Launches, lines and statuses come back through callbacks into vectors behind
 * one mutex. Scripts, the hold hook and the clock's allowance are set before the start that uses
 * them.
 */
#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/hotkeys/hotkey_supervisor_test_support.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/eventually.hpp"
#include "testing/recording_clock.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RecordingClock;
using testing::TempDir;

// ---------------------------------------------------------------------------------------
// Status lines

TEST(HotkeyStatusLines, EachLineChangesOnlyItsField) {
  // A row fails to parse only when the text is not JSON. Valid JSON that means nothing to the
  // status, such as "[1,2]", still parses and leaves the status as it was.
  struct Case {
    std::string line;
    bool parses;
    HotkeyStatus after;
    bool ready = false;
  };
  // Each field starts with a value other than its default, so a line that wrongly resets a
  // neighbouring field shows up in the comparison.
  const HotkeyStatus before{true, 4, "no hook", "old error"};
  auto with = [&](auto change) {
    HotkeyStatus s = before;
    change(s);
    return s;
  };
  // A ready line counts as ready even when its count is unusable: missing, -2 and 2.5 all give 0,
  // not the old 4. A missing or non-string reason or message clears its field instead of keeping
  // the old text.
  const Case cases[] = {
      {R"({"type":"ready","count":7})", true, with([](auto& s) { s.count = 7; }), true},
      {R"({"type":"ready"})", true, with([](auto& s) { s.count = 0; }), true},
      {R"({"type":"ready","count":-2})", true, with([](auto& s) { s.count = 0; }), true},
      {R"({"type":"ready","count":2.5})", true, with([](auto& s) { s.count = 0; }), true},
      {R"({"type":"unsupported","reason":"Wayland"})", true,
       with([](auto& s) { s.unsupported = "Wayland"; })},
      {R"({"type":"unsupported","reason":5})", true, with([](auto& s) { s.unsupported.reset(); })},
      {R"({"type":"error","message":"post failed"})", true,
       with([](auto& s) { s.last_error = "post failed"; })},
      {R"({"type":"error"})", true, with([](auto& s) { s.last_error.reset(); })},
      {R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})", true, before},
      {R"(  {"type":"ready","count":1}   )", true, with([](auto& s) { s.count = 1; }), true},
      {"[1,2]", true, before},
      {"17", true, before},
      {R"({"type":5})", true, before},
      {"not json", false, before},
      {"", false, before},
      {R"({"type":"ready","count":1)", false, before},
  };
  for (const Case& c : cases) {
    // Each row starts from a new copy, so no row depends on the one before it.
    HotkeyStatus status = before;
    auto effect = apply_status_line(c.line, status);
    EXPECT_EQ(effect.has_value(), c.parses) << c.line;
    EXPECT_EQ(status, c.after) << c.line;
    if (effect) {
      EXPECT_EQ(effect->ready, c.ready) << c.line;
    }
  }
  HotkeyStatus status;
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, the three bytes EF BF BD, and the line
  // still parses instead of being dropped. The space after each escape matters: a hex escape would
  // otherwise swallow the "b" of "byte".
  auto repaired = apply_status_line("{\"type\":\"error\",\"message\":\"bad \xff byte\"}", status);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(status.last_error, "bad \xEF\xBF\xBD byte");
}

// ---------------------------------------------------------------------------------------
// The supervisor against scripted children

struct Script {
  std::vector<DaemonEvent> events;  // then the end below
  // With no other setting a child fails at once with code 1, which makes the supervisor rest and
  // relaunch. The field order matters to the short forms below: {{}, 1} is no events and exit code
  // 1.
  std::optional<int> exit_code = 1;
  // Runs until killed instead of ending.
  bool hang = false;
  // Ended by this signal instead.
  std::optional<int> signal = std::nullopt;
};

DaemonEvent out(std::string line) {
  return {DaemonEvent::Kind::out_line, std::move(line), {}, {}};
}
DaemonEvent err(std::string line) {
  return {DaemonEvent::Kind::err_line, std::move(line), {}, {}};
}

// A child that plays its script: next() hands out the events in order and then the end. It starts
// no process, and its pid is only a number to compare.
class FakeChild final : public DaemonChild {
 public:
  // Room for one message lets a kill that comes before next() is waiting stay in the channel, so
  // the wait then ends at once. Without the room that kill would be lost and the child would hang
  // for good.
  FakeChild(const asio::any_io_executor& executor, int pid, Script script)
      : pid_(pid), script_(std::move(script)), killed_signal_(executor, 1) {}
  int pid() const override { return pid_; }
  asio::awaitable<DaemonEvent> next() override {
    if (!script_.events.empty()) {
      DaemonEvent e = std::move(script_.events.front());
      script_.events.erase(script_.events.begin());
      co_return e;
    }
    // The kind is not set here or below, so this relies on a default DaemonEvent being the exited
    // one.
    DaemonEvent end;
    if (script_.hang) {
      // Parks the coroutine, not the thread, until kill() sends. Signal 9 is SIGKILL, as a really
      // killed daemon would report.
      co_await killed_signal_.async_receive(asio::use_awaitable);
      end.signal = 9;
    } else {
      end.exit_code = script_.exit_code;
      end.signal = script_.signal;
    }
    co_return end;
  }
  void kill() override {
    killed = true;
    // try_send does not wait, so kill() can be called from any thread. A second kill finds the
    // channel full and is dropped, which does no harm.
    killed_signal_.try_send(boost::system::error_code{});
  }
  std::atomic<bool> killed{false};

 private:
  int pid_;
  Script script_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> killed_signal_;
};

// Runs a real supervisor on scripted children and records what it launches and sends. The records
// run on across several states made in one test.
class SupervisorTest : public testing::SupervisorRuntime {
 protected:
  // The callbacks hold `this` and write to the members below, which are destroyed before the base
  // class is. finish() therefore has to be called here and not be left to the base destructor.
  ~SupervisorTest() override { finish(); }

  // The default program only has to exist, because a missing one ends the supervisor before the
  // launcher is asked. The launcher below does not run it.
  std::shared_ptr<HotkeyState> make_state(fs::path program = "/bin/true") {
    HotkeyOptions o;
    // This copies the hook, so a test must set hold_ before it calls make_state.
    o.hold_reading = hold_;
    o.executor = io_.get_executor();
    o.program = std::move(program);
    o.clock = &clock_;
    o.on_status = [this](const HotkeyStatus& s) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(s);
    };
    o.on_line = [this](const json::Written& v) {
      std::lock_guard lock(mutex_);
      lines_.push_back(v);
    };
    o.launcher = [this](const DaemonLaunch& launch, const asio::any_io_executor& executor)
        -> std::expected<std::shared_ptr<DaemonChild>, std::string> {
      std::lock_guard lock(mutex_);
      // Recorded before the refusal, so launches() counts refused attempts too.
      launches_.push_back(launch);
      if (refuse_) return std::unexpected(std::string("spawn refused"));
      Script script = fallback_;
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
      // The launch is already recorded, so the first child has pid 101, the second 102.
      auto child = std::make_shared<FakeChild>(executor, 100 + static_cast<int>(launches_.size()),
                                               std::move(script));
      children_.push_back(child);
      return child;
    };
    state_ = hotkey_state_new(std::move(o), "token-0123456789abcdef");
    return state_;
  }

  std::size_t launches() {
    std::lock_guard lock(mutex_);
    return launches_.size();
  }
  // Returns a copy, so a test can index it while the supervisor goes on adding entries.
  std::vector<HotkeyStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<json::Written> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<Duration> sleeps_in_seconds() { return clock_.sleeps(); }

  std::function<bool()> hold_;
  // Guards the script queue and the records. It is not recursive: a test that holds it must read
  // the fields directly, not through launches(), statuses() or lines().
  std::mutex mutex_;
  std::deque<Script> scripts_;
  // Used once scripts_ is empty. Tests that need a daemon that stays up set its hang.
  Script fallback_;
  bool refuse_ = false;
  std::vector<DaemonLaunch> launches_;
  // Shared ownership keeps a child readable after the supervisor has let go of it, so `killed` can
  // still be checked.
  std::vector<std::shared_ptr<FakeChild>> children_;
  std::vector<HotkeyStatus> statuses_;
  std::vector<json::Written> lines_;
};

TEST_F(SupervisorTest, LaunchesWithTheBindingsAndTheTokenInTheEnvironment) {
  fallback_.hang = true;
  auto state = make_state();
  start_hotkeyd(state, "/some/where/hotkeys.json");
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).running; }));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].program, "/bin/true");
  // make_state leaves the API address empty, so no --api appears among the arguments.
  EXPECT_EQ(launches_[0].args,
            (std::vector<std::string>{"--bindings", "/some/where/hotkeys.json", "--watch-stdin"}));
  ASSERT_EQ(launches_[0].env.size(), 1u);
  EXPECT_EQ(launches_[0].env[0].first, "KESTRELON_API_TOKEN");
  EXPECT_EQ(launches_[0].env[0].second, "token-0123456789abcdef");
}

TEST_F(SupervisorTest, BackOffDoublesToThirtySecondsWithoutRunningTheStaleKillAgain) {
  // Seven sleeps pass and the eighth holds the supervisor, so nothing moves while the results are
  // compared: eight launches, each followed by one recorded sleep. After 16 s the doubling would
  // give 32 s, which the limit cuts to 30 s.
  clock_.allow(7);
  auto state = make_state();
  start_hotkeyd(state, "hotkeys.json");
  ASSERT_TRUE(clock_.wait_sleeps(8));
  std::vector<Duration> expected;
  for (int s : {1, 2, 4, 8, 16, 30, 30, 30})
    expected.push_back(std::chrono::seconds(s));
  EXPECT_EQ(clock_.sleeps(), expected);
  EXPECT_EQ(launches(), 8u);
  const HotkeyStatus status = hotkey_status(*state);
  EXPECT_FALSE(status.running);
  // It never got as far as ready: the status says so.
  EXPECT_EQ(status.last_error, "the hotkey daemon ended at start (exit code 1)");
}

TEST_F(SupervisorTest, ReadyResetsTheBackOffAndLinesReachThePage) {
  clock_.allow(3);
  scripts_.push_back({{out(R"({"type":"ready","count":7})"),
                       out(R"({"type":"unsupported","reason":"no XInput2"})"),
                       out(R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})"),
                       err("some log line  "), out("garbage"), out("[1]")},
                      1});
  scripts_.push_back({{out(R"({"type":"error","message":"post failed"})")}, 2});
  scripts_.push_back({{out(R"({"type":"ready","count":2})")}, 1});
  fallback_.hang = true;
  auto state = make_state();
  start_hotkeyd(state, "hotkeys.json");
  // Both conditions are needed. The fourth launch is recorded before its status is set, and
  // running alone could belong to an earlier child.
  ASSERT_TRUE(eventually([&] { return launches() == 4 && hotkey_status(*state).running; }));
  // The first child was ready, so its end costs 1 s. The second was not, so the wait doubles to 2
  // s. The third's ready line takes it back to 1 s.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 2s, 1s}));

  const HotkeyStatus status = hotkey_status(*state);
  // The count comes from the third child. The fourth prints nothing, and a relaunch does not reset
  // it.
  EXPECT_EQ(status.count, 2u);
  EXPECT_EQ(status.unsupported, "no XInput2");  // kept across relaunches
  EXPECT_EQ(status.last_error, std::nullopt);   // cleared by the relaunch

  const auto seen = lines();
  // Four come from the first child, "[1]" among them, and one each from the second and third.
  ASSERT_EQ(seen.size(), 6u);  // every line that parsed, "garbage" and stderr excepted
  EXPECT_EQ(seen[2], *json::parse(R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})"));
  EXPECT_EQ(json::write(seen[3]), "[1]");
  // The press changed nothing: its "hotkeys" event carries the status of the line before.
  const auto sent = statuses();
  // A launch sends one status and each parsed line one more: index 0 is the start, 1 the ready
  // line, 2 the unsupported line and 3 the press.
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[3], sent[2]);
  EXPECT_EQ(sent[0].running, true);
  EXPECT_EQ(sent[1].count, 7u);
}

TEST_F(SupervisorTest, AnEndBeforeReadyGivesTheDaemonsLastErrorAsTheStatusError) {
  struct Case {
    const char* name;
    Script script;
    std::optional<std::string> last_error;
  };
  // The first row shows how a block becomes one line: the text after "Error: " and the indented
  // cause are joined by a colon, with blank line, heading and outer spaces gone. In the second row
  // a later error replaces the first, and the log line after it is not added. The last three rows
  // give no error: the child had been ready, or ended with 0 or 3.
  const Case cases[] = {
      {"a broken bindings file",
       {{err("Error: parsing bindings json"), err(""), err("Caused by:"),
         err("    missing field `keys` at line 1 column 45  ")},
        1},
       "parsing bindings json: missing field `keys` at line 1 column 45"},
      {"the last of two errors, log lines around it",
       {{err("Error: first"), err("a log line"), err("Error: --api needs a url"),
         err("another log line")},
        1},
       "--api needs a url"},
      {"no error line", {{err("a log line")}, 1}, "the hotkey daemon ended at start (exit code 1)"},
      {"a signal", {{}, std::nullopt, false, 11}, "the hotkey daemon ended at start (signal 11)"},
      {"an error after ready",
       {{out(R"({"type":"ready","count":1})"), err("Error: late")}, 1},
       std::nullopt},
      {"a clean end", {{err("Error: no")}, 0}, std::nullopt},
      {"the final end", {{err("Error: no hook")}, 3}, std::nullopt},
  };
  // A relaunch clears the error again: each case looks at the status sent at the end.
  fallback_.hang = true;
  clock_.allow(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripts_.push_back(c.script);
    // The statuses of earlier cases stay in the vector. The entry at `before` is this launch's
    // running status, so the search starts one later and takes the first that is not running; a
    // ready line's status is still running and is passed over.
    const std::size_t before = statuses().size();
    auto state = make_state();
    start_hotkeyd(state, "hotkeys.json");
    std::optional<HotkeyStatus> ended;
    ASSERT_TRUE(eventually([&] {
      const auto sent = statuses();
      for (std::size_t i = before + 1; i < sent.size() && !ended; ++i)
        if (!sent[i].running) ended = sent[i];
      return ended.has_value();
    }));
    EXPECT_EQ(ended->last_error, c.last_error);
    // Ends this case before the next script is queued. A supervisor still resting from this one
    // could otherwise wake and take that script.
    finish();
  }
}

TEST_F(SupervisorTest, ABackloggedPageHoldsTheReadingOfTheDaemon) {
  std::atomic<bool> backlogged{true};
  hold_ = [&] { return backlogged.load(); };
  Script flood;
  for (int i = 0; i < 50; ++i)
    flood.events.push_back(out(R"({"type":"press","n":)" + std::to_string(i) + "}"));
  // Staying up after the last line prevents a relaunch while the lines are counted.
  flood.hang = true;
  scripts_.push_back(std::move(flood));
  auto state = make_state();
  start_hotkeyd(state, "hotkeys.json");
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).running; }));
  // Nothing can be waited for when the point is that nothing arrives. 100 ms is ten times
  // kHotkeyHoldPoll, enough for a reader that ignored the hold to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lines().empty());
  backlogged = false;
  ASSERT_TRUE(eventually([&] { return lines().size() == 50; }));
  // The line goes to the page as the daemon wrote it.
  EXPECT_EQ(lines().back().text(), R"({"type":"press","n":49})");
  // A held supervisor still stops.
  backlogged = true;
  stop_hotkeyd(*state);
  // The hook refers to a local variable, so the supervisor also has to be gone before this test
  // returns.
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
}

TEST_F(SupervisorTest, ExitCodeThreeEndsSupervision) {
  scripts_.push_back({{out(R"({"type":"ready","count":1})")}, 3});
  auto state = make_state();
  start_hotkeyd(state, "hotkeys.json");
  // The task count reaches 0 only after the last status and the slot are settled, so the checks
  // below need no waiting of their own.
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  EXPECT_EQ(launches(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_FALSE(hotkey_status(*state).running);
  EXPECT_FALSE(statuses().back().running);
  EXPECT_EQ(hotkey_daemon_pid(*state), -1);
}

TEST_F(SupervisorTest, SecondStartLeavesOnlyTheNewDaemonRunning) {
  fallback_.hang = true;
  auto state = make_state();
  start_hotkeyd(state, "a.json");
  start_hotkeyd(state, "b.json");
  // The first supervisor may be stopped before or after its launch, so one or two launches are
  // both right. What is fixed is that one supervisor remains.
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 1 && launches() >= 1; }));
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).running; }));
  std::lock_guard lock(mutex_);
  // The first supervisor may have ended before launching anything.
  ASSERT_FALSE(children_.empty());
  for (std::size_t i = 0; i + 1 < children_.size(); ++i)
    EXPECT_TRUE(children_[i]->killed);
  EXPECT_FALSE(children_.back()->killed);
  EXPECT_EQ(launches_.back().args[1], "b.json");
  EXPECT_EQ(hotkey_daemon_pid(*state), children_.back()->pid());
}

TEST_F(SupervisorTest, StaleSupervisorLeavesTheNewerDaemonAlone) {
  fallback_.hang = true;
  auto state = make_state();
  start_hotkeyd(state, "a.json");
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).running; }));
  start_hotkeyd(state, "b.json");
  // Waiting for the count to fall to 1 lets the old supervisor see its killed child end. Only then
  // do the checks prove that this late end neither cleared the new child's slot nor set running to
  // false.
  ASSERT_TRUE(eventually([&] { return launches() == 2 && hotkey_supervisors(*state) == 1; }));
  EXPECT_TRUE(hotkey_status(*state).running);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(children_[0]->killed);
  EXPECT_FALSE(children_[1]->killed);
  EXPECT_EQ(hotkey_daemon_pid(*state), children_[1]->pid());
}

// The program's stop waits for the supervisor before it joins the blocking pool, which
// the supervisor's last step uses; one resting before a relaunch has nothing under way.
TEST_F(SupervisorTest, AStopWaitsForTheSupervisorToEndButNotForOneRestingBeforeARelaunch) {
  fallback_.hang = true;
  auto state = make_state();
  start_hotkeyd(state, "hotkeys.json");
  ASSERT_TRUE(eventually([&] { return hotkey_status(*state).running; }));
  stop_hotkeyd(*state);
  EXPECT_TRUE(wait_hotkeyd_ended(*state, 5s));
  EXPECT_EQ(hotkey_supervisors(*state), 0u);

  {
    // The lock ends with this block because the launcher takes the same mutex.
    std::lock_guard lock(mutex_);
    scripts_.push_back({{}, 1});  // ends at once: its supervisor rests before the relaunch
  }
  start_hotkeyd(state, "hotkeys.json");
  // No sleep has been allowed, so a recorded one means that the supervisor is resting and will
  // stay there.
  ASSERT_TRUE(eventually([&] { return !clock_.sleeps().empty(); }));
  stop_hotkeyd(*state);
  EXPECT_TRUE(wait_hotkeyd_ended(*state, 5s));
  // The wait succeeded although this task still exists: a resting supervisor has no daemon and no
  // pid record left to clear.
  EXPECT_EQ(hotkey_supervisors(*state), 1u);
}

TEST_F(SupervisorTest, StopWithoutDaemonOnlyBumpsTheGeneration) {
  auto state = make_state();
  const std::uint64_t before = hotkey_generation(*state);
  stop_hotkeyd(*state);
  EXPECT_EQ(hotkey_generation(*state), before + 1);
  EXPECT_EQ(hotkey_status(*state), HotkeyStatus{});
  EXPECT_TRUE(statuses().empty());
}

TEST_F(SupervisorTest, MissingProgramOrRefusedLaunchEndsWithoutRetry) {
  TempDir dir;
  // Nothing is created at this path, so the program is missing. The reason goes into the status
  // only: no launch is tried and no event is sent.
  auto state = make_state(dir / "kestrelon-hotkeyd");
  start_hotkeyd(state, "hotkeys.json");
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  HotkeyStatus status = hotkey_status(*state);
  EXPECT_FALSE(status.running);
  ASSERT_TRUE(status.last_error);
  EXPECT_TRUE(status.last_error->starts_with("sidecar missing: ")) << *status.last_error;
  EXPECT_EQ(launches(), 0u);
  EXPECT_TRUE(statuses().empty());

  refuse_ = true;
  // The first state has no supervisor left, so it can be replaced. It launched nothing either, so
  // the single launch counted below belongs to this one.
  state = make_state();
  start_hotkeyd(state, "hotkeys.json");
  ASSERT_TRUE(eventually([&] { return hotkey_supervisors(*state) == 0; }));
  // The launcher's own text becomes the error unchanged. A refused launch is final, unlike a
  // daemon that starts and then fails, so no back-off sleep follows.
  EXPECT_EQ(hotkey_status(*state).last_error, "spawn refused");
  EXPECT_EQ(launches(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

}  // namespace
}  // namespace kestrelon
