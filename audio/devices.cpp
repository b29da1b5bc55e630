/*
 * Lists a back end's endpoints and picks one by name, with the same code for both directions. The
 * public functions only fix the direction, and the overloads without a back end use the system's.
 * Nothing is cached: each call enumerates again, and back-end failures come back as device errors.
 * Listing is stricter than choosing, since a device whose format cannot be read is left out of the
 * list but can still be found by name.
 */
#include "audio/devices.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

AudioResult<std::vector<AudioDeviceInfo>> list_devices(DeviceBackend& backend, Direction dir) {
  // A missing or nameless default marks no entry; it does not fail the list.
  std::optional<std::string> default_name;
  if (auto def = backend.default_device(dir); def && *def) default_name = device_name(**def);

  auto all = backend.devices(dir);
  if (!all) return std::unexpected(AudioError::device(std::move(all.error())));
  std::vector<AudioDeviceInfo> out;
  for (const AudioDevice& d : *all) {
    if (d.direction != dir) continue;
    auto name = device_name(d);
    if (!name || !d.config) continue;
    // The default is recognised by its friendly name; with no default name known, is_default is
    // false throughout.
    out.push_back(AudioDeviceInfo{*name, default_name && *default_name == *name, d.config->channels,
                                  d.config->sample_rate});
  }
  return out;
}

// A lower-cased name beside its device. The pointer leads into the enumerated vector, which must
// outlive it and must not grow.
struct Named {
  std::string lower;
  const AudioDevice* device;
};

AudioResult<AudioDevice> find_device(DeviceBackend& backend, std::string_view query,
                                     Direction dir) {
  const bool output = dir == Direction::render;
  const std::string_view trimmed = utf8::trim(query);
  if (trimmed.empty()) {
    auto def = backend.default_device(dir);
    if (!def) return std::unexpected(AudioError::device(std::move(def.error())));
    // The call succeeded but the system has no default, which is a different error from a failed
    // call.
    if (!*def)
      return std::unexpected(output ? AudioError::no_default_output()
                                    : AudioError::no_default_input());
    return std::move(**def);
  }
  const std::string wanted = utf8::ascii_lower(trimmed);

  auto all = backend.devices(dir);
  if (!all) return std::unexpected(AudioError::device(std::move(all.error())));
  std::vector<Named> named;
  for (const AudioDevice& d : *all) {
    if (d.direction != dir || !d.name) continue;
    named.push_back({utf8::ascii_lower(*d.name), &d});
  }
  // Exact matches get a full pass first, so "headphones" finds "Headphones" even when "Headphones
  // (USB)" is enumerated before it.
  for (const Named& n : named)
    if (n.lower == wanted) return *n.device;

  const Named* best = nullptr;
  for (const Named& n : named) {
    if (n.lower.find(wanted) == std::string::npos) continue;
    // Shortest first, then byte order; the first enumerated keeps a tie.
    if (!best || n.lower.size() < best->lower.size() ||
        (n.lower.size() == best->lower.size() && n.lower < best->lower))
      best = &n;
  }
  if (!best) {
    // The error quotes the query untrimmed, as the caller gave it.
    std::string as_given(query);
    return std::unexpected(output ? AudioError::no_such_output(std::move(as_given))
                                  : AudioError::no_such_input(std::move(as_given)));
  }
  // Returned as a copy, because the enumerated vector ends with this call.
  return *best->device;
}

}  // namespace

std::optional<std::string> device_name(const AudioDevice& device) {
  return device.name;
}

AudioResult<std::vector<AudioDeviceInfo>> list_output_devices(DeviceBackend& backend) {
  return list_devices(backend, Direction::render);
}
AudioResult<std::vector<AudioDeviceInfo>> list_input_devices(DeviceBackend& backend) {
  return list_devices(backend, Direction::capture);
}
AudioResult<std::vector<AudioDeviceInfo>> list_output_devices() {
  return list_output_devices(system_audio_backend());
}
AudioResult<std::vector<AudioDeviceInfo>> list_input_devices() {
  return list_input_devices(system_audio_backend());
}

AudioResult<AudioDevice> find_output_device(DeviceBackend& backend, std::string_view name) {
  return find_device(backend, name, Direction::render);
}
AudioResult<AudioDevice> find_input_device(DeviceBackend& backend, std::string_view name) {
  return find_device(backend, name, Direction::capture);
}

}  // namespace kestrelon
