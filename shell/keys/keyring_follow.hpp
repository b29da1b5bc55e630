// The keyring followed while the program runs: a read that got no answer is made again by
// itself, after a pause that grows (2 s, doubling up to 60 s), and at once when a keyring
// comes back (another takes the place of one that stopped, or one starts where none ran),
// so that a keyring that answers late gives the session its keys without a click. A
// locked keyring is not read again by itself: it answers, and the streamer unlocks it; nor
// is one that refused, until a keyring comes back. Each read that changes the keys
// rebuilds the providers through the key store's own change; each that changes what is
// known (the keys or the keyring's state) is told to whoever shows it (the page).
//
// Thread safety: returned() may be called from any thread (the watch's); the task runs on
// the runtime and makes its reads on the key lane. The follower's state is a wake, an
// atomic flag and what was last told, which only the task touches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/wake.hpp"
#include "shell/keys/key_store.hpp"

namespace kestrelon {

class BlockingPool;

// The pauses between reads of a keyring that does not answer.
struct RereadPauses {
  Duration first = std::chrono::seconds(2);
  Duration longest = std::chrono::seconds(60);
};

// The pause after `pause`: twice as long, at most `longest`.
Duration next_reread_pause(Duration pause, const RereadPauses& pauses);

struct KeyringFollowOptions {
  KeyStore keys{nullptr};
  // Where the reads wait for the keyring.
  std::shared_ptr<BlockingPool> key_lane;
  // Must outlive the follower's task.
  const Clock* clock = &system_clock();
  RereadPauses pauses;
  // What is known of the keys changed (the keys, or the keyring's state or its reason);
  // on a runtime thread. May be empty.
  std::function<void()> changed;
};

class KeyringFollower {
 public:
  // Listens to the key store's reads from now on (its one read listener).
  static std::shared_ptr<KeyringFollower> create(const boost::asio::any_io_executor& executor,
                                                 KeyringFollowOptions options);
  KeyringFollower(const boost::asio::any_io_executor& executor, KeyringFollowOptions options);
  KeyringFollower(const KeyringFollower&) = delete;
  KeyringFollower& operator=(const KeyringFollower&) = delete;

  // A keyring came back: one that cannot tell what it holds is read again at once.
  void returned();
  // Stops listening to the key store; the task is stopped by its owner's cancellation.
  void stop();

  friend boost::asio::awaitable<void> follow_keyring(std::shared_ptr<KeyringFollower> self);

 private:
  KeyringFollowOptions options_;
  // A read of the key store ended, or a keyring came back.
  WakeNotify wake_;
  std::atomic<bool> returned_{false};
};

// The follower's task: runs until it is cancelled (its owner's stop).
boost::asio::awaitable<void> follow_keyring(std::shared_ptr<KeyringFollower> self);

}  // namespace kestrelon
