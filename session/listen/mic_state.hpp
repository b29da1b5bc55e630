// The microphone listener's state as the session holds it (session/listen runs it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/guarded.hpp"

namespace kestrelon {

// The microphone listener's shared cells while it runs. The listener thread writes them
// without taking a session lock; the status snapshot reads them.
// The session keeps it in `Guarded<std::optional<MicRuntime>> mic` (the `mic` row of the
// lock table in session/session.hpp), whose lock is held while a listener is started or
// stopped (so two never run at once). No other lock of that table is taken while it is
// held; a cell's lock may be, never the other way round.
struct MicRuntime {
  // The listener thread; whoever takes the runtime out of the session joins it.
  std::shared_ptr<std::thread> thread;
  struct Cells {
    std::atomic<bool> stop{false};
    std::atomic<float> level_db{-100.0f};
    std::atomic<bool> speaking{false};
    std::atomic<bool> listening{false};
    Guarded<std::string> device;
    Guarded<std::optional<std::string>> error;
  };
  std::string device_request;
  std::shared_ptr<Cells> cells = std::make_shared<Cells>();
};

}  // namespace kestrelon
