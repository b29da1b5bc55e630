// The session's audio output: the open stream, the device it was asked for, and its
// health after a failure. open_output and usable_output (session/session_settings.cpp)
// open and replace the stream; a line and a played clip each take a copy of it for as
// long as they play.
//
// Thread safety: `stream` before `request`, which is only taken under it (the two are
// written together); `health` alone, never with either. Each is held only for a copy or
// a short update; a stream is released outside the lock, since it stops its device.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_error.hpp"
#include "core/guarded.hpp"
#include "session/device_health.hpp"

namespace kestrelon {

class OutputStream;  // audio/output.hpp

// Opens an output device by name with the given seconds of ring buffer.
using OutputOpener = std::function<std::expected<std::shared_ptr<OutputStream>, AudioError>(
    std::string_view device, float seconds)>;

struct OutputPort {
  // None until the first open, and after a failed stream was dropped.
  RwSlot<std::shared_ptr<OutputStream>> stream;
  // The device name the open stream was asked for, so that a failed change of device is
  // tried again by the next update.
  Guarded<std::optional<std::string>> request;
  // Lost after the session's own stream failed, until a reopen succeeds.
  Guarded<DeviceHealth> health;
};

}  // namespace kestrelon
