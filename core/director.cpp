/*
 * Turns pushed moments into timed batches of text. director_push renders context moments into the
 * background list and sorts the others into the queue; director_next drops stale items, then
 * answers with a wait or cuts a batch from the queue's front. Releasing a batch neither sets
 * speaking nor starts the gap: the caller sets the flag, and mark_spoken clears it and stamps
 * last_spoken, against which later calls measure.
 */
#include "core/director.hpp"

#include <algorithm>
#include <memory>

#include <spdlog/spdlog.h>

#include "core/module_log.hpp"

namespace kestrelon {

namespace {

constexpr std::size_t kMaxBackground = 3;
constexpr Duration kMaxFollowerAge = std::chrono::seconds(6);
constexpr Duration kMutedWait = std::chrono::milliseconds(500);
constexpr Duration kIdleWait = std::chrono::milliseconds(100);
constexpr Duration kSpeakingWait = std::chrono::milliseconds(50);

spdlog::logger& core_log() {
  static spdlog::logger& logger = module_logger("kestrelon_core");
  return logger;
}

// Time elapsed since `then`; zero when `then` lies ahead.
Duration since(MonoTime now, MonoTime then) {
  return then > now ? Duration::zero() : now - then;
}

template <class T>
void keep_last(std::deque<T>& q, std::size_t limit) {
  while (q.size() > limit)
    q.pop_front();
}

// Splits the queue in one pass, so both parts keep their order. With remove_all the unpaid items
// are discarded, neither returned nor kept.
std::vector<MomentItem> take_if_request(std::vector<MomentItem>& queue, bool remove_all) {
  std::vector<MomentItem> taken;
  std::vector<MomentItem> kept;
  for (auto& item : queue) {
    if (item.request) {
      taken.push_back(std::move(item));
    } else if (!remove_all) {
      kept.push_back(std::move(item));
    }
  }
  queue = std::move(kept);
  return taken;
}

}  // namespace

// The state must not be zero: shifts and xors would leave it zero, and each draw would be 0.
float director_draw(std::uint64_t& state) {
  std::uint64_t s = state;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  state = s;
  // Shifting by 40 leaves 24 bits, which a float holds exactly, so the largest result is 1 - 2^-24
  // and rounding cannot reach 1.
  const auto bits = static_cast<std::uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 40);
  return static_cast<float>(bits) * 0x1p-24f;
}

std::string render_moment(const MomentItem& item, const EventDefs& events) {
  const auto it = events.find(item.event_id);
  const std::string* description =
      it != events.end() && it->second.description ? &*it->second.description : nullptr;
  if (description) {
    if (!item.detail) return *description;
    if (item.event_id == "custom") return *item.detail;
    std::string text;
    text.reserve(description->size() + 2 + item.detail->size());
    text += *description;
    text += ". ";
    text += *item.detail;
    return text;
  }
  if (item.detail) return *item.detail;
  return "Event: " + item.event_id;
}

void director_push(Director& d, MomentItem item, const EventDefs& events) {
  if (item.priority == Priority::context) {
    d.background.push_back(render_moment(item, events));
    keep_last(d.background, kMaxBackground);
    return;
  }
  // A dial of 1.0 or more, or one that is not a number, thins nothing.
  if (item.priority == Priority::low && d.dial < 1.0f) {
    // Draws only for a low moment under a dial below 1.0, so other pushes leave the generator's
    // sequence untouched. A draw equal to the dial is kept.
    const float u = director_draw(d.rng_state);
    if (u > d.dial) {
      core_log().debug("dropped by chattiness dial event={}", item.event_id);
      return;
    }
  }
  if (!item.request) {
    for (auto& queued : d.queue) {
      if (!queued.request && queued.event_id == item.event_id && queued.detail == item.detail) {
        queued.priority = std::max(queued.priority, item.priority);
        // The newer time saves the waiting item from expiry. It keeps its place, because the
        // return skips the sort below; the next push that adds an item reorders the queue.
        queued.queued_at = item.queued_at;
        return;
      }
    }
  }
  d.queue.push_back(std::move(item));
  std::stable_sort(d.queue.begin(), d.queue.end(), [](const MomentItem& a, const MomentItem& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.queued_at < b.queued_at;
  });
}

