/*
 * Parks each poll inside its request handler until a reply is there for it. release() queues
 * replies, next_poll() hands them out by arrival ticket, and one condition variable wakes both the
 * held polls and wait_polls(). The mutex guards the counters, the reply queue and the closing
 * flag.
 */
#include "testing/held_viewer_queue.hpp"

namespace kestrelon::testing {

namespace {

constexpr std::string_view kEmptyPage = R"({"triggers":[]})";

}  // namespace

HeldViewerQueue::HeldViewerQueue(std::string channel, std::chrono::milliseconds hold)
    : channel_(std::move(channel)), hold_(hold) {
  server_.on_http("GET", "/v1/channels/" + channel_ + "/queue",
                  [this](const RecordedRequest&) { return next_poll(); });
}

HeldViewerQueue::~HeldViewerQueue() {
  {
    // Set under the mutex so that a poll about to sleep cannot miss it; held polls then return the
    // empty page without sitting out hold_.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
}

FakeReply HeldViewerQueue::next_poll() {
  std::unique_lock lock(mutex_);
  // Replies go to polls in arrival order, also to a poll whose client has given up.
  const std::size_t ticket = polls_++;
  changed_.notify_all();
  const bool ready = changed_.wait_for(
      lock, hold_, [&] { return closing_ || (answered_ == ticket && !replies_.empty()); });
  // A poll that times out on its turn uses up its ticket too, or later polls would wait for a turn
  // that never comes: when poll 0 expires, answered_ becomes 1 and the next released reply goes to
  // poll 1.
  if (answered_ == ticket) ++answered_;
  changed_.notify_all();
  if (!ready || closing_ || replies_.empty()) return FakeReply::text(200, std::string(kEmptyPage));
  FakeReply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

void HeldViewerQueue::release(FakeReply reply) {
  {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Wakes every waiter, since notify_one could pick a poll whose turn has not come.
  changed_.notify_all();
}

void HeldViewerQueue::release_page(const std::vector<std::string>& triggers, bool muted) {
  std::string body = R"({"triggers":[)";
  // Triggers A and B give {"triggers":[A,B],"muted":false}; the texts go in unescaped, so each
  // must already be valid JSON.
  for (std::size_t i = 0; i < triggers.size(); ++i)
    body += (i ? "," : "") + triggers[i];
  body += std::string(R"(],"muted":)") + (muted ? "true" : "false") + "}";
  release(FakeReply::text(200, std::move(body)));
}

std::size_t HeldViewerQueue::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

bool HeldViewerQueue::wait_polls(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return polls_ >= n; });
}

void HeldViewerQueue::ack_replies(const std::string& encoded_id, std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  acks_.push_back(std::make_unique<ReplyScript>());
  ReplyScript* script = acks_.back().get();
  script->set(std::move(replies));
  server_.on_http("POST", "/v1/channels/" + channel_ + "/queue/" + encoded_id + "/ack",
                  [script](const RecordedRequest&) { return script->next(); });
}

std::vector<RecordedRequest> HeldViewerQueue::acks(const std::string& encoded_id) const {
  const std::string path = "/v1/channels/" + channel_ + "/queue/" + encoded_id + "/ack";
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.method == "POST" && r.path() == path) out.push_back(std::move(r));
  return out;
}

}  // namespace kestrelon::testing
