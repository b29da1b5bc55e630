// The dispatcher over a small table of its own: exact names, main-thread bodies answered
// at once, task bodies on the session's runtime, key lane bodies on the key lane,
// refusals before a body runs, the state that is not there yet, and the task set that
// owns the task bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/commands_test_support.hpp"
#include "commands/dispatch.hpp"
#include "core/task_set.hpp"
#include "testing/eventually.hpp"

namespace kestrelon::commands {
namespace {

std::atomic<int> g_runs{0};

Reply echo_seconds(AppState&, const Args& args) {
  auto seconds = args.count("seconds");
  if (!seconds) return std::unexpected(seconds.error());
  ++g_runs;
  return json::Value(*seconds);
}

Reply fails(AppState&, const Args&) {
  return std::unexpected(std::string("the body's own text"));
}

Reply throws(AppState&, const Args&) {
  throw std::runtime_error("thrown");
}

std::thread::id g_caller;

// Where a key lane body runs: never on the thread that dispatched it, on the runtime's
// or on the blocking pool's.
Reply echo_thread(AppState& state, const Args&) {
  const bool on_runtime =
      state.session->runtime.executor.target<boost::asio::io_context::executor_type>()
          ->running_in_this_thread();
  const bool on_caller = std::this_thread::get_id() == g_caller;
  const bool on_pool = state.session->runtime.blocking->executor().running_in_this_thread();
  const bool on_lane = state.key_lane->executor().running_in_this_thread();
  return json::Value(on_runtime  ? "runtime"
                     : on_caller ? "caller"
                     : on_pool   ? "pool"
                     : on_lane   ? "lane"
                                 : "elsewhere");
}

boost::asio::awaitable<Reply> thread_check(std::shared_ptr<AppState> state, Args args) {
  auto tag = args.text("tag");
  if (!tag) co_return std::unexpected(tag.error());
  const bool on_runtime =
      state->session->runtime.executor.target<boost::asio::io_context::executor_type>()
          ->running_in_this_thread();
  co_return json::Value(*tag + (on_runtime ? " on runtime" : " elsewhere"));
}

std::atomic<bool> g_waiting{false};

// Waits far longer than any test: only a cancellation ends it.
boost::asio::awaitable<Reply> waits(std::shared_ptr<AppState>, Args) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  g_waiting = true;
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return json::Value(ec == boost::asio::error::operation_aborted ? "cancelled" : "waited");
}

constexpr MainCommand kMain[] = {{"echo", &echo_seconds}, {"fails", &fails}, {"throws", &throws}};
constexpr TaskCommand kTasks[] = {{"task", &thread_check}, {"waits", &waits}};
constexpr KeyLaneCommand kLane[] = {{"laned", &echo_thread}, {"laned_throws", &throws}};

// The answer of one call over the test table; none when the name was not handled.
std::optional<Reply> call(const std::shared_ptr<AppState>& state, std::string_view name,
                          std::string_view args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  auto parsed = json::parse(args);
  EXPECT_TRUE(parsed) << args;
  g_caller = std::this_thread::get_id();
  const bool handled =
      dispatch_in(kMain, kTasks, kLane, state, name, parsed ? *parsed : json::Value(),
                  [promise](Reply r) { promise->set_value(std::move(r)); });
  if (!handled) return std::nullopt;
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

struct DispatchTest : ::testing::Test {
  testing::CommandFixture world;
};

TEST_F(DispatchTest, MatchesNamesExactlyAndAnswersMainBodiesAtOnce) {
  EXPECT_FALSE(call(world.state, "Echo", "{}").has_value());
  EXPECT_FALSE(call(world.state, "echo ", "{}").has_value());
  EXPECT_FALSE(call(world.state, "", "{}").has_value());

  const int before = g_runs;
  EXPECT_EQ(call(world.state, "echo", R"({"seconds":7,"state":"ignored"})"), Reply(json::Value(7)));
  EXPECT_EQ(g_runs, before + 1);
  EXPECT_EQ(call(world.state, "echo", "{}"),
            Reply(std::unexpected(std::string(
                "invalid args `seconds` for command `echo`: command echo missing required key "
                "seconds"))));
  EXPECT_EQ(g_runs, before + 1);
  EXPECT_EQ(call(world.state, "fails", "{}"),
            Reply(std::unexpected(std::string("the body's own text"))));
  EXPECT_EQ(call(world.state, "throws", "{}"), Reply(std::unexpected(std::string("thrown"))));
}

TEST_F(DispatchTest, TaskBodiesRunOnTheSessionsRuntime) {
  EXPECT_EQ(call(world.state, "task", R"({"tag":"t"})"), Reply(json::Value("t on runtime")));
  EXPECT_EQ(call(world.state, "task", R"({"tag":1})"),
            Reply(std::unexpected(std::string(
                "invalid args `tag` for command `task`: invalid type: integer `1`, expected a "
                "string"))));
}

// A task body belongs to the program's task set, so the program's stop ends one that
// still waits, and a command that comes after the stop is not started.
TEST_F(DispatchTest, TaskBodiesAreOwnedByTheTaskSetThatTheStopEnds) {
  auto answered = std::make_shared<std::promise<Reply>>();
  auto answer = answered->get_future();
  ASSERT_TRUE(dispatch_in(kMain, kTasks, kLane, world.state, "waits", json::Object{},
                          [answered](Reply r) { answered->set_value(std::move(r)); }));
  ASSERT_TRUE(testing::eventually([] { return g_waiting.load(); }));
  EXPECT_EQ(world.state->tasks->running(), 1u);

  EXPECT_EQ(world.state->tasks->stop(std::chrono::seconds(5)), 0u);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), Reply(json::Value("cancelled")));

  auto late = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(dispatch_in(kMain, kTasks, kLane, world.state, "task", json::Object{},
                          [late](Reply) { late->store(true); }));
  EXPECT_FALSE(testing::eventually([&] { return late->load(); }, std::chrono::milliseconds(300)));
}

TEST_F(DispatchTest, KeyLaneBodiesRunOnTheKeyLane) {
  EXPECT_EQ(call(world.state, "laned", "{}"), Reply(json::Value("lane")));
  EXPECT_EQ(call(world.state, "laned_throws", "{}"), Reply(std::unexpected(std::string("thrown"))));
  EXPECT_EQ(
      call(nullptr, "laned", "{}"),
      Reply(std::unexpected(std::string("state `state` is not registered for command `laned`"))));
}

TEST_F(DispatchTest, CommandsBeforeTheStateAnswerWithTheStateText) {
  EXPECT_EQ(
      call(nullptr, "echo", R"({"seconds":1})"),
      Reply(std::unexpected(std::string("state `state` is not registered for command `echo`"))));
  EXPECT_EQ(
      call(nullptr, "task", R"({"tag":"t"})"),
      Reply(std::unexpected(std::string("state `state` is not registered for command `task`"))));
  EXPECT_FALSE(call(nullptr, "unknown", "{}").has_value());
}

}  // namespace
}  // namespace kestrelon::commands
