/*
 * Carries speech blocks and whole clips from ordinary threads to the device's render callback
 * through one sample ring. open_output_on builds and starts the stream; begin_stream or play_clip
 * then puts a resampler for the source rate into the slot, convert and flush run mono samples
 * through it and upmix them, and push_since writes the result into the ring that output_callback
 * pops. The speech and clip calls read the stops count before they convert and hand it down to
 * push_since, so a stop_output that lands during the conversion is still noticed. Waiting and
 * non-waiting calls share this path and differ in what they do when the ring is full.
 */
#include "audio/output.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <spdlog/logger.h>

#include "audio/audio_log.hpp"
#include "audio/devices.hpp"

namespace kestrelon {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Pause between two tries of a push that found the ring full; also roughly how late a waiting push
// notices a stop or a failure.
constexpr auto kPushRetry = std::chrono::milliseconds(10);
constexpr auto kDrainPoll = std::chrono::milliseconds(15);

// How a push ended. A stop is asked for; failed and stalled mean the samples were not
// heard; held is a push that would not wait for room and left the rest.
enum class Pushed : std::uint8_t { all, stopped, failed, stalled, held };

// Stopped counts as success because the stop was asked for. Held also maps to success, so a caller
// that can get it must look for it first, as push_now does.
AudioResult<void> pushed_result(Pushed p) {
  if (p == Pushed::failed) return std::unexpected(AudioError::stream("the output stream failed"));
  if (p == Pushed::stalled)
    return std::unexpected(AudioError::stream("the output device consumes nothing"));
  return {};
}

}  // namespace

// A friend of OutputStream, so the helpers below reach its private members without each being
// named in the header.
struct OutputAccess {
  static std::shared_ptr<OutputStream> make() {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<OutputStream>(new OutputStream());
  }
  // Leaves in `samples` what it did not write.
  static Pushed push_since(OutputStream& out, std::span<const float>& samples,
                           std::optional<std::uint64_t> stops_at_call, bool wait);
  static std::uint64_t stops(OutputStream& out);
  // A speech block through the resampler slot, and the slot's flush, upmixed; nothing
  // when there is nothing to push yet. An empty slot has nothing to flush: `flush`
  // leaves `had_slot` false and the caller's push succeeds whatever the stream's state.
  static AudioResult<std::vector<float>> convert(OutputStream& out, std::span<const float> samples);
  static AudioResult<std::vector<float>> flush(OutputStream& out, bool& had_slot);
  static AudioResult<void> push_waiting(OutputStream& out, AudioResult<std::vector<float>> ready,
                                        std::uint64_t stops_at_call);
  // In the form of the calls that may also find no room: always a value on success.
  static AudioResult<std::optional<HeldSpeech>> push_now(OutputStream& out,
                                                         AudioResult<std::vector<float>> ready,
                                                         std::uint64_t stops_at_call);
  static AudioResult<void> finish(OutputStream& out, std::uint64_t stops_at_call);
  // Whether the ring has room now for all that `mono` more samples, or the slot's flush,
  // can give: a bound from the rates, so that nothing is converted for a push that will
  // not be made.
  static bool has_room(OutputStream& out, std::size_t mono, bool flush);
};

OutputStream::~OutputStream() {
  // The device stream goes first, while the other members still exist. Being declared last it
  // would go first anyway; the explicit reset keeps that true if the members are reordered.
  stream_.reset();
}

// For example 0.5 s at 48000 Hz in stereo gives 24000 whole frames and a capacity of 48000
// samples. Truncating before the multiplication keeps the capacity a whole number of frames.
std::size_t ring_capacity(float seconds, std::uint32_t sample_rate, std::uint16_t channels) {
  const float frames = seconds * static_cast<float>(sample_rate);
  std::uint64_t whole = 0;
  // The literal rounds to 2^64 as a float, and converting a float that large to 64 bits is
  // undefined, so it is caught before the cast. Not-a-number fails both comparisons and leaves 0.
  if (frames >= 18446744073709551615.0f)
    whole = std::numeric_limits<std::uint64_t>::max();
  else if (frames > 0.0f)
    whole = static_cast<std::uint64_t>(frames);
  // Dividing the limit tests for overflow without overflowing; the zero check keeps the division
  // valid.
  if (channels != 0 && whole > std::numeric_limits<std::size_t>::max() / channels)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(whole) * channels;
}

