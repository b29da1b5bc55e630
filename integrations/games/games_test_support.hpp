// A sink that records what adapters push and emit, for the adapter tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integrations/games/adapter_sink.hpp"

namespace kestrelon::testing {

// One mutex covers the recordings and the refusal text, so a test may read while an adapter thread
// pushes. Readers get copies that later pushes do not change.
class RecordingSink final : public AdapterSink {
 public:
  struct Moment {
    std::string event;
    std::optional<std::string> context;
    bool operator==(const Moment&) const = default;
  };

  std::expected<void, std::string> push_moment(std::string_view event_id,
                                               std::optional<std::string> context) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal is looked at, so a refused push still appears in moments().
    moments_.push_back(Moment{std::string(event_id), std::move(context)});
    if (refuse_) return std::unexpected(*refuse_);
    return {};
  }
  void emit(ActivityKind kind, std::string message) override {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(kind, std::move(message));
  }

  std::vector<Moment> moments() const {
    std::lock_guard lock(mutex_);
    return moments_;
  }
  std::vector<std::pair<ActivityKind, std::string>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Locks through moments(); taking the mutex here as well would deadlock, as it is not recursive.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& m : moments())
      out.push_back(m.event);
    return out;
  }
  // Forgets the recordings but keeps a refusal that was set.
  void clear() {
    std::lock_guard lock(mutex_);
    moments_.clear();
    entries_.clear();
  }
  void refuse_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Moment> moments_;
  std::vector<std::pair<ActivityKind, std::string>> entries_;
  // While this holds a text, even an empty one, each push fails with it; nullopt accepts pushes
  // again.
  std::optional<std::string> refuse_;
};

}  // namespace kestrelon::testing
