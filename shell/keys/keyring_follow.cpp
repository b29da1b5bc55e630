#include "shell/keys/keyring_follow.hpp"

#include <algorithm>
#include <utility>

#include "core/blocking_pool.hpp"

namespace kestrelon {

Duration next_reread_pause(Duration pause, const RereadPauses& pauses) {
  if (pause >= pauses.longest / 2) return pauses.longest;
  return std::max(pause * 2, pauses.first);
}

std::shared_ptr<KeyringFollower> KeyringFollower::create(
    const boost::asio::any_io_executor& executor, KeyringFollowOptions options) {
  auto follower = std::make_shared<KeyringFollower>(executor, std::move(options));
  follower->options_.keys.on_read([weak = std::weak_ptr<KeyringFollower>(follower)] {
    if (const std::shared_ptr<KeyringFollower> self = weak.lock()) self->wake_.notify();
  });
  return follower;
}

KeyringFollower::KeyringFollower(const boost::asio::any_io_executor& executor,
                                 KeyringFollowOptions options)
    : options_(std::move(options)), wake_(executor) {}

void KeyringFollower::returned() {
  returned_.store(true);
  wake_.notify();
}

void KeyringFollower::stop() {
  options_.keys.on_read(nullptr);
}

boost::asio::awaitable<void> follow_keyring(std::shared_ptr<KeyringFollower> self) {
  KeyringFollower& f = *self;
  const KeyringFollowOptions& o = f.options_;
  Duration pause = o.pauses.first;
  std::optional<KeySnapshot> told;
  for (;;) {
    // Until the first read has ended there is nothing to follow; its end wakes the task.
    if (!o.keys.has_read()) {
      co_await f.wake_.wait();
      continue;
    }
    const KeySnapshot now = o.keys.snapshot();
    if (told != now) {
      told = now;
      if (o.changed) o.changed();
    }
    // Whether to read again now: after the pause, when a keyring came back, or never (a
    // read of someone else's ended, and what it found is looked at next).
    bool reread = false;
    if (now.keyring == KeyringState::no_answer) {
      if (f.returned_.exchange(false)) {
        reread = true;
      } else {
        // The pause runs from the end of the last read, whoever made it.
        const bool woken = co_await f.wake_.wait_for(*o.clock, pause);
        reread = !woken || f.returned_.exchange(false);
        if (!woken) pause = next_reread_pause(pause, o.pauses);
      }
    } else {
      pause = o.pauses.first;
      co_await f.wake_.wait();
      reread = f.returned_.exchange(false) && o.keys.snapshot().keyring != KeyringState::open;
    }
    if (!reread) continue;
    auto read_again = [keys = o.keys] { keys.refresh(); };
    co_await o.key_lane->run(std::move(read_again));
    // The wake of this task's own read: what it found is looked at next in any case.
    (void)f.wake_.try_take();
  }
}

}  // namespace kestrelon