void output_callback(OutputShared& shared, std::span<float> buffer) {
  // Read once, so one period has one gain even if the volume changes meanwhile.
  const float volume = shared.volume.load(std::memory_order_relaxed);
  const std::size_t n = shared.ring.pop(buffer);
  if (n > 0) {
    shared.playing.store(true, std::memory_order_relaxed);
    float* p = buffer.data();
    for (std::size_t i = 0; i < n; ++i)
      p[i] *= volume;
    // Only a partly filled period counts as an underrun. With a buffer of 960 and 700 samples
    // popped, one underrun is counted and 260 zeros follow; a period that finds nothing is plain
    // silence and clears `playing` instead.
    if (n < buffer.size()) shared.underruns.fetch_add(1, std::memory_order_relaxed);
  } else if (!buffer.empty()) {
    shared.playing.store(false, std::memory_order_relaxed);
  }
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
}

AudioResult<std::shared_ptr<OutputStream>> open_output_on(DeviceBackend& backend,
                                                          const AudioDevice& device, float seconds,
                                                          OutputOptions options) {
  const std::string name = device_name(device).value_or("unknown");
  if (device.direction != Direction::render)
    return std::unexpected(AudioError::device("Device does not support output"));
  if (!device.config) return std::unexpected(AudioError::device(device.config.error()));
  // The device's own rate and channel count are kept, so the conversion happens on the pushing
  // side; only the sample format is fixed, to match the float ring.
  const StreamConfig config{device.config->sample_rate, device.config->channels, SampleFormat::f32};

  auto out = OutputAccess::make();
  out->device_ = name;
  out->sample_rate_ = config.sample_rate;
  out->channels_ = config.channels;
  out->options_ = options;
  out->shared_ =
      std::make_shared<OutputShared>(ring_capacity(seconds, config.sample_rate, config.channels));

  // The callbacks share ownership of OutputShared rather than of the OutputStream. Its cells live
  // as long as a callback can use them, and no ownership cycle keeps the stream open.
  std::shared_ptr<OutputShared> shared = out->shared_;
  auto built = backend.build_render(
      device, config, [shared](std::span<float> buffer) { output_callback(*shared, buffer); },
      [shared](std::string_view error) {
        {
          // The first report wins. The text is stored before `failed` is set, so whoever sees the
          // flag finds the text in place.
          std::lock_guard lock(shared->failure_lock);
          if (shared->failure.empty()) shared->failure = error.empty() ? "unknown error" : error;
        }
        shared->failed.store(true);
        audio_log().error("output stream error error={}", error);
      });
  if (!built) return std::unexpected(AudioError::stream(std::move(built.error())));
  if (auto started = (*built)->start(); !started)
    return std::unexpected(AudioError::stream(std::move(started.error())));
  // Handed over only once started; on either failure above, the half-built stream is released on
  // return.
  out->stream_ = std::move(*built);
  audio_log().info("output stream open device={} sample_rate={} channels={}", name,
                   config.sample_rate, config.channels);
  return out;
}

AudioResult<std::shared_ptr<OutputStream>> open_output_stream(DeviceBackend& backend,
                                                              std::string_view device_name,
                                                              float seconds,
                                                              OutputOptions options) {
  auto device = find_output_device(backend, device_name);
  if (!device) return std::unexpected(std::move(device.error()));
  return open_output_on(backend, *device, seconds, options);
}

AudioResult<std::shared_ptr<OutputStream>> open_output_stream(std::string_view device_name,
                                                              float seconds) {
  return open_output_stream(system_audio_backend(), device_name, seconds);
}

void set_output_volume(OutputStream& out, float gain) {
  out.shared_->volume.store(gain);
}

