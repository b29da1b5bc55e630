#include "api/activity_log.hpp"

#include <algorithm>
#include <utility>

namespace kestrelon {

ActivityLog::ActivityLog() = default;

void ActivityLog::emit(ActivityEntry entry) {
  {
    std::lock_guard lock(mutex_);
    history_.push_back(entry);
    while (history_.size() > kActivityHistory)
      history_.pop_front();
  }
  // Appended before it is sent, so a subscriber never sees an entry that is not yet in
  // the history. With nobody subscribed the broadcast simply reaches nobody.
  channel_.send(std::move(entry));
}

std::vector<ActivityEntry> ActivityLog::recent(std::size_t count) const {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(count, history_.size());
  return std::vector<ActivityEntry>(history_.end() - static_cast<std::ptrdiff_t>(n),
                                    history_.end());
}

ActivityLog::Receiver ActivityLog::subscribe(const boost::asio::any_io_executor& executor) {
  return channel_.subscribe(executor);
}

ActivityEntry with_request(ActivityEntry entry, const std::optional<ViewerRequest>& request) {
  if (request) {
    entry.requested_by = request->requested_by;
    entry.request_id = request->request_id;
  }
  return entry;
}

}  // namespace kestrelon
