/*
 * Opens a capture device by name and returns its running stream together with the ring, the
 * failure record and the format. Samples pass from the device callback through the Writer into the
 * ring; error texts go first into CaptureFailure and then to the caller's handler. The returned
 * stream is already started, so samples may be in the ring before the caller looks.
 */
#include "audio/capture_stream.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/devices.hpp"

namespace kestrelon {

std::size_t capture_ring_frames(std::uint32_t rate) {
  // A tenth of a second times 64: a rate of 48000 gives 4800 x 64 = 307200 frames. Rates below 10,
  // zero included, count as one frame per delivery, so the ring is not empty-sized.
  return kCaptureRingDeliveries * std::max<std::size_t>(rate / 10, 1);
}

AudioResult<OpenedCapture> open_capture(DeviceBackend& backend, std::string_view name,
                                        StreamErrorCallback on_error) {
  auto device = find_input_device(backend, name);
  if (!device) return std::unexpected(std::move(device.error()));
  std::string friendly = device_name(*device).value_or("unknown");
  if (!device->config) return std::unexpected(AudioError::device(device->config.error()));
  const StreamConfig config = *device->config;

  switch (config.format) {
    case SampleFormat::f32:
    case SampleFormat::i16:
    case SampleFormat::u16:
      break;
    default:
      return std::unexpected(AudioError::device(
          fmt::format("unsupported input sample format {}", sample_format_name(config.format))));
  }

  auto ring =
      std::make_shared<CaptureRing>(capture_ring_frames(config.sample_rate), config.channels);
  // std::function needs a copyable callable: the writer lives behind a shared pointer, so
  // the ring closes when the device library releases the callback.
  auto writer = std::make_shared<CaptureRing::Writer>(ring);
  CaptureCallback data = [writer](const CaptureBlock& block) { writer->write(block); };
  // Leaves the callback as the sole owner of the Writer, so a callback released during a failed
  // open closes the ring at once.
  writer.reset();
  auto failure = std::make_shared<CaptureFailure>();
  StreamErrorCallback error = [failure, on_error = std::move(on_error)](std::string_view text) {
    failure->set(text);
    if (on_error) on_error(text);
  };
  auto stream = backend.build_capture(*device, config, std::move(data), std::move(error));
  if (!stream) return std::unexpected(AudioError::stream(std::move(stream.error())));
  if (auto started = (*stream)->start(); !started)
    return std::unexpected(AudioError::stream(std::move(started.error())));
  return OpenedCapture{std::move(*stream), std::move(friendly), config, std::move(ring),
                       std::move(failure)};
}

void CaptureFailure::set(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Relaxed is enough here because writers hold the mutex; the release store below makes the text
  // visible to whoever sees the flag.
  if (failed_.load(std::memory_order_relaxed)) return;
  text_ = text.empty() ? std::string("unknown error") : std::string(text);
  failed_.store(true, std::memory_order_release);
}

std::optional<std::string> CaptureFailure::text() const {
  if (!failed()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return text_;
}

float peak_level_db(std::span<const float> samples) {
  float peak = 0.0f;
  for (float x : samples) {
    const float m = std::fabs(x);
    if (m > peak) peak = m;  // false for NaN, which is thus skipped
  }
  // Silence, an empty span and samples that are all NaN end here, before the logarithm of zero.
  if (peak == 0.0f) return -100.0f;
  // A peak of 0.5 gives about -6.02; 0.000001 would give -120 and is raised to -100.
  return std::max(20.0f * std::log10(peak), -100.0f);
}

}  // namespace kestrelon