// A push belongs to the stops count it saw when the caller handed its samples over: a
// stop after that discards what the push wrote and drops what it had yet to write, so
// nothing handed over before a stop plays after it.
Pushed OutputAccess::push_since(OutputStream& out, std::span<const float>& samples,
                                std::optional<std::uint64_t> stops_at_call, bool wait) {
  OutputShared& shared = *out.shared_;
  const auto give_up = [&](std::unique_lock<std::mutex>& lock, const char* why, Pushed how) {
    // Released before logging, so that a slow log sink does not hold up stops, status calls or
    // other pushes.
    lock.unlock();
    audio_log().warn("output push gave up reason={} dropped={}", why, samples.size());
    return how;
  };
  std::unique_lock lock(out.producer_);
  // Without a count from the caller, the push belongs to the moment it first gets the lock.
  const std::uint64_t stops_then = stops_at_call.value_or(out.stops_);
  std::uint64_t last_read = shared.ring.read_position();
  SteadyClock::time_point last_progress = SteadyClock::now();
  for (;;) {
    // Checked again after each sleep and before writing, under the lock stop_output counts under,
    // so no sample goes in after a stop this push should obey.
    if (out.stops_ != stops_then) return give_up(lock, "stopped", Pushed::stopped);
    // What a failed stream's ring takes is never heard.
    if (shared.failed.load()) return give_up(lock, "stream failed", Pushed::failed);
    const std::size_t written = shared.ring.push(samples);
    if (written > 0 && out.options_.on_write) out.options_.on_write(samples.first(written));
    samples = samples.subspan(written);
    if (samples.empty()) return Pushed::all;
    if (!wait) return Pushed::held;
    const std::uint64_t read = shared.ring.read_position();
    // The stall clock restarts whenever the callback has read something. A long push to a slow
    // device may thus take far longer than the limit; only a read position that stands still that
    // long ends it.
    if (read != last_read) {
      last_read = read;
      last_progress = SteadyClock::now();
    }
    if (SteadyClock::now() - last_progress >= out.options_.push_stall_limit)
      return give_up(lock, "device consumes nothing", Pushed::stalled);
    // Sleeping without the lock lets stop_output, output_status and wait_drained in while this
    // push waits.
    lock.unlock();
    std::this_thread::sleep_for(kPushRetry);
    lock.lock();
  }
}

std::uint64_t OutputAccess::stops(OutputStream& out) {
  std::lock_guard lock(out.producer_);
  return out.stops_;
}

AudioResult<std::vector<float>> OutputAccess::convert(OutputStream& out,
                                                      std::span<const float> samples) {
  std::vector<float> converted;
  {
    std::lock_guard lock(out.resampler_lock_);
    // A refilled slot stays in place for the following blocks, so the rest of an utterance keeps
    // one resampler.
    if (!out.resampler_) {
      // Emptied by a stop in the middle of an utterance (or never filled): convert from the
      // utterance's own rate, the device's when none has begun.
      auto fresh = new_resampler(out.source_rate_.value_or(out.sample_rate_), out.sample_rate_);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      out.resampler_ = std::move(*fresh);
    }
    auto done = resampler_process(*out.resampler_, samples);
    if (!done) return std::unexpected(std::move(done.error()));
    converted = std::move(*done);
  }
  // The resampler may keep a short block back until more arrives; an empty result is then success.
  // Upmixing runs after the lock is released, as it needs only the fixed channel count.
  if (converted.empty()) return converted;
  return upmix(converted, out.channels_);
}

AudioResult<std::vector<float>> OutputAccess::flush(OutputStream& out, bool& had_slot) {
  std::vector<float> tail;
  {
    std::lock_guard lock(out.resampler_lock_);
    had_slot = out.resampler_.has_value();
    if (!had_slot) return tail;
    auto done = resampler_flush(*out.resampler_);
    if (!done) return std::unexpected(std::move(done.error()));
    tail = std::move(*done);
  }
  if (tail.empty()) return tail;
  return upmix(tail, out.channels_);
}

AudioResult<void> OutputAccess::push_waiting(OutputStream& out,
                                             AudioResult<std::vector<float>> ready,
                                             std::uint64_t stops_at_call) {
  if (!ready) return std::unexpected(std::move(ready.error()));
  // With nothing to write, push_since would not run, so a failed stream is reported here.
  if (ready->empty()) return pushed_result(out.shared_->failed ? Pushed::failed : Pushed::all);
  std::span<const float> rest(*ready);
  return pushed_result(push_since(out, rest, stops_at_call, true));
}

AudioResult<std::optional<HeldSpeech>> OutputAccess::push_now(OutputStream& out,
                                                              AudioResult<std::vector<float>> ready,
                                                              std::uint64_t stops_at_call) {
  if (!ready) return std::unexpected(std::move(ready.error()));
  HeldSpeech held;
  held.stops_at_call = stops_at_call;
  if (ready->empty()) {
    if (auto result = pushed_result(out.shared_->failed ? Pushed::failed : Pushed::all); !result)
      return std::unexpected(std::move(result.error()));
    return held;
  }
  std::span<const float> rest(*ready);
  const Pushed how = push_since(out, rest, stops_at_call, false);
  if (how == Pushed::held) {
    // Copied because `rest` points into `ready`, which ends with this call.
    held.samples.assign(rest.begin(), rest.end());
    return held;
  }
  if (auto result = pushed_result(how); !result) return std::unexpected(std::move(result.error()));
  return held;
}

