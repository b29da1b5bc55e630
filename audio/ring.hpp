// A single-producer, single-consumer ring of 32-bit float samples.
//
// Positions are running 64-bit counts of samples written and read, so "queued" is their
// difference. One thread writes (push, discard_queued), one thread reads (pop); queued()
// may be called from either. The reading side never blocks, allocates or locks, so it is
// fit for a device callback.
//
// discard_queued() lets the writer drop exactly what it has written so far: it marks the
// current write position, and the reader skips up to the mark on its next pop. Samples
// written after the mark are kept.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrelon {

class SampleRing {
 public:
  // A capacity of 0 is raised to 1 so that positions stay meaningful.
  explicit SampleRing(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)),
        data_(std::make_unique<float[]>(capacity_)) {}

  std::size_t capacity() const { return capacity_; }

  // Writer: copies as many samples as there is room for, in order; returns how many.
  std::size_t push(std::span<const float> samples) {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t room = capacity_ - static_cast<std::size_t>(w - r);
    const std::size_t n = std::min(room, samples.size());
    copy_in(w, samples.first(n));
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // Writer: everything written until now is dropped; later pushes are kept.
  void discard_queued() {
    discard_to_.store(write_.load(std::memory_order_relaxed), std::memory_order_release);
  }

  // Reader: copies up to out.size() of the oldest kept samples to the start of out and
  // releases them; returns how many.
  std::size_t pop(std::span<float> out) {
    std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t mark = discard_to_.load(std::memory_order_acquire);
    if (r < mark) r = mark;
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(static_cast<std::size_t>(w - r), out.size());
    copy_out(r, out.first(n));
    read_.store(r + n, std::memory_order_release);
    return n;
  }

  // Samples written and neither read nor discarded.
  std::uint64_t queued() const {
    const std::uint64_t mark = discard_to_.load(std::memory_order_acquire);
    const std::uint64_t r = std::max(read_.load(std::memory_order_acquire), mark);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    return w > r ? w - r : 0;
  }

  // Running count of samples the reader has taken or skipped; grows while it consumes.
  std::uint64_t read_position() const { return read_.load(std::memory_order_acquire); }

 private:
  void copy_in(std::uint64_t pos, std::span<const float> s) {
    const std::size_t at = static_cast<std::size_t>(pos % capacity_);
    const std::size_t first = std::min(s.size(), capacity_ - at);
    std::copy_n(s.data(), first, data_.get() + at);
    std::copy_n(s.data() + first, s.size() - first, data_.get());
  }
  void copy_out(std::uint64_t pos, std::span<float> out) const {
    const std::size_t at = static_cast<std::size_t>(pos % capacity_);
    const std::size_t first = std::min(out.size(), capacity_ - at);
    std::copy_n(data_.get() + at, first, out.data());
    std::copy_n(data_.get(), out.size() - first, out.data() + first);
  }

  const std::size_t capacity_;
  std::unique_ptr<float[]> data_;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
  alignas(64) std::atomic<std::uint64_t> discard_to_{0};
};

}  // namespace kestrelon
