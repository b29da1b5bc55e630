// The common opening of a capture device for the microphone and the clip bed: choose the
// device by name, read its friendly name and default format, build a capture stream in
// that format whose callback converts every delivery to 32-bit float and hands it on
// without waiting, and start it.
//
// The callback runs on the device library's capture thread: one conversion pass per
// delivery straight into a ring allocated at open; no allocation, lock, log or wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/capture_ring.hpp"
#include "audio/device.hpp"

namespace kestrelon {

// The ring holds 64 deliveries of up to 100 ms each at the device's rate and channels.
inline constexpr std::size_t kCaptureRingDeliveries = 64;
std::size_t capture_ring_frames(std::uint32_t rate);

// A running capture stream's failure (its sound server gone, its device removed), in the
// device layer's words. The stream's error callback writes it once; any thread reads it.
// A failed stream delivers nothing more: its owner closes it and opens a new one.
class CaptureFailure {
 public:
  // The first failure is kept; later ones change nothing.
  void set(std::string_view text);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Nothing while the stream is well.
  std::optional<std::string> text() const;

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::string text_;
};

struct OpenedCapture {
  std::unique_ptr<DeviceStream> stream;     // started
  std::string device;                       // friendly name, or "unknown"
  StreamConfig config;                      // the device's default capture format
  std::shared_ptr<CaptureRing> ring;        // what the callback hands over
  std::shared_ptr<CaptureFailure> failure;  // set by the stream's error callback
};

// Fails with find_input_device's errors, Device (format unreadable, or a default format
// other than f32, i16, u16: "unsupported input sample format {}") or Stream (the stream
// cannot be built or started). Nothing stays open on failure. `on_error` is called on
// the stream's failure after it is noted in `failure`.
AudioResult<OpenedCapture> open_capture(DeviceBackend& backend, std::string_view name,
                                        StreamErrorCallback on_error);

// 20 x log10(peak) of the samples' largest magnitude, at least -100; samples that are
// not numbers are ignored.
float peak_level_db(std::span<const float> samples);

}  // namespace kestrelon