AudioResult<void> OutputAccess::finish(OutputStream& out, std::uint64_t stops_at_call) {
  bool had_slot = false;
  auto tail = flush(out, had_slot);
  // An empty slot means nothing was converted, or a stop emptied it, so there is no tail to push.
  if (!had_slot) return {};
  return push_waiting(out, std::move(tail), stops_at_call);
}

bool OutputAccess::has_room(OutputStream& out, std::size_t mono, bool flush) {
  std::uint64_t most = 0;
  {
    std::lock_guard lock(out.resampler_lock_);
    // Such a flush yields nothing, so it fits whatever the ring holds.
    if (flush && !out.resampler_) return true;
    const std::uint64_t from =
        out.resampler_ ? out.resampler_->from_rate() : out.source_rate_.value_or(out.sample_rate_);
    const std::uint64_t to = out.sample_rate_;
    if (from == 0) return true;  // the conversion fails, and says why
    const std::uint64_t pending = out.resampler_ ? out.resampler_->pending() : 0;
    if (from == to) {
      // Equal rates are counted one to one, with no tail for a flush to add.
      most = flush ? 0 : mono;
    } else {
      // A flush is counted as one whole chunk, however little is pending. A block of 480 samples
      // with 100 pending, from 24000 to 48000 Hz, gives 580 inputs and a bound of 1160, plus one
      // for each whole chunk in 580, plus 4.
      const std::uint64_t input = flush ? kResampleChunk : pending + mono;
      // A chunk's outputs are its share of the ratio, give or take one at each end.
      most = input * to / from + input / kResampleChunk + 4;
    }
  }
  most *= out.channels_;
  // Pushes write under this lock, so `queued` cannot grow during the check; the callback can only
  // make more room. After it, another writer may take the room, which is why push_now can still
  // hand samples back.
  std::lock_guard lock(out.producer_);
  const SampleRing& ring = out.shared_->ring;
  return most <= ring.capacity() - ring.queued();
}

// The outcome is dropped: a push that gave up shows only in the log.
void push_interleaved(OutputStream& out, std::span<const float> samples) {
  (void)OutputAccess::push_since(out, samples, std::nullopt, true);
}

