// A loopback stand-in for the hosted service's writing and speaking: the write stream
// (POST /v1/write), the speech WebSocket (/v1/speak) and rendering (POST /v1/render).
// Every request and socket message is recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

struct HostedSpeakScript {
  // Refuse the upgrade with this reply.
  std::optional<FakeReply> refuse;
  // Sent after "begin", before "ready".
  std::vector<WsFrame> before_ready;
  // The ready message; nothing to send none.
  std::optional<std::string> ready = R"({"type":"ready","sample_rate":24000})";
  // Close right after before_ready (no ready at all).
  bool close_before_ready = false;
  // Sent once "finish" arrived, or once this many text messages arrived when not 0.
  std::vector<WsFrame> frames;
  std::size_t after_texts = 0;
  bool close_after = false;
  // End the connection after the frames without a close frame, as a peer that went away.
  bool drop_after = false;
};

class FakeHosted {
 public:
  explicit FakeHosted(FakeServerOptions options = {});

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }

  void write_replies(std::vector<FakeReply> replies) { write_.set(std::move(replies)); }
  void render_replies(std::vector<FakeReply> replies) { render_.set(std::move(replies)); }
  void speak_script(HostedSpeakScript script);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<WsLog> sockets() const { return server_.ws_logs(); }
  bool wait_sockets(std::size_t n) const { return server_.wait_ws_logs(n); }

  // Data texts of the write stream.
  static std::string text_event(std::string_view text);
  static std::string done_event();
  static std::string error_event(std::string_view message);
  // An error body of the service.
  static FakeReply error_reply(std::uint16_t status, std::string_view code,
                               std::string_view message);
  // Audio frame of the speech socket.
  static WsFrame audio(const std::vector<float>& samples);

 private:
  FakeServer server_;
  std::mutex mutex_;
  HostedSpeakScript speak_;
  ReplyScript write_;
  ReplyScript render_;
};

}  // namespace kestrelon::testing