std::optional<MomentBatch::Wait> director_idle_wait(Director& d) {
  const MonoTime now = d.clock->now();

  // Runs before the mute check, so moments also grow stale and drop out during a mute. At exactly
  // max_age an item still stays.
  std::erase_if(d.queue, [&](const MomentItem& item) {
    return !item.request && since(now, item.queued_at) > d.max_age;
  });

  if (d.hold_until && d.clock->now() < *d.hold_until) return MomentBatch::Wait{kMutedWait};
  if (d.queue.empty()) return MomentBatch::Wait{kIdleWait};
  return std::nullopt;
}

MomentBatch director_next(Director& d, const EventDefs& events) {
  if (std::optional<MomentBatch::Wait> wait = director_idle_wait(d)) return {*wait};
  const MonoTime now = d.clock->now();

  // director_idle_wait returned nothing, so the queue is not empty. This is a reference into the
  // queue and ends with the erase below, hence the copies into the batch.
  const MomentItem& head = d.queue.front();
  if (head.priority != Priority::urgent) {
    if (d.speaking) return {MomentBatch::Wait{kSpeakingWait}};
    if (d.last_spoken) {
      // With the default base of 4 s the gaps are 8 s for low, 4 s for normal and 2 s for high. If
      // the last line ended 1 s ago, a normal head waits 3 s more.
      Duration gap = Duration::max();
      switch (head.priority) {
        case Priority::low:
          gap = d.base_gap * 2;
          break;
        case Priority::normal:
          gap = d.base_gap;
          break;
        case Priority::high:
          gap = d.base_gap / 2;
          break;
        case Priority::context:
        case Priority::urgent:
          break;
      }
      const Duration quiet = since(now, *d.last_spoken);
      if (gap > quiet) return {MomentBatch::Wait{gap - quiet}};
    }
  }

  // Take the head, then the fresh, unpaid, non-urgent items right behind it.
  std::size_t count = 1;
  if (!head.request) {
    // Stops at the first unfit item rather than skipping it, so the batch is always the queue's
    // front and a single erase removes it.
    while (count < d.max_batch && count < d.queue.size()) {
      const MomentItem& next = d.queue[count];
      if (next.request || since(now, next.queued_at) >= kMaxFollowerAge ||
          next.priority == Priority::urgent) {
        break;
      }
      ++count;
    }
  }

  MomentBatch::Batch batch;
  batch.priority = head.priority;
  batch.urgent = head.priority == Priority::urgent;
  batch.persona_override = head.persona_override;
  batch.request = head.request;
  batch.oldest_queued_at = head.queued_at;
  batch.event_ids.reserve(count);
  batch.sources.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const MomentItem& item = d.queue[i];
    if (i > 0) batch.text += " Then: ";
    batch.text += render_moment(item, events);
    batch.event_ids.push_back(item.event_id);
    batch.sources.push_back(item.source);
    // The head need not be the oldest, since priority sorts before time.
    batch.oldest_queued_at = std::min(batch.oldest_queued_at, item.queued_at);
    d.recent_ids.push_back(item.event_id);
  }
  keep_last(d.recent_ids, d.max_recent_ids);
  if (!d.background.empty()) {
    batch.text += " Then: (Background: ";
    for (std::size_t i = 0; i < d.background.size(); ++i) {
      if (i > 0) batch.text += "; ";
      batch.text += d.background[i];
    }
    batch.text += ")";
    d.background.clear();
  }
  d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<std::ptrdiff_t>(count));
  return {std::move(batch)};
}

void mark_spoken(Director& d, std::optional<std::string> line) {
  d.speaking = false;
  d.last_spoken = d.clock->now();
  if (line) {
    d.spoken_lines.push_back(std::move(*line));
    keep_last(d.spoken_lines, d.max_recent_lines);
  }
}

std::vector<MomentItem> director_mute(Director& d, Duration duration) {
  // Replaces any earlier deadline, so a shorter new mute ends a longer one early. The background
  // is left alone and joins the first batch afterwards.
  d.hold_until = saturating_add(d.clock->now(), duration);
  return take_if_request(d.queue, true);
}

std::vector<MomentItem> take_request_items(Director& d) {
  return take_if_request(d.queue, false);
}

std::vector<std::string> recent_event_ids(const Director& d) {
  return {d.recent_ids.begin(), d.recent_ids.end()};
}

std::vector<std::string> recent_lines(const Director& d) {
  return {d.spoken_lines.begin(), d.spoken_lines.end()};
}

MomentItem attach_request(MomentItem item, ViewerRequest request) {
  item.request = std::move(request);
  return item;
}

}  // namespace kestrelon
