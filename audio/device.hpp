// The platform's audio devices, behind one narrow interface: lists of render and capture
// endpoints with their friendly names and default formats, the default endpoint of each
// direction, and shared-mode streams whose callback runs on the device's own thread.
// The Linux back end speaks to the sound server through libpulse (audio/pulse/); tests
// substitute a back end whose callbacks they drive by hand.
//
// Threads: every DeviceBackend call is synchronous and may be made from any thread; a
// back end keeps no state between calls that a caller could observe. A stream's data
// callback and error callback run on the stream's device thread, never concurrently with
// each other; they must not block. Destroying a stream stops it and returns only once no
// callback is running or will run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

enum class Direction : std::uint8_t { render, capture };

// What a device delivers or accepts natively. Only f32, i16 and u16 are streamed by the
// capture side; the others exist so that a caller can name what it refuses.
enum class SampleFormat : std::uint8_t { f32, i16, u16, u8, i8, i24, i32, u32, f64 };

// Short name of a format: I, U or F and the bit width ("F32", "I16", "U8").
std::string_view sample_format_name(SampleFormat f);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
};

// One endpoint as the layer enumerated it. `name` is the friendly name a user sees, or
// nothing when the layer could not read it; `config` is the shared-mode default format,
// or the layer's text for why it could not be read.
struct AudioDevice {
  std::string id;
  Direction direction = Direction::render;
  std::optional<std::string> name;
  std::expected<StreamConfig, std::string> config = std::unexpected(std::string("unknown"));
};

// A running stream; destroying it stops it.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Starts delivering callbacks. Fails with the layer's text.
  virtual std::expected<void, std::string> start() = 0;
};

// A render period: interleaved 32-bit float samples to fill completely.
using RenderCallback = std::function<void(std::span<float>)>;

// One capture delivery in the stream's sample format, interleaved as delivered.
struct CaptureBlock {
  SampleFormat format = SampleFormat::f32;
  const void* data = nullptr;
  std::size_t samples = 0;

  std::span<const float> f32() const { return {static_cast<const float*>(data), samples}; }
  std::span<const std::int16_t> i16() const {
    return {static_cast<const std::int16_t*>(data), samples};
  }
  std::span<const std::uint16_t> u16() const {
    return {static_cast<const std::uint16_t*>(data), samples};
  }
};
using CaptureCallback = std::function<void(const CaptureBlock&)>;

// A failure of a running stream, as the layer words it.
using StreamErrorCallback = std::function<void(std::string_view)>;

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // The active endpoints of one direction, in the layer's order. Fails with the layer's
  // text when the enumeration itself fails.
  virtual std::expected<std::vector<AudioDevice>, std::string> devices(Direction d) = 0;
  // The system's default endpoint of one direction; nothing when there is none.
  virtual std::expected<std::optional<AudioDevice>, std::string> default_device(Direction d) = 0;

  // Builds a stopped render stream that takes 32-bit float samples at the given rate and
  // channel count (config.format is ignored).
  virtual std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice& device, const StreamConfig& config, RenderCallback data,
      StreamErrorCallback error) = 0;
  // Builds a stopped capture stream delivering the given format (f32, i16 or u16).
  virtual std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice& device, const StreamConfig& config, CaptureCallback data,
      StreamErrorCallback error) = 0;
};

// The process's back end on this platform (the sound server through libpulse).
DeviceBackend& system_audio_backend();

}  // namespace kestrelon
