// A loopback ElevenLabs text-to-speech service over TLS: the stream-input WebSocket and
// the render endpoint of one voice. Each utterance is served by a handler scripted per
// test; the render reply is scripted too. Everything the client sent is recorded by the
// underlying FakeServer.
//
// Thread safety: script before the client starts; records may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

class FakeElevenLabs {
 public:
  // A handler for the utterance's WebSocket (the opening message is still unread).
  using Utterance = FakeServer::WsHandler;

  explicit FakeElevenLabs(std::string voice = "voice-1");

  // "wss://127.0.0.1:port", the form of the speaker's base URL.
  std::string base_url() const { return server_.base_url(true); }
  // The CA a client must trust to reach the fake.
  static const std::string& ca_pem();

  void on_utterance(Utterance handler);
  void refuse_upgrade(FakeReply reply);
  void render_reply(FakeReply reply);

  FakeServer& server() { return server_; }

  // A server frame with base64 of the samples as 16-bit little-endian PCM.
  static std::string audio_message(const std::vector<std::int16_t>& samples, bool is_final = false);

 private:
  std::string voice_;
  ReplyScript render_;
  FakeServer server_;
};

}  // namespace kestrelon::testing
