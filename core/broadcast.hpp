// A broadcast channel: every receiver gets each value sent after it subscribed, in send
// order. The channel keeps the last `capacity` values; a receiver that falls further
// behind loses the oldest and is told how many it missed. send() never blocks and never
// waits for a receiver.
//
// Thread-safe: send() and subscribe() from any thread; each Receiver is used by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelon {

template <class T>
class Broadcast {
  struct Waker {
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit;
    explicit Waker(const boost::asio::any_io_executor& ex) : permit(ex, 1) {}
  };

  struct State {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t sent = 0;  // sequence number of the next value sent
    std::vector<Waker*> wakers;
    bool closed = false;
  };

 public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
  }
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  struct Received {
    enum class Kind { value, lagged, closed, empty } kind;
    std::optional<T> value;    // with Kind::value
    std::uint64_t missed = 0;  // with Kind::lagged
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_), waker_(std::move(other.waker_)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      std::erase(state_->wakers, waker_.get());
    }

    // The next value without waiting: value, lagged, closed, or empty.
    Received try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    // Waits for the next value, a lag report, or the channel's end.
    boost::asio::awaitable<Received> recv() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          Received r = take_locked();
          if (r.kind != Received::Kind::empty) co_return r;
        }
        co_await waker_->permit.async_receive(boost::asio::use_awaitable);
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, const boost::asio::any_io_executor& ex)
        : state_(std::move(state)), waker_(std::make_unique<Waker>(ex)) {
      std::lock_guard lock(state_->mutex);
      next_ = state_->sent;
      state_->wakers.push_back(waker_.get());
    }

    Received take_locked() {
      const std::uint64_t oldest = state_->sent - state_->ring.size();
      if (next_ < oldest) {
        Received r{Received::Kind::lagged, std::nullopt, oldest - next_};
        next_ = oldest;
        return r;
      }
      if (next_ < state_->sent) {
        Received r{Received::Kind::value, state_->ring[next_ - oldest], 0};
        ++next_;
        return r;
      }
      if (state_->closed) return Received{Received::Kind::closed, std::nullopt, 0};
      return Received{Received::Kind::empty, std::nullopt, 0};
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
    std::unique_ptr<Waker> waker_;
  };

  // Sends to every receiver; returns how many there were (0: the value reaches nobody).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->wakers.empty()) {
      ++state_->sent;
      state_->ring.clear();
      return 0;
    }
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    ++state_->sent;
    for (Waker* w : state_->wakers)
      w->permit.try_send(boost::system::error_code{});
    return state_->wakers.size();
  }

  // A receiver that starts with the next value sent; it wakes on the given executor.
  Receiver subscribe(const boost::asio::any_io_executor& executor) {
    return Receiver(state_, executor);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->wakers.size();
  }

  // Receivers drain what is left and then see Kind::closed.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (Waker* w : state_->wakers)
      w->permit.try_send(boost::system::error_code{});
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrelon
