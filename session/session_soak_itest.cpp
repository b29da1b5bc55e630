// A long run: 500 moments of mixed priorities with random provider failures, mutes and
// settings changes. Nothing may hang, the history never holds more than 200 entries, and
// every line that starts writing ends with `spoke`, `skipped` or `error`.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "session/session.hpp"
#include "testing/fake_audio_backend.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Replies at random: a line, a skip, a failure to start, or a stream that breaks.
class RandomWriter final : public Writer {
 public:
  std::string_view name() const override { return "hosted"; }
  Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest) override {
    int pick = 0;
    {
      std::lock_guard lock(mutex_);
      pick = std::uniform_int_distribution<int>(0, 9)(rng_);
    }
    if (pick == 0) co_return std::unexpected(ProviderError::http("refused"));
    auto w = std::make_shared<testing::ScriptedWriter>();
    std::vector<testing::ReplyItem> items;
    if (pick == 1) {
      items = {std::string("Hmm [SKIP]")};
    } else if (pick == 2) {
      items = {std::string("That was a rather long opening remark, to be cut. "),
               ProviderError::protocol("stream broke")};
    } else {
      items = {std::string("Nice. "), std::string("Very nice indeed, friend.")};
    }
    w->reply(std::move(items));
    WriteRequest request;
    co_return co_await w->write(std::move(request));
  }

 private:
  std::mutex mutex_;
  std::mt19937 rng_{7};
};

constexpr std::string_view kSoakOver = "soak over";

TEST(SessionSoak, FiveHundredMomentsEndWell) {
  // Declared before the runtime: its tasks use them until it is gone.
  ManualClock clock;
  testing::FakeRenderBackend backend;
  testing::Runtime runtime;
  testing::ContentTree tree;
  backend.recording = false;
  SessionSettings settings = testing::arena_settings();
  SessionOptions o = testing::fake_output_options(runtime, clock, backend);
  auto session = *session_new(tree.roots, settings, std::move(o));
  auto speaker = std::make_shared<testing::ScriptedSpeaker>("hosted", 24000, 480);
  set_writer(*session, std::make_shared<RandomWriter>());
  set_speaker(*session, speaker);

  // Follows the broadcast: each `writing` must be closed before the next one.
  std::atomic<int> open_lines{0};
  std::atomic<int> unclosed{0};
  std::atomic<int> lines{0};
  std::atomic<bool> lagged{false};
  std::atomic<bool> follower_done{false};
  auto rx = std::make_shared<ActivityLog::Receiver>(
      subscribe_activity(*session, runtime.io.get_executor()));
  asio::co_spawn(
      runtime.io,
      [&, rx]() -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await rx->recv();
          using Kind = ActivityLog::Channel::Received::Kind;
          if (got.kind == Kind::closed || (got.value && got.value->message == kSoakOver)) {
            follower_done = true;
            co_return;
          }
          if (got.kind == Kind::lagged) {
            lagged = true;
            continue;
          }
          switch (got.value->kind) {
            case ActivityKind::writing:
              if (open_lines.exchange(1) == 1) ++unclosed;
              ++lines;
              break;
            case ActivityKind::spoke:
            case ActivityKind::skipped:
            case ActivityKind::error:
              open_lines = 0;
              break;
            default:
              break;
          }
        }
      },
      asio::detached);

  session_start(session);
  std::mt19937 rng(11);
  const std::vector<std::string> events = {"kill", "death", "ace", "loot", "clutch"};
  const std::vector<Priority> priorities = {Priority::context, Priority::low, Priority::normal,
                                            Priority::high, Priority::urgent};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 3) {
      mute_for(*session, std::uniform_int_distribution<int>(0, 3)(rng));
    } else if (roll < 5) {
      unmute(*session);
    } else if (roll < 8) {
      SessionSettings next = settings_snapshot(*session);
      next.persona_id = roll % 2 ? "alpha" : "beta";
      next.volume = static_cast<std::uint8_t>(rng() % 120);
      ASSERT_TRUE(update_settings(*session, next).has_value());
    } else if (roll < 10) {
      speaker->fail_push_at = roll % 2 ? std::optional<int>(0) : std::nullopt;
    }
    const auto& event = events[rng() % events.size()];
    std::optional<Priority> priority;
    if (rng() % 2) priority = priorities[rng() % priorities.size()];
    ASSERT_TRUE(push_event(*session, TriggerSource::webhook, event, std::nullopt, priority));
    // Let the loop take it: time passes in steps, the line runs on real time.
    for (int step = 0; step < 3; ++step) {
      clock.advance(1500ms);
      std::this_thread::sleep_for(1ms);
      ASSERT_LE(recent_entries(*session, 1000).size(), 200u);
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, 90s) << "stuck at moment " << i;
  }
  // Let the last line finish.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((session->loop.busy || open_lines) && std::chrono::steady_clock::now() < until) {
    clock.advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(session->loop.busy.load());
  EXPECT_EQ(open_lines.load(), 0);
  EXPECT_EQ(unclosed.load(), 0);
  EXPECT_FALSE(lagged.load());
  EXPECT_GT(lines.load(), 100);
  EXPECT_GT(status_snapshot(*session).lines_spoken, 20u);

  // The follower uses this test's locals: it must end before they go, and no receiver may
  // still wait when the runtime is torn down.
  emit(*session, activity_entry_from_str(ActivityKind::status, std::string(kSoakOver)));
  const auto follower_until = std::chrono::steady_clock::now() + 5s;
  while (!follower_done && std::chrono::steady_clock::now() < follower_until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(follower_done.load());
}

}  // namespace
}  // namespace kestrelon
