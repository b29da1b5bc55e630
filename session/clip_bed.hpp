// The running clip bed (session/clips), as the session and its line pipeline see it, and
// the session's slot for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"

namespace kestrelon {

// The running clip bed (rolling capture of the streamer's mix). Thread-safe.
class ClipBed {
 public:
  virtual ~ClipBed() = default;
  virtual std::string device_name() const = 0;
  // The bed's current contents, oldest sample first.
  virtual std::vector<float> snapshot() const = 0;
};

// The session's clip bed: the one running (replaced by the main loop on the `clip_bed`
// flag) and why the last start failed. Thread-safe: `running` before `error`; a bed is
// released outside the lock, since it joins its capture thread.
struct ClipBedSlot {
  Guarded<std::shared_ptr<ClipBed>> running;
  Guarded<std::optional<std::string>> error;
};

}  // namespace kestrelon
