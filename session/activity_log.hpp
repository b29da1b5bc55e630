// The session's activity log: the last 200 entries for readers that arrive late, and a
// broadcast of every new entry (capacity 256) to live subscribers.
//
// Thread-safe: emit() from any thread, also while the caller holds other session locks;
// the history mutex is innermost and held only for an append or a copy. emit() never
// waits for a subscriber.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/activity.hpp"
#include "core/broadcast.hpp"
#include "core/director.hpp"

namespace kestrelon {

inline constexpr std::size_t kActivityHistory = 200;
inline constexpr std::size_t kActivityChannel = 256;

class ActivityLog {
 public:
  using Channel = Broadcast<ActivityEntry>;
  using Receiver = Channel::Receiver;

  ActivityLog();

  void emit(ActivityEntry entry);
  // The last `count` entries, oldest first.
  std::vector<ActivityEntry> recent(std::size_t count) const;
  Receiver subscribe(const boost::asio::any_io_executor& executor);

  // The last `count` entries and a receiver of every later one, taken together: an entry
  // emitted meanwhile is in exactly one of the two.
  struct Opened {
    std::vector<ActivityEntry> recent;
    Receiver receiver;
  };
  Opened open(std::size_t count, const boost::asio::any_io_executor& executor);

 private:
  std::vector<ActivityEntry> recent_locked(std::size_t count) const;

  mutable std::mutex mutex_;
  std::deque<ActivityEntry> history_;
  Channel channel_{kActivityChannel};
};

// With a request, `requested_by` and `request_id` become copies of it.
ActivityEntry with_request(ActivityEntry entry, const std::optional<ViewerRequest>& request);

}  // namespace kestrelon
