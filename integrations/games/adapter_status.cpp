/*
 * Holds the state an adapter's thread shares with its owner, and copies adapter definitions and
 * status into the records of the adapter list. Each setter and getter locks just its own field,
 * while the snapshot holds all three field locks together so that its texts belong to one moment.
 * A stop request sets a flag and wakes a thread that is waiting between its cycles.
 */
#include "integrations/games/adapter_status.hpp"

namespace kestrelon {

void AdapterStatus::set_file(std::optional<std::string> file) {
  std::lock_guard lock(file_mutex_);
  file_ = std::move(file);
}
void AdapterStatus::set_last_event(std::optional<std::string> event) {
  std::lock_guard lock(last_event_mutex_);
  last_event_ = std::move(event);
}
void AdapterStatus::set_error(std::optional<std::string> error) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(error);
}
std::optional<std::string> AdapterStatus::file() const {
  std::lock_guard lock(file_mutex_);
  return file_;
}
std::optional<std::string> AdapterStatus::last_event() const {
  std::lock_guard lock(last_event_mutex_);
  return last_event_;
}
std::optional<std::string> AdapterStatus::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void AdapterStatus::request_stop() {
  {
    // The flag is atomic, yet it must change under the mutex: otherwise the store and the notify
    // could fall between a waiter's check and its sleep, and the waiter would sleep out the whole
    // duration.
    std::lock_guard lock(stop_mutex_);
    stop_.store(true);
  }
  stop_cv_.notify_all();
}

bool AdapterStatus::wait_unless_stopped(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(stop_mutex_);
  // The predicate is tested before the first sleep, so an earlier request returns true at once,
  // and a spurious wake-up goes on waiting.
  return stop_cv_.wait_for(lock, d, [&] { return stop_.load(); });
}

AdapterStatusSnapshot snapshot_status(const std::string& id, const AdapterStatus& status) {
  AdapterStatusSnapshot s;
  s.id = id;
  // Turns false with the stop request, even if the thread has not ended yet.
  s.running = !status.stop_.load();
  std::lock_guard file_lock(status.file_mutex_);
  s.lines_seen = status.lines_seen.load();
  s.events_fired = status.events_fired.load();
  std::lock_guard event_lock(status.last_event_mutex_);
  std::lock_guard error_lock(status.error_mutex_);
  s.file = status.file_;
  s.last_event = status.last_event_;
  s.error = status.error_;
  return s;
}

// Leaves enabled, status and resolved at their defaults, since the definition does not hold them.
AdapterInfo adapter_info_from(const LogAdapter& def) {
  AdapterInfo info;
  info.id = def.id;
  info.name = def.name;
  info.kind = def.kind;
  info.description = def.description;
  info.preset_id = def.preset_id;
  info.paths = def.paths;
  info.rules = def.rules;
  info.setup = def.setup;
  return info;
}

}  // namespace kestrelon
