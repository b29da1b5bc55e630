#include "shell/keys/keyring_follow.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/blocking_pool.hpp"
#include "core/task_set.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

TEST(KeyringFollow, PausesDoubleFromTwoSecondsUpToAMinute) {
  const RereadPauses pauses;
  Duration pause = pauses.first;
  std::vector<Duration> seen;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(pause);
    pause = next_reread_pause(pause, pauses);
  }
  const std::vector<Duration> expected = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(seen, expected);
}

// A follower on a keyring of the test's own, with its task on a runtime, its reads on a
// lane and its pauses on a clock that moves only when the test says.
class KeyringFollowTest : public ::testing::Test {
 protected:
  void start(KeyringState state) {
    store_->state = state;
    store_->entries["anthropic_api_key"] = "sk-ant-stored";
    KeyringFollowOptions options;
    options.keys = keys_;
    options.key_lane = lane_;
    options.clock = &clock_;
    options.changed = [this] { ++changed_; };
    follower_ = KeyringFollower::create(runtime_.io.get_executor(), std::move(options));
    tasks_.spawn(follow_keyring(follower_));
    // The start's first read, on the lane.
    boost::asio::post(lane_->executor(), [keys = keys_] { (void)keys.snapshot(); });
    // The follower has looked at what the first read found.
    ASSERT_TRUE(testing::eventually([&] { return changed_.load() == 1; }));
  }
  void TearDown() override {
    if (follower_) follower_->stop();
    EXPECT_EQ(tasks_.stop(5000ms), 0u);
    lane_->join();
  }

  // Still `reads` reads, with no pause under way, a little while after a step that must
  // not lead to a read.
  bool quiet(int reads) {
    std::this_thread::sleep_for(50ms);
    return store_reads() == reads && clock_.sleepers() == 0;
  }
  // The follower waits out a pause after `reads` reads (a pause begins only once a read
  // has ended); with `pausing` false, no pause is under way.
  bool settled(int reads, bool pausing = true) {
    return testing::eventually(
        [&] { return store_reads() == reads && clock_.sleepers() == (pausing ? 1u : 0u); });
  }
  int store_reads() { return reads_.load(); }

  testing::Runtime runtime_;
  ManualClock clock_;
  std::shared_ptr<testing::MemoryCredentialStore> store_ =
      std::make_shared<testing::MemoryCredentialStore>();
  std::atomic<int> reads_{0};
  KeyStore keys_{store_};
  std::shared_ptr<BlockingPool> lane_ = std::make_shared<BlockingPool>(1);
  TaskSet tasks_{runtime_.io.get_executor()};
  std::shared_ptr<KeyringFollower> follower_;
  std::atomic<int> changed_{0};

  void SetUp() override {
    store_->on_read = [this] { ++reads_; };
  }
};

// A keyring that does not answer is read again after each pause, from the end of the
// last read: 2 s, 4 s ... up to a minute; once it answers, its keys are there, whoever
// shows them is told, and no pause follows.
TEST_F(KeyringFollowTest, ASilentKeyringIsReadAgainAfterGrowingPausesUntilItAnswers) {
  start(KeyringState::no_answer);
  int reads = 1;
  ASSERT_TRUE(settled(reads));
  EXPECT_EQ(changed_.load(), 1);
  for (const Duration pause : std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    clock_.advance(pause - 1ms);
    EXPECT_TRUE(settled(reads)) << "read before its pause of " << pause.count();
    clock_.advance(1ms);
    ++reads;
    ASSERT_TRUE(settled(reads)) << "no read after a pause of " << pause.count();
  }
  // Nothing changed while it stayed silent.
  EXPECT_EQ(changed_.load(), 1);
  EXPECT_EQ(keys_.read_key(KeyKind::anthropic), std::nullopt);

  store_->state = KeyringState::open;
  clock_.advance(60s);
  ASSERT_TRUE(testing::eventually([&] { return changed_.load() == 2; }));
  EXPECT_EQ(keys_.read_key(KeyKind::anthropic), "sk-ant-stored");
  EXPECT_TRUE(settled(reads + 1, false));
  clock_.advance(1h);
  EXPECT_TRUE(quiet(reads + 1));
}

// A keyring that comes back is read at once when the last read could not tell what it
// holds (silent, refusing, locked); one that is open is left alone, and a locked keyring
// is not read again by itself.
TEST_F(KeyringFollowTest, AKeyringThatComesBackIsReadAtOnceUnlessItWasOpen) {
  start(KeyringState::locked);
  clock_.advance(1h);
  EXPECT_TRUE(quiet(1));

  store_->state = KeyringState::no_answer;
  follower_->returned();
  ASSERT_TRUE(settled(2));
  // The pause starts again from this read.
  clock_.advance(1999ms);
  EXPECT_TRUE(settled(2));

  store_->state = KeyringState::open;
  follower_->returned();
  ASSERT_TRUE(testing::eventually([&] { return changed_.load() == 3; }));
  EXPECT_EQ(keys_.read_key(KeyKind::anthropic), "sk-ant-stored");
  follower_->returned();
  clock_.advance(1h);
  EXPECT_TRUE(quiet(3));
}

// A read made elsewhere (a Retry) that gets no answer after the keyring had answered is
// followed by reads of its own.
TEST_F(KeyringFollowTest, AReadElsewhereThatGetsNoAnswerIsFollowedUp) {
  start(KeyringState::open);
  ASSERT_TRUE(settled(1, false));
  store_->state = KeyringState::no_answer;
  keys_.refresh();
  ASSERT_TRUE(settled(2));
  EXPECT_TRUE(testing::eventually([&] { return changed_.load() == 2; }));
  clock_.advance(2s);
  EXPECT_TRUE(settled(3));
}

}  // namespace
}  // namespace kestrelon
