/*
 * Opens a capture device and keeps its newest sound in a bounded mono buffer. Deliveries pass
 * through the ring to a converter thread, which downmixes and resamples them outside the lock,
 * then takes the mutex to trim and append. Ring, stop flag and buffer are shared pointers held by
 * both the thread and the BedCapture, and teardown stops the stream before closing the ring and
 * joining.
 */
#include "audio/bed_capture.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "audio/audio_log.hpp"
#include "audio/resample.hpp"
#include "core/thread_name.hpp"

namespace kestrelon {

namespace {

void bed_resampler_thread(CaptureRing& ring, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<BedBuffer> buffer, std::uint16_t channels,
                          std::uint32_t rate) {
  auto resampler = new_resampler(rate, kBedRate);
  if (!resampler) {
    audio_log().error("bed resampler error={}", audio_error_display(resampler.error()));
    return;
  }
  std::vector<float> chunk;
  chunk.reserve(ring.capacity());
  while (ring.read(chunk)) {
    // Checked after each read, so a chunk handed over during shutdown is dropped. Relaxed order is
    // enough because the flag publishes no other data.
    if (stop->load(std::memory_order_relaxed)) return;
    auto out = channels >= 2 ? resampler_process(*resampler, downmix(chunk, channels))
                             : resampler_process(*resampler, chunk);
    // A chunk that fails to convert leaves a gap; the thread carries on with the next.
    if (!out) continue;
    std::lock_guard lock(buffer->mutex);
    std::deque<float>& s = buffer->samples;
    // The same as dropping the oldest before each append, done in one step per chunk.
    const std::size_t incoming = std::min(out->size(), buffer->limit);
    // With a limit of 48000, 47900 samples held and 480 incoming, keep is 47520: the oldest 380 go
    // and the buffer ends exactly full.
    const std::size_t keep = buffer->limit - incoming;
    if (s.size() > keep)
      s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() - keep));
    // Takes the tail, so a chunk longer than the limit leaves just its newest samples.
    s.insert(s.end(), out->end() - static_cast<std::ptrdiff_t>(incoming), out->end());
  }
}

}  // namespace

BedCapture::BedCapture(std::unique_ptr<DeviceStream> stream, std::shared_ptr<CaptureRing> ring,
                       std::shared_ptr<CaptureFailure> failure,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<BedBuffer> buffer,
                       std::string device, std::uint32_t seconds)
    : stream_(std::move(stream)),
      ring_(std::move(ring)),
      failure_(std::move(failure)),
      stop_(std::move(stop)),
      buffer_(std::move(buffer)),
      device_(std::move(device)),
      seconds_(seconds) {}

BedCapture::~BedCapture() {
  // The pointers are null in a moved-from object, whose destructor then does nothing.
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  stream_.reset();
  if (ring_) ring_->close();
  if (converter_.joinable()) converter_.join();
}

AudioResult<BedCapture> open_bed_capture(DeviceBackend& backend, std::string_view name,
                                         std::uint32_t seconds) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto buffer = std::make_shared<BedBuffer>();
  // Zero seconds gives 48000 samples. The limit is set before the thread starts and not changed
  // here afterwards, so it is read without the mutex.
  buffer->limit = static_cast<std::uint32_t>(std::max<std::uint32_t>(seconds, 1) * kBedRate);
  auto opened = open_capture(backend, name, [](std::string_view error) {
    audio_log().error("bed input stream error error={}", error);
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint32_t rate = opened->config.sample_rate;
  const std::uint16_t channels = opened->config.channels;
  std::shared_ptr<CaptureRing> ring = opened->ring;
  // Built before the thread starts, so that if starting it throws, the destructor still releases
  // the stream and closes the ring.
  BedCapture bed(std::move(opened->stream), ring, std::move(opened->failure), stop, buffer,
                 std::move(opened->device), seconds);
  try {
    // Captures the shared parts rather than the bed, which may be moved to a new address on
    // return.
    bed.converter_ = std::thread([ring, stop, buffer, channels, rate]() mutable {
      set_thread_name("kestrelon-bed");
      bed_resampler_thread(*ring, std::move(stop), std::move(buffer), channels, rate);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::stream(e.code().message()));
  }
  audio_log().info("clip bed capture open device={} sample_rate={} channels={} seconds={}",
                   bed.device(), rate, channels, seconds);
  return bed;
}

AudioResult<BedCapture> open_bed_capture(std::string_view name, std::uint32_t seconds) {
  return open_bed_capture(system_audio_backend(), name, seconds);
}

std::vector<float> bed_snapshot(const BedCapture& bed) {
  std::lock_guard lock(bed.buffer_->mutex);
  return {bed.buffer_->samples.begin(), bed.buffer_->samples.end()};
}

}  // namespace kestrelon
