// The hand-over of capture deliveries from a device's capture callback to the one thread
// that converts them: a ring of 32-bit float samples allocated once at open.
//
// The callback converts each delivery straight into the ring, whole or not at all: a
// delivery that does not fit is dropped and counted. It never allocates, locks, logs,
// waits or makes a system call: the reader is not woken but looks again every 2 ms
// while the ring is empty, which costs it a few hundred wake-ups a second and delays a
// 20 ms frame by at most 2 ms. The reader takes whatever whole frames are there.
//
// One writer (the device's capture thread, through the Writer handle) and one reader.
// The ring closes when the Writer is destroyed (the device library releasing the callback
// that holds it) or when close() is called once the stream is gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "audio/device.hpp"

namespace kestrelon {

class CaptureRing {
 public:
  static constexpr auto kPoll = std::chrono::milliseconds(2);

  // Room for `frames` frames of `channels` interleaved samples.
  CaptureRing(std::size_t frames, std::uint16_t channels)
      : channels_(std::max<std::uint16_t>(channels, 1)),
        capacity_(std::max<std::size_t>(frames, 1) * channels_),
        data_(std::make_unique<float[]>(capacity_)) {}

  std::size_t capacity() const { return capacity_; }
  std::uint16_t channels() const { return channels_; }

  // Writer side: converts the delivery into the ring (float as is, signed 16-bit as
  // x / 32768, unsigned 16-bit as (x - 32768) / 32768). False when it did not fit and was
  // dropped.
  bool write(const CaptureBlock& block) {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    if (block.samples > capacity_ - static_cast<std::size_t>(w - r)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    switch (block.format) {
      case SampleFormat::i16:
        copy_in(w, block.i16(),
                [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
        break;
      case SampleFormat::u16:
        copy_in(w, block.u16(), [](std::uint16_t x) {
          return static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
        });
        break;
      default:
        copy_in(w, block.f32(), [](float x) { return x; });
        break;
    }
    write_.store(w + block.samples, std::memory_order_release);
    return true;
  }

  void close() { closed_.store(true, std::memory_order_release); }

  // Reader side: waits until samples are there or the ring is closed, then replaces `out`
  // with every whole frame queued (up to `out`'s capacity, at least one frame's worth).
  // False once the ring is closed and empty. `out` should have room reserved, so that
  // the reader does not allocate either.
  bool read(std::vector<float>& out) {
    for (;;) {
      // Read before the positions: a close seen here comes after every write.
      const bool closed = closed_.load(std::memory_order_acquire);
      const std::uint64_t r = read_.load(std::memory_order_relaxed);
      const std::uint64_t w = write_.load(std::memory_order_acquire);
      const std::size_t queued = static_cast<std::size_t>(w - r);
      const std::size_t room = std::max<std::size_t>(out.capacity(), channels_);
      const std::size_t n = std::min(queued, room) / channels_ * channels_;
      if (n > 0) {
        out.resize(n);
        copy_out(r, out.data(), n);
        read_.store(r + n, std::memory_order_release);
        return true;
      }
      // A partial frame at the end of a closed ring is dropped.
      if (closed) return false;
      std::this_thread::sleep_for(kPoll);
    }
  }

  // Deliveries dropped because the ring was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The device callback's handle: closes the ring when the callback is released.
  class Writer {
   public:
    explicit Writer(std::shared_ptr<CaptureRing> ring) : ring_(std::move(ring)) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { ring_->close(); }
    bool write(const CaptureBlock& block) { return ring_->write(block); }

   private:
    std::shared_ptr<CaptureRing> ring_;
  };

 private:
  // In at most two contiguous runs, so that the conversion loops vectorise.
  template <class T, class F>
  void copy_in(std::uint64_t pos, std::span<const T> in, F convert) {
    const std::size_t at = static_cast<std::size_t>(pos % capacity_);
    const std::size_t first = std::min(in.size(), capacity_ - at);
    float* out = data_.get();
    for (std::size_t i = 0; i < first; ++i)
      out[at + i] = convert(in[i]);
    for (std::size_t i = first; i < in.size(); ++i)
      out[i - first] = convert(in[i]);
  }
  void copy_out(std::uint64_t pos, float* out, std::size_t n) const {
    const std::size_t at = static_cast<std::size_t>(pos % capacity_);
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(data_.get() + at, first, out);
    std::copy_n(data_.get(), n - first, out + first);
  }

  const std::uint16_t channels_;
  const std::size_t capacity_;
  std::unique_ptr<float[]> data_;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace kestrelon
