// A loopback stand-in for the language model's Messages endpoint (POST /v1/messages),
// answering with scripted server-sent event streams and recording every request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

class FakeAnthropic {
 public:
  explicit FakeAnthropic(FakeServerOptions options = {});

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // The replies of the next requests, in order (the last one repeats).
  void replies(std::vector<FakeReply> replies) { script_.set(std::move(replies)); }
  // One streamed reply: message start, one text delta per piece, message stop.
  void reply_text(const std::vector<std::string>& pieces,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Data texts of the stream's events.
  static std::string text_delta(std::string_view text);
  static std::string error_event(std::string_view message);

 private:
  FakeServer server_;
  ReplyScript script_;
};

}  // namespace kestrelon::testing
