// The output stream: one audio output device fed from one ring of 32-bit float samples
// that holds a fixed number of seconds at the device's rate and channel count. Speech,
// stingers and test sounds take turns in the ring in the order they are pushed; there is
// no mixer.
//
// Threads: the device's render callback reads the ring and the atomic fields of
// OutputShared only; it never allocates, locks, logs or waits. Ordinary threads push.
// The producer lock guards the ring's writing end (pushes, drain waits, status); the
// resampler lock guards the resampler slot. No operation holds both. Pushers are not
// separated from each other: callers push one utterance or clip at a time.
//
// A stop discards exactly what was handed over before it (what is in the ring, and the
// rest of a push, speech chunk or clip whose call began before the stop); what is pushed
// after it plays. A push that waits for room gives up, dropping the rest with a warning,
// when the stream has failed, when a stop comes, or when the device consumed nothing for
// a while; the speech and clip calls then fail, except after a stop, which is asked for.
//
// A failed stream never recovers: its owner drops it and opens a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/decode.hpp"
#include "audio/device.hpp"
#include "audio/resample.hpp"
#include "audio/ring.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"

namespace kestrelon {

// Shared between the handle and the render callback; lock-free.
struct OutputShared {
  explicit OutputShared(std::size_t ring_capacity) : ring(ring_capacity) {}
  SampleRing ring;
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<float> volume{0.8f};
  std::atomic<bool> playing{false};
  // Set by the error callback: the device no longer consumes.
  std::atomic<bool> failed{false};
  // The device layer's words for the failure; written once, by the error callback,
  // before `failed` is set. The render callback never touches it.
  mutable std::mutex failure_lock;
  std::string failure;
};

struct OutputOptions {
  // How long a push that waits for room tolerates a device that consumes nothing.
  std::chrono::milliseconds push_stall_limit{3000};
  // Told of every write into the ring, on the writing thread under the producer lock,
  // right after the samples went in: lets a measurement time the first sample where it
  // reaches the ring rather than by polling it. It must be quick and must not call into
  // the stream.
  std::function<void(std::span<const float>)> on_write = nullptr;
};

// The part of a speech block that a push which does not wait left over: converted and
// interleaved already, and still tied to the stops count of the call that converted it,
// so that a stop in between drops it.
struct HeldSpeech {
  std::vector<float> samples;
  std::uint64_t stops_at_call = 0;
};

class OutputStream {
 public:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  // Stops and closes the device stream before anything the callback uses goes away.
  ~OutputStream();

  const std::string& device() const { return device_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const OutputShared& shared() const { return *shared_; }

 private:
  OutputStream() = default;
  friend struct OutputAccess;
  friend AudioResult<std::shared_ptr<OutputStream>> open_output_on(DeviceBackend&,
                                                                   const AudioDevice&, float,
                                                                   OutputOptions);
  friend void set_output_volume(OutputStream&, float);
  friend AudioResult<void> begin_stream(OutputStream&, std::uint32_t);
  friend AudioResult<void> play_clip(OutputStream&, const AudioClip&);
  friend void wait_drained(OutputStream&, std::chrono::milliseconds, std::stop_token);
  friend void stop_output(OutputStream&);
  friend AudioStatus output_status(OutputStream&);

  std::string device_;
  std::shared_ptr<OutputShared> shared_;
  std::mutex producer_;
  // Counts stops, under the producer lock: a push that sees it change gives up.
  std::uint64_t stops_ = 0;
  std::mutex resampler_lock_;
  std::optional<Resampler> resampler_;
  // Under the resampler lock: the source rate of the utterance or clip under way (from
  // begin_stream or play_clip), which an emptied slot is filled again from.
  std::optional<std::uint32_t> source_rate_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  OutputOptions options_;
  std::unique_ptr<DeviceStream> stream_;
};

// Ring capacity for a duration: channels x (seconds x rate in single precision, toward
// zero; negative or not-a-number counts as 0, too large saturates).
std::size_t ring_capacity(float seconds, std::uint32_t sample_rate, std::uint16_t channels);

// Opens the output on the device that `device_name` chooses (blank: the default).
AudioResult<std::shared_ptr<OutputStream>> open_output_stream(std::string_view device_name,
                                                              float seconds);
AudioResult<std::shared_ptr<OutputStream>> open_output_stream(DeviceBackend& backend,
                                                              std::string_view device_name,
                                                              float seconds,
                                                              OutputOptions options = {});
// Opens the output on a device already chosen.
AudioResult<std::shared_ptr<OutputStream>> open_output_on(DeviceBackend& backend,
                                                          const AudioDevice& device, float seconds,
                                                          OutputOptions options = {});

// Effective from the next period; not clamped.
void set_output_volume(OutputStream& out, float gain);
// Blocks until every sample is in the ring, or until the push gives up.
void push_interleaved(OutputStream& out, std::span<const float> samples);
AudioResult<void> begin_stream(OutputStream& out, std::uint32_t source_rate);
AudioResult<void> push_mono(OutputStream& out, std::span<const float> samples);
AudioResult<void> finish_stream(OutputStream& out);
// The same two without waiting, for a caller that must not block. When the ring has no
// room for all the block (or the flush) can give, nothing is converted or written and
// nothing comes back: the caller pushes it with the waiting form. Otherwise it goes in
// at once, and what another writer left no room for comes back for push_held (nothing
// when all went in). They fail as the waiting forms do.
AudioResult<std::optional<HeldSpeech>> push_mono_ready(OutputStream& out,
                                                       std::span<const float> samples);
AudioResult<std::optional<HeldSpeech>> finish_stream_ready(OutputStream& out);
// Writes what was held back, waiting for room as push_mono does.
AudioResult<void> push_held(OutputStream& out, const HeldSpeech& held);
// Returns once the clip is queued, not once it has been heard.
AudioResult<void> play_clip(OutputStream& out, const AudioClip& clip);
// Returns when the stream has gone quiet, has failed, the timeout has passed or a stop
// is requested.
void wait_drained(OutputStream& out, std::chrono::milliseconds timeout, std::stop_token stop = {});
// True once the device has reported the stream's failure: nothing queued will be heard.
bool output_failed(const OutputStream& out);
// The device layer's text for the failure; empty while the stream is well.
std::string output_failure(OutputStream& out);
// Discards everything queued until now and empties the resampler slot. The rate of the
// utterance or clip under way is kept: what of it arrives after the stop plays at its own
// rate.
void stop_output(OutputStream& out);
// A failed stream reports itself as not playing, whatever is left in its ring.
AudioStatus output_status(OutputStream& out);

// One render period: the oldest queued samples at the volume, then silence.
void output_callback(OutputShared& shared, std::span<float> buffer);

}  // namespace kestrelon
