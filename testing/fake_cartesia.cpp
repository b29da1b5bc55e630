/*
 * Serves queued replies on /tts/bytes and plays a CartesiaScript on /tts/websocket. script()
 * stores the script under mutex_; the upgrade check reads its refusal, and the socket handler
 * hands its frames to answer_when. chunk, done and error build such frames.
 */
#include "testing/fake_cartesia.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "testing/scripted_speech.hpp"

namespace kestrelon::testing {

std::string f32le_base64(const std::vector<float>& samples) {
  std::string bytes(samples.size() * 4, '\0');
  // Copies the floats as they lie in memory, so the little-endian result rests on a little-endian
  // host: 1.0f gives 00 00 80 3f.
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return base64_encode(bytes);
}

FakeCartesia::FakeCartesia(FakeServerOptions options) : server_(std::move(options)) {
  server_.on_http("POST", "/tts/bytes", [this](const RecordedRequest&) { return render_.next(); });
  server_.on_ws(
      "/tts/websocket",
      [this](WsPeer& peer) {
        CartesiaScript script;
        {
          std::lock_guard lock(mutex_);
          // The copy keeps a later script() from changing a socket already being served.
          script = script_;
        }
        std::size_t count = 0;
        auto due = [&](const nlohmann::json& j) {
          ++count;
          // A request without `continue` counts as not final. With after = 2 the second request is
          // due even if it announces more.
          bool final = j.is_object() && j.value("continue", true) == false;
          return (script.after == 0 && final) || (script.after > 0 && count >= script.after);
        };
        answer_when(peer, due, script.frames, script.close_after);
      },
      [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return script_.refuse;
      });
}

void FakeCartesia::script(CartesiaScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

WsFrame FakeCartesia::chunk(const std::vector<float>& samples, bool done) {
  nlohmann::json j = {{"type", "chunk"}, {"data", f32le_base64(samples)}, {"done", done}};
  return {true, j.dump()};
}

WsFrame FakeCartesia::done() {
  return {true, R"({"type":"done","done":true})"};
}

WsFrame FakeCartesia::error(std::optional<std::string> message) {
  nlohmann::json j = {{"type", "error"}};
  if (message) j["error"] = *message;
  return {true, j.dump()};
}

}  // namespace kestrelon::testing
