#include "audio/devices.hpp"

#include <algorithm>

namespace kestrelon {

namespace {

// Decodes the code point that starts at s[i]; 0xFFFD and a length of 1 for bad bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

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
    out.push_back(AudioDeviceInfo{*name, default_name && *default_name == *name, d.config->channels,
                                  d.config->sample_rate});
  }
  return out;
}

struct Named {
  std::string lower;
  const AudioDevice* device;
};

AudioResult<AudioDevice> find_device(DeviceBackend& backend, std::string_view query,
                                     Direction dir) {
  const bool output = dir == Direction::render;
  const std::string_view trimmed = trim_unicode_space(query);
  if (trimmed.empty()) {
    auto def = backend.default_device(dir);
    if (!def) return std::unexpected(AudioError::device(std::move(def.error())));
    if (!*def)
      return std::unexpected(output ? AudioError::no_default_output()
                                    : AudioError::no_default_input());
    return std::move(**def);
  }
  const std::string wanted = ascii_lower(trimmed);

  auto all = backend.devices(dir);
  if (!all) return std::unexpected(AudioError::device(std::move(all.error())));
  std::vector<Named> named;
  for (const AudioDevice& d : *all) {
    if (d.direction != dir || !d.name) continue;
    named.push_back({ascii_lower(*d.name), &d});
  }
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
    std::string as_given(query);
    return std::unexpected(output ? AudioError::no_such_output(std::move(as_given))
                                  : AudioError::no_such_input(std::move(as_given)));
  }
  return *best->device;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start])))
      --start;
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
