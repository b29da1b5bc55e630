// The director: decides which moments become spoken lines and when.
//
// It keeps pending moments in priority order, thins low moments by the chattiness dial,
// merges a repeated moment into the one already waiting, lets stale moments expire,
// holds everything while muted, paces lines by a gap that depends on the head's
// priority, and releases up to three fresh moments at a time as one batch. Context
// moments are never spoken alone: they ride along as background with the next batch.
//
// A plain record without threads, timers or I/O; time comes from the injected clock.
// Not thread-safe: the live session keeps its one director behind a mutex and calls
// every operation (and writes `speaking`, `hold_until` and `dial`) with it held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/content.hpp"
#include "core/enums.hpp"
#include "core/uuid.hpp"

namespace kestrelon {

// The viewer request that paid for a moment.
struct ViewerRequest {
  std::string request_id;
  std::string requested_by;
  bool operator==(const ViewerRequest&) const = default;
};

struct MomentItem {
  // An event id of the active preset, or "custom".
  std::string event_id;
  // The moment's own words (a trigger's context, a heard sentence).
  std::optional<std::string> detail;
  // A persona that must speak this moment instead of the session's (viewer-paid lines).
  std::optional<std::string> persona_override;
  std::optional<ViewerRequest> request;
  MonoTime queued_at{};
  Uuid id;
  Priority priority = Priority::normal;
  TriggerSource source = TriggerSource::webhook;
};

// What director_next answers: wait, or speak a batch.
struct MomentBatch {
  // Nothing to speak now; ask again after the duration or as soon as a moment is pushed.
  struct Wait {
    Duration duration{};
    bool operator==(const Wait&) const = default;
  };
  struct Batch {
    std::string text;
    // Head first.
    std::vector<std::string> event_ids;
    std::vector<TriggerSource> sources;
    std::optional<std::string> persona_override;
    std::optional<ViewerRequest> request;
    MonoTime oldest_queued_at{};
    Priority priority = Priority::normal;
    bool urgent = false;
  };

  std::variant<Wait, Batch> value;

  const Wait* wait() const { return std::get_if<Wait>(&value); }
  const Batch* batch() const { return std::get_if<Batch>(&value); }
  Batch* batch() { return std::get_if<Batch>(&value); }
};

inline constexpr std::uint64_t kDirectorSeed = 0x9E3779B97F4A7C15ull;

struct Director {
  explicit Director(float dial = 1.0f, const Clock& clock = system_clock())
      : dial(dial), clock(&clock) {}

  std::vector<MomentItem> queue;
  // Rendered context moments, oldest first; at most three.
  std::deque<std::string> background;
  // Event ids of released items, oldest first.
  std::deque<std::string> recent_ids;
  // Lines spoken, oldest first.
  std::deque<std::string> spoken_lines;
  Duration base_gap = std::chrono::seconds(4);
  Duration max_age = std::chrono::seconds(12);
  std::size_t max_batch = 3;
  std::size_t max_recent_ids = 10;
  std::size_t max_recent_lines = 5;
  // The chattiness dial: below 1.0 it thins low moments.
  float dial;
  // When the last line ended.
  std::optional<MonoTime> last_spoken;
  // End of the current mute.
  std::optional<MonoTime> hold_until;
  // The thinning generator starts from the same seed in every session, so its decisions
  // repeat from one start of the program to the next.
  std::uint64_t rng_state = kDirectorSeed;
  // A line is in progress (set by the main loop once a batch is taken).
  bool speaking = false;

  const Clock* clock;
};

// Advances the xorshift64* state and returns a fraction in [0, 1).
float director_draw(std::uint64_t& state);

// The text that stands for one moment.
std::string render_moment(const MomentItem& item, const EventDefs& events);

void director_push(Director& d, MomentItem item, const EventDefs& events);
// The waits that need no event definitions, each as director_next answers it: muted, or
// nothing queued once the moments past their age are dropped. Absent otherwise.
std::optional<MomentBatch::Wait> director_idle_wait(Director& d);
MomentBatch director_next(Director& d, const EventDefs& events);
// Ends a line: restarts the gap, and remembers the line when one was spoken.
void mark_spoken(Director& d, std::optional<std::string> line);
// Holds every release for the duration (a deadline past the clock's range is held at its
// end) and empties the queue; returns the items that carry a viewer request.
std::vector<MomentItem> director_mute(Director& d, Duration duration);
// Removes and returns the items that carry a viewer request.
std::vector<MomentItem> take_request_items(Director& d);
std::vector<std::string> recent_event_ids(const Director& d);
std::vector<std::string> recent_lines(const Director& d);
MomentItem attach_request(MomentItem item, ViewerRequest request);

}  // namespace kestrelon
