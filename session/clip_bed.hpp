// The running clip bed (session/clips), as the session and its line pipeline see it, and
// the session's slot for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "session/device_health.hpp"

namespace kestrelon {

// The running clip bed (rolling capture of the streamer's mix). Thread-safe.
class ClipBed {
 public:
  virtual ~ClipBed() = default;
  virtual std::string device_name() const = 0;
  // The bed's current contents, oldest sample first.
  virtual std::vector<float> snapshot() const = 0;
  // Why it records nothing any more (its stream failed: the sound server went, the
  // device was removed); nothing while it records.
  virtual std::optional<std::string> failure() const = 0;
};

// A bed whose stream failed, while it is opened again: what was asked for, and when.
struct LostBed {
  std::string request;
  std::uint32_t seconds = 0;
  DeviceHealth health;
};

// The session's clip bed: the one running (replaced by the main loop on the `clip_bed`
// flag, and when it has to be opened again), why the last start failed, and the lost
// one. Thread-safe: `running` before `error`, `lost` alone; a bed is released outside the
// lock, since it joins its capture thread.
struct ClipBedSlot {
  Guarded<std::shared_ptr<ClipBed>> running;
  Guarded<std::optional<std::string>> error;
  Guarded<std::optional<LostBed>> lost;
};

// True when the main loop has to apply the clip bed although nothing asked for it: the
// running bed's stream failed, a lost bed's next reopen is due, or a reopened one has
// stayed up long enough to be told back.
inline bool clip_bed_needs_reopen(ClipBedSlot& bed, MonoTime now) {
  const bool failed = bed.running.with(
      [](const std::shared_ptr<ClipBed>& b) { return b && b->failure().has_value(); });
  return failed || bed.lost.with([&](const std::optional<LostBed>& lost) {
    return lost && lost->health.due(now);
  });
}

}  // namespace kestrelon
