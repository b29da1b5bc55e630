// The clip bed: a rolling recording of a second capture device (usually the game or
// desktop sound), kept as the newest few seconds of 48 kHz mono samples in memory, so
// that a saved clip can carry the background sound of its moment.
//
// Threads: the device library's capture thread converts each delivery into a
// preallocated ring (64 deliveries) without waiting; the thread "kestrelon-bed", owned by
// the BedCapture, downmixes, resamples to 48 kHz and appends to the buffer under its
// mutex, once per hand-over; bed_snapshot copies under the same mutex from any thread.
// Nothing else is locked while that mutex is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/capture_stream.hpp"
#include "audio/device.hpp"

namespace kestrelon {

inline constexpr std::uint32_t kBedRate = 48000;

struct BedBuffer {
  std::mutex mutex;
  std::deque<float> samples;  // oldest first
  std::size_t limit = kBedRate;
};

class BedCapture {
 public:
  BedCapture(std::unique_ptr<DeviceStream> stream, std::shared_ptr<CaptureRing> ring,
             std::shared_ptr<CaptureFailure> failure, std::shared_ptr<std::atomic<bool>> stop,
             std::shared_ptr<BedBuffer> buffer, std::string device, std::uint32_t seconds);
  BedCapture(BedCapture&&) noexcept = default;
  BedCapture& operator=(BedCapture&&) noexcept = delete;
  // Sets `stop`, stops and releases the stream and joins "kestrelon-bed"; earlier
  // snapshots stay valid.
  ~BedCapture();

  const std::string& device() const { return device_; }
  // As passed to open_bed_capture, before the minimum of one second.
  std::uint32_t seconds() const { return seconds_; }
  std::size_t limit() const { return buffer_->limit; }
  // The device layer's words once the stream has failed: the bed records nothing more,
  // and its owner opens a new one.
  std::optional<std::string> failure() const { return failure_->text(); }

 private:
  friend std::vector<float> bed_snapshot(const BedCapture& bed);
  friend AudioResult<BedCapture> open_bed_capture(DeviceBackend&, std::string_view, std::uint32_t);

  std::unique_ptr<DeviceStream> stream_;
  std::shared_ptr<CaptureRing> ring_;
  std::shared_ptr<CaptureFailure> failure_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<BedBuffer> buffer_;
  std::string device_;
  std::uint32_t seconds_;
  std::thread converter_;  // "kestrelon-bed"
};

// Opens the named capture device (blank: the default) as a bed keeping max(seconds, 1)
// seconds.
AudioResult<BedCapture> open_bed_capture(DeviceBackend& backend, std::string_view name,
                                         std::uint32_t seconds);
AudioResult<BedCapture> open_bed_capture(std::string_view name, std::uint32_t seconds);

// A copy of every sample the bed holds, oldest first.
std::vector<float> bed_snapshot(const BedCapture& bed);

}  // namespace kestrelon
