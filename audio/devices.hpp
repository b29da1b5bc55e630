// Device lists and the choice of a device by the name a user typed or picked.
//
// Names are the friendly names of the platform (on Linux the sound server's sink and
// source descriptions). A blank name means the system default; otherwise an exact match
// ignoring ASCII case wins, then the shortest name that contains the query. A name never
// falls back to the default device.
//
// Every function is a synchronous call into the back end, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/device.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

AudioResult<std::vector<AudioDeviceInfo>> list_output_devices(DeviceBackend& backend);
AudioResult<std::vector<AudioDeviceInfo>> list_input_devices(DeviceBackend& backend);
AudioResult<std::vector<AudioDeviceInfo>> list_output_devices();
AudioResult<std::vector<AudioDeviceInfo>> list_input_devices();

AudioResult<AudioDevice> find_output_device(DeviceBackend& backend, std::string_view name);
AudioResult<AudioDevice> find_input_device(DeviceBackend& backend, std::string_view name);

// The device's friendly name, or nothing when the layer could not read it.
std::optional<std::string> device_name(const AudioDevice& device);

inline std::string_view trim_unicode_space(std::string_view s) {
  return utf8::trim(s);
}

}  // namespace kestrelon
