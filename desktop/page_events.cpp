#include "desktop/page_events.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/json.hpp"

namespace kestrelon::desktop {

PageEventQueue::PageEventQueue(std::vector<std::string> latest_only)
    : latest_only_(std::move(latest_only)) {}

bool PageEventQueue::push(std::string_view name, std::string payload) {
  std::lock_guard lock(mutex_);
  const bool latest_only =
      std::find(latest_only_.begin(), latest_only_.end(), name) != latest_only_.end();
  if (latest_only) {
    // The one waiting is near the back: it went there when it came.
    auto older = std::find_if(waiting_.rbegin(), waiting_.rend(),
                              [&](const Waiting& w) { return w.name == name; });
    if (older != waiting_.rend()) waiting_.erase(std::next(older).base());
  }
  if (waiting_.size() >= kPageEventsMax) {
    // The oldest goes, as an entry that a slow reader of the activity broadcast misses;
    // a status stays, it is one of a kind.
    auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                               [](const Waiting& w) { return !w.latest_only; });
    waiting_.erase(oldest != waiting_.end() ? oldest : waiting_.begin());
    ++dropped_;
  }
  waiting_.push_back({std::string(name), std::move(payload), latest_only});
  return !std::exchange(busy_, true);
}

std::optional<std::string> PageEventQueue::take_script() {
  std::deque<Waiting> batch;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return std::nullopt;
    }
    batch.swap(waiting_);
  }
  // The events go as one JSON text that the page parses: each payload reaches the
  // page as written, and as a JSON text, never as script.
  std::string list = "[";
  for (const Waiting& w : batch) {
    if (list.size() > 1) list += ',';
    json::append_quoted(list, w.name);
    list += ',';
    list += w.payload;
  }
  list += ']';
  std::string script =
      "(function(d,e){if(typeof d==='function')for(var i=0;i+1<e.length;i+=2)d(e[i],e[i+1]);})"
      "(window.__kestrelonDeliver,JSON.parse(";
  json::append_quoted(script, list);
  script += "));void 0";
  return script;
}

std::size_t PageEventQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::uint64_t PageEventQueue::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

}  // namespace kestrelon::desktop
