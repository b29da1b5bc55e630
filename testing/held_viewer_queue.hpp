// A loopback viewer queue whose long polls wait for the test: each poll is held until
// the test releases a reply for it (or until `hold` passes, when an empty page is
// served), so a test decides exactly when the relay sees its next page.
// Acknowledgements are scripted per request id, like FakeViewerQueue's.
//
// Thread safety: script acknowledgements before the client starts; release() and the
// recorded requests may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

class HeldViewerQueue {
 public:
  explicit HeldViewerQueue(std::string channel = "chan",
                           std::chrono::milliseconds hold = std::chrono::seconds(10));
  ~HeldViewerQueue();

  std::string base_url() const { return server_.base_url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeServer& server() { return server_; }

  // Answers the oldest held poll (or the next one) with this reply.
  void release(FakeReply reply);
  // A page of the given trigger objects (JSON texts).
  void release_page(const std::vector<std::string>& triggers, bool muted = false);
  // Polls that have arrived so far.
  std::size_t polls() const;
  // Waits (real time, bounded) until n polls have arrived.
  bool wait_polls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void ack_replies(const std::string& encoded_id, std::vector<FakeReply> replies);
  // The acknowledgement requests of one id, in arrival order.
  std::vector<RecordedRequest> acks(const std::string& encoded_id) const;

 private:
  FakeReply next_poll();

  std::string channel_;
  std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<FakeReply> replies_;
  std::size_t polls_ = 0;
  std::size_t answered_ = 0;
  bool closing_ = false;
  std::vector<std::unique_ptr<ReplyScript>> acks_;
  FakeServer server_;
};

}  // namespace kestrelon::testing
