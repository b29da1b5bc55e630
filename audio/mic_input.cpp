/*
 * Opens a capture device and turns its deliveries into mono frames of kMicFrameSamples at
 * kMicRate. Audio runs from the device callback into a ring, from there through a converter thread
 * that downmixes and resamples, and over a bounded channel to the caller of recv_frame. The
 * converter shares a stop flag and the latest peak level with the MicInput. Shutdown depends on
 * order: the stream ends first, then the ring is closed, then the thread is joined.
 */
#include "audio/mic_input.hpp"

#include <system_error>
#include <thread>

#include "audio/audio_log.hpp"
#include "audio/resample.hpp"
#include "core/thread_name.hpp"

namespace kestrelon {

MicInput::MicInput(std::unique_ptr<DeviceStream> stream, std::shared_ptr<CaptureRing> ring,
                   std::shared_ptr<CaptureFailure> failure, std::shared_ptr<InputShared> shared,
                   std::string device, FrameChannel::Receiver frames, std::uint32_t sample_rate,
                   std::uint16_t channels)
    : stream_(std::move(stream)),
      ring_(std::move(ring)),
      failure_(std::move(failure)),
      shared_(std::move(shared)),
      device_(std::move(device)),
      frames_(std::move(frames)),
      sample_rate_(sample_rate),
      channels_(channels) {}

// The flag goes up first so that the converter quits at its next block instead of working through
// what the ring still holds. A moved-from object has null pointers and no joinable thread, which
// the checks allow for.
MicInput::~MicInput() {
  if (shared_) shared_->stop.store(true, std::memory_order_relaxed);
  stream_.reset();
  // The stream is gone, so no callback writes any more; closing here as well ends the
  // converter even if a device library kept the callback.
  if (ring_) ring_->close();
  // Must follow the close, since the converter may be waiting in ring.read.
  if (converter_.joinable()) converter_.join();
  shared_.reset();
  frames_.reset();
}

std::optional<MicFrame> MicInput::recv_frame(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout too long for the clock waits without a deadline.
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return frames_->recv();
  return frames_->recv_until(now + timeout);
}

bool MicInput::capture_ended() const {
  return frames_->drained();
}

// Body of the converter thread, running until the ring's read reports the end or the stop flag is
// seen. It owns the sender, which is destroyed on return, also when no resampler could be made.
void mic_resampler_thread(CaptureRing& ring, FrameChannel::Sender frames,
                          std::shared_ptr<InputShared> shared, std::uint16_t channels,
                          std::uint32_t rate) {
  auto resampler = new_resampler(rate, kMicRate);
  if (!resampler) {
    audio_log().error("mic resampler error={}", audio_error_display(resampler.error()));
    return;
  }
  std::vector<float> chunk;
  chunk.reserve(ring.capacity());
  std::vector<float> pending;
  pending.reserve(4 * kMicFrameSamples);
  while (ring.read(chunk)) {
    if (shared->stop.load(std::memory_order_relaxed)) return;
    // Mono goes straight to the resampler; two or more channels are mixed down first.
    auto out = channels >= 2 ? resampler_process(*resampler, downmix(chunk, channels))
                             : resampler_process(*resampler, chunk);
    // A block that fails to resample is skipped and capture goes on with the next.
    if (!out) continue;
    pending.insert(pending.end(), out->begin(), out->end());
    std::size_t taken = 0;
    // Cuts whole frames and keeps the rest for the next block: 700 pending samples give two frames
    // of 320 and leave 60.
    while (pending.size() - taken >= kMicFrameSamples) {
      MicFrame frame(pending.begin() + static_cast<std::ptrdiff_t>(taken),
                     pending.begin() + static_cast<std::ptrdiff_t>(taken + kMicFrameSamples));
      taken += kMicFrameSamples;
      // Stored before the send so the level follows the input even when frames drop.
      shared->level_db.store(peak_level_db(frame), std::memory_order_relaxed);
      frames.try_send(std::move(frame));
    }
    // Erased once per block rather than per frame, so the remainder is moved to the front a single
    // time.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

AudioResult<MicInput> open_input_stream(DeviceBackend& backend, std::string_view name) {
  auto shared = std::make_shared<InputShared>();
  auto [frame_tx, frame_rx] = FrameChannel::make(kFrameChannelCapacity);
  auto opened = open_capture(backend, name, [](std::string_view error) {
    audio_log().error("input stream error error={}", error);
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint32_t rate = opened->config.sample_rate;
  const std::uint16_t channels = opened->config.channels;
  std::shared_ptr<CaptureRing> ring = opened->ring;
  // Built before the thread starts, so that if starting it fails, the destructor stops the stream
  // and closes the ring. The ring is copied here because the thread needs it as well.
  MicInput mic(std::move(opened->stream), ring, std::move(opened->failure), shared,
               std::move(opened->device), std::move(frame_rx), rate, channels);
  try {
    mic.converter_ =
        std::thread([ring, tx = std::move(frame_tx), shared, channels, rate]() mutable {
          set_thread_name("kestrelon-mic");
          mic_resampler_thread(*ring, std::move(tx), std::move(shared), channels, rate);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::stream(e.code().message()));
  }
  audio_log().info("input stream open device={} sample_rate={} channels={}", mic.device(), rate,
                   channels);
  return mic;
}

AudioResult<MicInput> open_input_stream(std::string_view name) {
  return open_input_stream(system_audio_backend(), name);
}

}  // namespace kestrelon
