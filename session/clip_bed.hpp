// The running clip bed (session/clips), as the session and its line pipeline see it.
#pragma once

#include <string>
#include <vector>

namespace kestrelon {

// The running clip bed (rolling capture of the streamer's mix). Thread-safe.
class ClipBed {
 public:
  virtual ~ClipBed() = default;
  virtual std::string device_name() const = 0;
  // The bed's current contents, oldest sample first.
  virtual std::vector<float> snapshot() const = 0;
};

}  // namespace kestrelon
