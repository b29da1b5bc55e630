// A loopback stand-in for Cartesia's speech service: the streaming WebSocket
// (/tts/websocket) and the bytes endpoint (POST /tts/bytes). The socket records every
// request and answers with a scripted list of frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

struct CartesiaScript {
  // The frames go out once this many requests arrived; 0: once the final request
  // (`continue` false) arrived.
  std::size_t after = 0;
  std::vector<WsFrame> frames;
  // Close the socket after the frames; otherwise wait for the client to leave.
  bool close_after = false;
  // Refuse the upgrade with this reply.
  std::optional<FakeReply> refuse;
};

class FakeCartesia {
 public:
  explicit FakeCartesia(FakeServerOptions options = {});

  std::string ws_url() const { return server_.base_url(true) + "/tts/websocket"; }
  std::string bytes_url() const { return server_.base_url() + "/tts/bytes"; }
  FakeServer& server() { return server_; }

  void script(CartesiaScript script);
  void render_replies(std::vector<FakeReply> replies) { render_.set(std::move(replies)); }

  std::vector<WsLog> sockets() const { return server_.ws_logs(); }
  bool wait_sockets(std::size_t n) const { return server_.wait_ws_logs(n); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // Server frames.
  static WsFrame chunk(const std::vector<float>& samples, bool done = false);
  static WsFrame done();
  static WsFrame error(std::optional<std::string> message);

 private:
  FakeServer server_;
  std::mutex mutex_;
  CartesiaScript script_;
  ReplyScript render_;
};

// Base64 of the samples as little-endian 32-bit floats.
std::string f32le_base64(const std::vector<float>& samples);

}  // namespace kestrelon::testing
