// A bounded hand-over of sample buffers between ordinary threads: a converter thread
// sends without ever waiting (what does not fit is dropped), and one consumer thread
// receives with or without a deadline. Device callbacks use CaptureRing instead, which
// neither allocates nor locks.
//
// The sending side closes when its Sender is destroyed; the receiving side closes when
// its Receiver is destroyed. Thread-safe; the lock is held only to move one buffer in or
// out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrelon {

template <class T>
class CaptureChannel {
 public:
  enum class Send { sent, full, closed };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<CaptureChannel> c) : c_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (c_) c_->close_sender();
    }
    Send try_send(T value) { return c_->try_send(std::move(value)); }

   private:
    std::shared_ptr<CaptureChannel> c_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<CaptureChannel> c) : c_(std::move(c)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (c_) c_->close_receiver();
    }
    // Waits without a limit; nothing once the sender is gone and the queue is empty.
    std::optional<T> recv() { return c_->recv_until(std::nullopt); }
    // Waits until the deadline at most; nothing on time-out or a closed, empty queue.
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
      return c_->recv_until(deadline);
    }
    // True once the sender is gone and nothing is left to receive.
    bool drained() const { return c_->drained(); }
    std::size_t size() const { return c_->size(); }

   private:
    std::shared_ptr<CaptureChannel> c_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto c = std::shared_ptr<CaptureChannel>(new CaptureChannel(capacity));
    return {Sender(c), Receiver(c)};
  }

 private:
  explicit CaptureChannel(std::size_t capacity) : capacity_(capacity) {}

  Send try_send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return Send::closed;
      if (queue_.size() >= capacity_) return Send::full;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return Send::sent;
  }

  std::optional<T> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !queue_.empty() || sender_closed_; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      ready_.wait(lock, ready);
    }
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  bool drained() const {
    std::lock_guard lock(mutex_);
    return sender_closed_ && queue_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace kestrelon
