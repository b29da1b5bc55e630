// Test support for the local API's room: crowds of raw loopback connections that a
// program without the token holds on the server, each opened again when the server
// closes it. Header-only; included by the API's tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback_http.hpp"

namespace kestrelon::testing_api {

// A non-blocking connection to the server.
inline int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int fd = kestrelon::testing::connect_loopback(port, receive_buffer);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Connections that a program without the token holds on the API, each opened again when
// the server closes it (unless told not to), and besides, new ones at a steady pace, of
// which it keeps the last few. One thread, bounded in time.
class Crowd {
  using Clock = std::chrono::steady_clock;

 public:
  struct Shape {
    explicit Shape(std::string opening_ = {}, std::string again_ = {},
                   std::chrono::milliseconds every_ = std::chrono::milliseconds(1000),
                   bool unread_ = false)
        : opening(std::move(opening_)), again(std::move(again_)), every(every_), unread(unread_) {}
    std::string opening;  // sent on connect
    std::string again;    // sent every `every` after that, when not empty
    std::chrono::milliseconds every;
    bool unread;  // what arrives stays in the socket (whose buffer is small)
  };
  struct Newcomers {
    explicit Newcomers(Shape shape_ = Shape(),
                       std::chrono::microseconds pace_ = std::chrono::microseconds(0),
                       std::size_t kept_ = 100)
        : shape(std::move(shape_)), pace(pace_), kept(kept_) {}
    Shape shape;
    std::chrono::microseconds pace;  // one every so often; 0: none
    std::size_t kept;
  };

  Crowd(std::uint16_t port, std::size_t count, Shape shape, Newcomers newcomers = Newcomers(),
        bool reopen = true)
      : port_(port), shape_(std::move(shape)), newcomers_(std::move(newcomers)), reopen_(reopen) {
    for (std::size_t i = 0; i < count; ++i)
      slots_.push_back(open(shape_));
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const auto& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
    for (const int fd : kept_)
      ::close(fd);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  std::size_t closed_by_server() const { return closed_.load(); }
  std::size_t newcomers() const { return joined_.load(); }
  // Answers with status 503 among what the crowd read.
  std::size_t refusals() const { return refusals_.load(); }

 private:
  struct Slot {
    int fd = -1;
    Clock::time_point next{};
  };
  Slot open(const Shape& shape) {
    Slot s{connect_to(port_, shape.unread ? 4096 : 0), Clock::now() + shape.every};
    if (s.fd >= 0 && ::send(s.fd, shape.opening.data(), shape.opening.size(), MSG_NOSIGNAL) < 0) {
      ::close(s.fd);
      s.fd = -1;
    }
    return s;
  }
  // Reads and drops what arrived; false when the server closed the connection.
  bool drain(int fd) {
    char data[16384];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::recv(fd, data, sizeof data, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (std::string_view(data, static_cast<std::size_t>(n)).find("HTTP/1.1 503") !=
          std::string_view::npos) {
        refusals_.fetch_add(1);
      }
    }
    return true;
  }
  void run() {
    const auto start = Clock::now();
    std::vector<pollfd> fds;
    for (int round = 0;
         round < 200'000 && !stop_ && Clock::now() - start < std::chrono::seconds(90); ++round) {
      fds.clear();
      for (const auto& s : slots_) {
        fds.push_back(
            pollfd{s.fd, static_cast<short>(POLLRDHUP | (shape_.unread ? 0 : POLLIN)), 0});
      }
      ::poll(fds.data(), fds.size(), 2);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0) continue;
        bool gone = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!gone && (fds[i].revents & POLLIN) != 0) gone = !drain(s.fd);
        if (!gone && !shape_.again.empty() && now >= s.next) {
          gone = ::send(s.fd, shape_.again.data(), shape_.again.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                 errno != EAGAIN;
          s.next = now + shape_.every;
        }
        if (gone) {
          closed_.fetch_add(1);
          ::close(s.fd);
          s = reopen_ ? open(shape_) : Slot{};
        }
      }
      for (const int fd : kept_)
        if (!newcomers_.shape.unread) drain(fd);
      if (newcomers_.pace.count() > 0) {
        const auto due = static_cast<std::size_t>((now - start) / newcomers_.pace);
        for (int k = 0; k < 64 && joined_.load() < due; ++k) {
          const Slot s = open(newcomers_.shape);
          joined_.fetch_add(1);
          if (s.fd < 0) continue;
          kept_.push_back(s.fd);
          if (kept_.size() > newcomers_.kept) {
            ::close(kept_.front());
            kept_.pop_front();
          }
        }
      }
    }
  }

  std::uint16_t port_;
  Shape shape_;
  Newcomers newcomers_;
  bool reopen_;
  std::vector<Slot> slots_;
  std::deque<int> kept_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> joined_{0};
  std::atomic<std::size_t> refusals_{0};
  std::thread thread_;
};

}  // namespace kestrelon::testing_api
