// The streamer's microphone as a steady stream of 20 ms frames of 16 kHz mono float
// samples, with a live peak level of the most recent frame.
//
// Three threads take part: the device library's capture thread runs the data callback,
// which converts each delivery into a preallocated ring (64 deliveries) without waiting;
// the thread "kestrelon-mic", owned by the MicInput, downmixes, resamples to 16 kHz, cuts
// 320-sample frames, updates the level and sends them on a bounded frame channel (256);
// the owner of the MicInput (the listener) receives frames and finally drops it. What
// does not fit in the ring or the channel is dropped (and counted), never waited for.
//
// A MicInput is used by one thread; its shared cells are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/capture_channel.hpp"
#include "audio/capture_stream.hpp"
#include "audio/device.hpp"

namespace kestrelon {

inline constexpr std::uint32_t kMicRate = 16000;
inline constexpr std::size_t kMicFrameSamples = 320;
inline constexpr std::size_t kFrameChannelCapacity = 256;

using MicFrame = std::vector<float>;
using FrameChannel = CaptureChannel<MicFrame>;

struct InputShared {
  std::atomic<float> level_db{-100.0f};
  std::atomic<bool> stop{false};
};

class MicInput {
 public:
  MicInput(std::unique_ptr<DeviceStream> stream, std::shared_ptr<CaptureRing> ring,
           std::shared_ptr<CaptureFailure> failure, std::shared_ptr<InputShared> shared,
           std::string device, FrameChannel::Receiver frames, std::uint32_t sample_rate,
           std::uint16_t channels);
  MicInput(MicInput&&) noexcept = default;
  MicInput& operator=(MicInput&&) noexcept = delete;
  // Sets `stop`, stops and releases the stream, and joins "kestrelon-mic" (which ends as
  // soon as the ring closes).
  ~MicInput();

  // The next frame within the timeout, or nothing: on time-out, and at once when the
  // resampler thread has ended and no frame is left.
  std::optional<MicFrame> recv_frame(std::chrono::steady_clock::duration timeout);
  // True once capture has ended for good (the resampler thread is gone and every frame
  // was received), so recv_frame returns at once from now on.
  bool capture_ended() const;
  // The device layer's words once the stream has failed (its sound server gone, its
  // device removed): no frame will come any more, and the owner opens a new one.
  std::optional<std::string> failure() const { return failure_->text(); }

  float level_db() const { return shared_->level_db.load(std::memory_order_relaxed); }
  const std::string& device() const { return device_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::shared_ptr<InputShared>& shared() const { return shared_; }
  // Frames waiting to be received.
  std::size_t queued_frames() const { return frames_->size(); }
  // Deliveries of the device dropped because the converter fell behind.
  std::uint64_t dropped_deliveries() const { return ring_ ? ring_->dropped() : 0; }

 private:
  friend AudioResult<MicInput> open_input_stream(DeviceBackend&, std::string_view);

  std::unique_ptr<DeviceStream> stream_;
  std::shared_ptr<CaptureRing> ring_;
  std::shared_ptr<CaptureFailure> failure_;
  std::shared_ptr<InputShared> shared_;
  std::string device_;
  std::optional<FrameChannel::Receiver> frames_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  std::thread converter_;  // "kestrelon-mic"
};

// Opens the named capture device (blank: the default) on the given back end, or on the
// system's.
AudioResult<MicInput> open_input_stream(DeviceBackend& backend, std::string_view name);
AudioResult<MicInput> open_input_stream(std::string_view name);

// The body of "kestrelon-mic"; exposed so that a benchmark can drive it on its own. Ends
// when the ring closes and is empty, on `stop`, or when no resampler can be built.
void mic_resampler_thread(CaptureRing& ring, FrameChannel::Sender frames,
                          std::shared_ptr<InputShared> shared, std::uint16_t channels,
                          std::uint32_t rate);

}  // namespace kestrelon
