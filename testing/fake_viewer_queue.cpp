/*
 * Routes one channel's poll, mute and acknowledgement paths to reply scripts, which the server's
 * handlers reach by pointer on every request, so those scripts must live as long as the handlers
 * can run.
 */
#include "testing/fake_viewer_queue.hpp"

#include <nlohmann/json.hpp>

namespace kestrelon::testing {

FakeViewerQueue::FakeViewerQueue(std::string channel) : channel_(std::move(channel)) {
  server_.on_http("GET", channel_path() + "/queue",
                  [this](const RecordedRequest&) { return poll_.next(); });
  server_.on_http("POST", channel_path() + "/mute",
                  [this](const RecordedRequest&) { return mute_.next(); });
}

void FakeViewerQueue::ack_replies(const std::string& encoded_id, std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  // Held by unique_ptr so that the handler's raw pointer stays valid when a later call makes the
  // vector reallocate.
  acks_.push_back(std::make_unique<ReplyScript>());
  ReplyScript* s = acks_.back().get();
  s->set(std::move(replies));
  server_.on_http("POST", channel_path() + "/queue/" + encoded_id + "/ack",
                  [s](const RecordedRequest&) { return s->next(); });
}

std::string FakeViewerQueue::trigger_json(std::string_view id, std::string_view context) {
  nlohmann::json j{{"id", std::string(id)},
                   {"display_name", "Viewer"},
                   {"persona", "captain"},
                   {"moment", "custom"}};
  // An empty context leaves the key out rather than sending an empty string.
  if (!context.empty()) j["context"] = std::string(context);
  return j.dump();
}

}  // namespace kestrelon::testing