// The new resampler is built before the lock is taken, so a bad rate leaves the slot and the
// source rate as they were. The old one is replaced without a flush; call finish_stream first if
// its tail should be heard.
AudioResult<void> begin_stream(OutputStream& out, std::uint32_t source_rate) {
  auto fresh = new_resampler(source_rate, out.sample_rate_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Declared outside the locked block so that the old resampler is destroyed after the lock is
  // released.
  std::optional<Resampler> old;
  {
    std::lock_guard lock(out.resampler_lock_);
    old = std::exchange(out.resampler_, std::move(*fresh));
    out.source_rate_ = source_rate;
  }
  return {};
}

AudioResult<void> push_mono(OutputStream& out, std::span<const float> samples) {
  // Read before converting: a stop during the conversion then changes the count, and push_since
  // drops the block.
  const std::uint64_t stops_at_call = OutputAccess::stops(out);
  return OutputAccess::push_waiting(out, OutputAccess::convert(out, samples), stops_at_call);
}

AudioResult<void> finish_stream(OutputStream& out) {
  return OutputAccess::finish(out, OutputAccess::stops(out));
}

AudioResult<std::optional<HeldSpeech>> push_mono_ready(OutputStream& out,
                                                       std::span<const float> samples) {
  // Tested before converting, because samples that have gone through the resampler cannot be
  // offered again. After an empty answer the caller can pass the same block to push_mono.
  if (!OutputAccess::has_room(out, samples.size(), false)) return std::nullopt;
  const std::uint64_t stops_at_call = OutputAccess::stops(out);
  return OutputAccess::push_now(out, OutputAccess::convert(out, samples), stops_at_call);
}

AudioResult<std::optional<HeldSpeech>> finish_stream_ready(OutputStream& out) {
  if (!OutputAccess::has_room(out, 0, true)) return std::nullopt;
  const std::uint64_t stops_at_call = OutputAccess::stops(out);
  bool had_slot = false;
  auto tail = OutputAccess::flush(out, had_slot);
  // An empty HeldSpeech means done; returning nothing would tell the caller to use the waiting
  // form.
  if (!had_slot) return HeldSpeech{};
  return OutputAccess::push_now(out, std::move(tail), stops_at_call);
}

AudioResult<void> push_held(OutputStream& out, const HeldSpeech& held) {
  if (held.samples.empty()) return {};
  std::span<const float> rest(held.samples);
  // Uses the count from the original call, not the present one, so a stop since then discards the
  // remainder.
  return pushed_result(OutputAccess::push_since(out, rest, held.stops_at_call, true));
}

AudioResult<void> play_clip(OutputStream& out, const AudioClip& clip) {
  // One count covers the whole clip: a stop during the downmix, the body or the tail ends all that
  // remains of it.
  const std::uint64_t stops_at_call = OutputAccess::stops(out);
  const std::vector<float> mono = downmix(clip.samples, clip.channels);
  auto fresh = new_resampler(clip.sample_rate, out.sample_rate_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  {
    // Declared before the lock guard, so it is destroyed after the lock is released.
    std::optional<Resampler> old;
    std::lock_guard lock(out.resampler_lock_);
    old = std::exchange(out.resampler_, std::move(*fresh));
    out.source_rate_ = clip.sample_rate;
  }
  if (auto pushed =
          OutputAccess::push_waiting(out, OutputAccess::convert(out, mono), stops_at_call);
      !pushed)
    return pushed;
  return OutputAccess::finish(out, stops_at_call);
}

void wait_drained(OutputStream& out, std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto start = SteadyClock::now();
  for (;;) {
    // A failed stream's ring never empties, and a stopping program has no one to wait for.
    if (out.shared_->failed.load() || stop.stop_requested()) return;
    // `playing` clears only when a period finds the ring empty, so the last samples have been
    // taken by then. The queue is checked as well, because just after a push `playing` may still
    // be false with the samples waiting.
    if (!out.shared_->playing.load()) {
      std::uint64_t queued = 0;
      {
        std::lock_guard lock(out.producer_);
        queued = out.shared_->ring.queued();
      }
      // Less than one frame left over counts as drained.
      if (queued < out.channels_ || out.channels_ == 0) return;
    }
    if (SteadyClock::now() - start >= timeout) return;
    std::this_thread::sleep_for(kDrainPoll);
  }
}

void stop_output(OutputStream& out) {
  {
    // Discarding and counting under one lock leaves no gap in which a waiting push could write old
    // samples into the emptied ring.
    std::lock_guard lock(out.producer_);
    out.shared_->ring.discard_queued();
    ++out.stops_;
  }
  // The slot is emptied so that input still pending from before the stop does not come out with
  // later speech. source_rate_ stays, and convert refills the slot from it.
  std::optional<Resampler> old;
  std::lock_guard lock(out.resampler_lock_);
  old = std::exchange(out.resampler_, std::nullopt);
}

AudioStatus output_status(OutputStream& out) {
  std::uint64_t queued = 0;
  {
    std::lock_guard lock(out.producer_);
    queued = out.shared_->ring.queued();
  }
  AudioStatus s;
  s.device = out.device_;
  s.sample_rate = out.sample_rate_;
  s.channels = out.channels_;
  // For example 9600 queued samples in stereo at 48000 Hz are 4800 frames, or 100 ms.
  s.queued_frames = out.channels_ == 0 ? 0 : queued / out.channels_;
  s.queued_ms = out.sample_rate_ == 0
                    ? 0
                    : static_cast<std::uint32_t>(s.queued_frames * 1000 / out.sample_rate_);
  s.underruns = out.shared_->underruns.load();
  // Queued frames count as playing even before the callback has taken the first of them.
  s.is_playing =
      !out.shared_->failed.load() && (out.shared_->playing.load() || s.queued_frames > 0);
  return s;
}

bool output_failed(const OutputStream& out) {
  return out.shared().failed.load();
}

std::string output_failure(OutputStream& out) {
  const OutputShared& shared = out.shared();
  // The flag is set after the text, so once it reads true the text is complete.
  if (!shared.failed.load()) return {};
  std::lock_guard lock(shared.failure_lock);
  return shared.failure;
}

}  // namespace kestrelon
