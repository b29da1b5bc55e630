// The live state of a running game adapter, and the records of the adapter list.
//
// AdapterStatus is shared between the registry entry and the adapter's thread. Its
// counters and the stop flag are atomics; `file`, `last_event` and `error` each have
// their own mutex, and a writer holds at most one of them at a time. The snapshot takes
// them nested in the order file, last event, error, so it cannot deadlock with a writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "integrations/games/adapter_defs.hpp"

namespace kestrelon {

struct AdapterStatusSnapshot;

class AdapterStatus {
 public:
  // Non-empty log lines read (log kind); successful polls (League).
  std::atomic<std::uint64_t> lines_seen{0};
  // Moments pushed.
  std::atomic<std::uint64_t> events_fired{0};

  void set_file(std::optional<std::string> file);
  void set_last_event(std::optional<std::string> event);
  void set_error(std::optional<std::string> error);
  std::optional<std::string> file() const;
  std::optional<std::string> last_event() const;
  std::optional<std::string> error() const;

  // Asks the thread to end; it sees the flag between its cycles, and a wait in
  // wait_unless_stopped() ends at once.
  void request_stop();
  bool stop_requested() const { return stop_.load(); }
  // Sleeps for the duration or until a stop is asked for; true when stopped.
  bool wait_unless_stopped(std::chrono::steady_clock::duration d);

  // Set by the thread as the very last thing it does, so its owner can join it at once.
  void mark_ended() { ended_.store(true); }
  bool ended() const { return ended_.load(); }

 private:
  friend AdapterStatusSnapshot snapshot_status(const std::string&, const AdapterStatus&);
  mutable std::mutex file_mutex_;
  mutable std::mutex last_event_mutex_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> file_;
  std::optional<std::string> last_event_;
  std::optional<std::string> error_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
};

// A copy of one running adapter's state for the list.
struct AdapterStatusSnapshot {
  std::string id;
  bool running = false;
  std::optional<std::string> file;
  std::uint64_t lines_seen = 0;
  std::uint64_t events_fired = 0;
  std::optional<std::string> last_event;
  std::optional<std::string> error;
  bool operator==(const AdapterStatusSnapshot&) const = default;
};

AdapterStatusSnapshot snapshot_status(const std::string& id, const AdapterStatus& status);

// One entry of the adapter list: the definition's fields, whether it is enabled, the
// running adapter's state, and the log file it would watch now.
struct AdapterInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::string description;
  std::optional<std::string> preset_id;
  std::vector<std::string> paths;
  std::vector<Rule> rules;
  std::string setup;
  bool enabled = false;
  std::optional<AdapterStatusSnapshot> status;
  std::optional<std::string> resolved;
  bool operator==(const AdapterInfo&) const = default;
};

AdapterInfo adapter_info_from(const LogAdapter& def);

template <>
struct json::Record<AdapterStatusSnapshot> {
  using S = AdapterStatusSnapshot;
  static constexpr std::string_view name = "AdapterStatusSnapshot";
  static constexpr auto fields = std::tuple{json::required("id", &S::id),
                                            json::required("running", &S::running),
                                            json::optional("file", &S::file),
                                            json::required("lines_seen", &S::lines_seen),
                                            json::required("events_fired", &S::events_fired),
                                            json::optional("last_event", &S::last_event),
                                            json::optional("error", &S::error)};
};

template <>
struct json::Record<AdapterInfo> {
  using A = AdapterInfo;
  static constexpr std::string_view name = "AdapterInfo";
  static constexpr auto fields = std::tuple{json::required("id", &A::id),
                                            json::required("name", &A::name),
                                            json::required("kind", &A::kind),
                                            json::required("description", &A::description),
                                            json::optional("preset_id", &A::preset_id),
                                            json::required("paths", &A::paths),
                                            json::required("rules", &A::rules),
                                            json::required("setup", &A::setup),
                                            json::required("enabled", &A::enabled),
                                            json::optional("status", &A::status),
                                            json::optional("resolved", &A::resolved)};
};

}  // namespace kestrelon
