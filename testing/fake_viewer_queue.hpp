// A loopback stand-in for the hosted service's viewer queue of one channel: the long
// poll, the acknowledgements and the mute flag. Pages and replies are scripted per test;
// every request is recorded by the underlying FakeServer.
//
// Thread safety: script before the client starts; records may be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

class FakeViewerQueue {
 public:
  // `channel` as it appears in the paths (already normalised and encoded).
  explicit FakeViewerQueue(std::string channel = "chan");

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // Poll replies in order (the last repeats); «{"triggers":[]}» until set.
  void pages(std::vector<FakeReply> replies) { poll_.set(std::move(replies)); }
  void mute_replies(std::vector<FakeReply> replies) { mute_.set(std::move(replies)); }
  // Accepts acknowledgements of one request id (as encoded in the path).
  void ack_replies(const std::string& encoded_id, std::vector<FakeReply> replies);

  static std::string trigger_json(std::string_view id, std::string_view context = "");

 private:
  std::string channel_path() const { return "/v1/channels/" + channel_; }

  std::string channel_;
  ReplyScript poll_{FakeReply::text(200, R"({"triggers":[]})")};
  ReplyScript mute_{FakeReply::text(200, R"({"muted":true})")};
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReplyScript>> acks_;
  FakeServer server_;
};

}  // namespace kestrelon::testing
