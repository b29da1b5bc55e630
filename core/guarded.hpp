// Small lock wrappers for the session's shared fields: a value behind a read-write lock
// (RwSlot) or a mutex (Guarded). Each is held only for a copy, a swap or a short update
// inside the given function, never across an await or a provider call.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kestrelon {

template <class T>
class RwSlot {
 public:
  RwSlot() = default;
  explicit RwSlot(T value) : value_(std::move(value)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    T old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
    // The previous value is released outside the lock: its destructor may be slow
    // (an output stream stops its device).
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  std::shared_mutex& mutex() const { return mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  std::mutex& mutex() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace kestrelon
