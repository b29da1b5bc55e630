// What the program offers to choose from, in the one form the page's commands and the
// local API both answer with: the content catalog (personas, presets, vibes, situations
// and the notice about game names) and the audio device lists. The page's catalog carries
// more of each card than the API's reply; both come from the same content set and the
// same device listing.
//
// Thread safety: pure functions of their arguments; the device lists block on the back
// end.
#pragma once

#include <vector>

#include "core/content_store.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_written.hpp"
#include "core/status.hpp"

namespace kestrelon {

class DeviceBackend;

// The render and capture devices of a back end.
struct AudioDevices {
  std::vector<AudioDeviceInfo> output;
  std::vector<AudioDeviceInfo> input;
};

// The back end's devices; a list that cannot be read is empty.
AudioDevices audio_devices(DeviceBackend& backend);

// The page's catalog (get_content): every persona as a card, every preset with its moment
// definitions, the vibes and the situations with their labels, the notice, and the user's
// files that the load passed over when there are any.
json::Written content_catalog(const ContentSet& content);

// The GET /content reply for a content set.
json::Value content_reply(const ContentSet& content);
// The GET /devices reply; a list that cannot be read is empty.
json::Value devices_reply(DeviceBackend& backend);

template <>
struct json::Record<AudioDevices> {
  static constexpr std::string_view name = "AudioDevices";
  static constexpr auto fields = std::tuple{json::required("output", &AudioDevices::output),
                                            json::required("input", &AudioDevices::input)};
};

}  // namespace kestrelon
