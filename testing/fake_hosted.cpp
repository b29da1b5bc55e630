/*
 * Serves /v1/write and /v1/render from separate reply scripts and walks a /v1/speak socket through
 * the current HostedSpeakScript. The handler takes the opening message, sends before_ready and
 * then ready, and leaves the rest to answer_when, with `due` deciding when the frames are owed.
 * mutex_ guards speak_, which the test sets and the server's handlers read.
 */
#include "testing/fake_hosted.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "testing/scripted_speech.hpp"

namespace kestrelon::testing {

FakeHosted::FakeHosted(FakeServerOptions options) : server_(std::move(options)) {
  server_.on_http("POST", "/v1/write", [this](const RecordedRequest&) { return write_.next(); });
  server_.on_http("POST", "/v1/render", [this](const RecordedRequest&) { return render_.next(); });
  server_.on_ws(
      "/v1/speak",
      [this](WsPeer& peer) {
        HostedSpeakScript script;
        {
          std::lock_guard lock(mutex_);
          // A copy, so the lock isn't held while the socket waits, and a later speak_script()
          // leaves this connection alone.
          script = speak_;
        }
        // Whatever comes first is taken as the opening; its content isn't checked.
        if (!peer.receive()) return;  // "begin"
        send_frames(peer, script.before_ready);
        if (script.close_before_ready) return peer.close();
        if (script.ready) peer.send_text(*script.ready);
        std::size_t texts = 0;
        auto due = [&](const nlohmann::json& j) {
          std::string type = j.is_object() ? j.value("type", "") : "";
          if (type == "text") ++texts;
          // With after_texts = 2 the messages text, finish, text fall due at the third: once a
          // count is set, `finish` no longer triggers the frames.
          return script.after_texts > 0 ? texts >= script.after_texts : type == "finish";
        };
        answer_when(peer, due, script.frames, script.close_after, script.drop_after);
      },
      [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return speak_.refuse;
      });
}

void FakeHosted::speak_script(HostedSpeakScript script) {
  std::lock_guard lock(mutex_);
  speak_ = std::move(script);
}

std::string FakeHosted::text_event(std::string_view text) {
  return nlohmann::json{{"text", std::string(text)}}.dump();
}
std::string FakeHosted::done_event() {
  return R"({"done":true})";
}
std::string FakeHosted::error_event(std::string_view message) {
  return nlohmann::json{{"error", std::string(message)}}.dump();
}

FakeReply FakeHosted::error_reply(std::uint16_t status, std::string_view code,
                                  std::string_view message) {
  nlohmann::json j = {{"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
  return FakeReply::text(status, j.dump());
}

WsFrame FakeHosted::audio(const std::vector<float>& samples) {
  // Four bytes a sample in host byte order, sent raw rather than as base64 in JSON.
  std::string bytes(samples.size() * 4, '\0');
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return {false, bytes};
}

}  // namespace kestrelon::testing
