// The events on their way to the page: any thread pushes, the main thread takes what
// waits as one script and, once the page has run it, the next. A newer event of a kind of
// which only the latest counts (a status) replaces one still waiting, and beyond the
// bound the oldest are dropped and counted.
//
// Thread safety: every member may be called from any thread (one mutex, held only for
// the queue's own update). It holds no window object, so that a producer may keep it
// alive from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::desktop {

// Events waiting for the page: beyond the first bound a producer that can wait is asked
// to (backlog), beyond the second the oldest are dropped.
inline constexpr std::size_t kPageEventsBacklog = 256;
inline constexpr std::size_t kPageEventsMax = 1024;

class PageEventQueue {
 public:
  // The names of the events of which only the latest counts.
  explicit PageEventQueue(std::vector<std::string> latest_only);

  // Queues the event with its payload's JSON text. True when the caller must have the
  // main loop take the events: nothing was on its way before.
  bool push(std::string_view name, std::string payload);

  // The script that delivers what waits to window.__kestrelonDeliver, one event at a
  // time in the order they came; nothing (and the queue idle) when nothing waits.
  std::optional<std::string> take_script();

  std::size_t waiting() const;
  // The events dropped since the last call.
  std::uint64_t take_dropped();

 private:
  struct Waiting {
    std::string name;
    std::string payload;
    bool latest_only = false;
  };

  const std::vector<std::string> latest_only_;
  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;
  // A batch is on its way: taken, or in the page.
  bool busy_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace kestrelon::desktop
