// The device layer on the sound server (PulseAudio, or PipeWire's pulse server) through
// libpulse. Endpoints are sinks (render) and sources (capture, monitors included); the
// friendly name is the description a user sees, the default format the endpoint's own
// sample format. Each stream has its own connection and threaded main loop, whose
// thread is the stream's device thread.
//
// Thread-safe: every query opens its own short connection.
#pragma once

#include "audio/device.hpp"

namespace kestrelon::pulse {

class PulseBackend final : public DeviceBackend {
 public:
  std::expected<std::vector<AudioDevice>, std::string> devices(Direction d) override;
  std::expected<std::optional<AudioDevice>, std::string> default_device(Direction d) override;
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice& device, const StreamConfig& config, RenderCallback data,
      StreamErrorCallback error) override;
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice& device, const StreamConfig& config, CaptureCallback data,
      StreamErrorCallback error) override;
};

}  // namespace kestrelon::pulse
