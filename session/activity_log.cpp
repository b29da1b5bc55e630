#include "session/activity_log.hpp"

#include <algorithm>
#include <utility>

namespace kestrelon {

ActivityLog::ActivityLog() = default;

void ActivityLog::emit(ActivityEntry entry) {
  // Appended and sent under one lock, so that `open` splits the entries exactly between
  // its copy and its receiver. Sending never waits: a slow receiver only lags.
  std::lock_guard lock(mutex_);
  history_.push_back(entry);
  while (history_.size() > kActivityHistory)
    history_.pop_front();
  channel_.send(std::move(entry));
}

std::vector<ActivityEntry> ActivityLog::recent_locked(std::size_t count) const {
  const std::size_t n = std::min(count, history_.size());
  return std::vector<ActivityEntry>(history_.end() - static_cast<std::ptrdiff_t>(n),
                                    history_.end());
}

std::vector<ActivityEntry> ActivityLog::recent(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return recent_locked(count);
}

ActivityLog::Opened ActivityLog::open(std::size_t count,
                                      const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  return Opened{recent_locked(count), channel_.subscribe(executor)};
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
