/*
 * Plays a scripted list of websocket frames to a client once a predicate accepts one of its
 * messages.
 */
#include "testing/scripted_speech.hpp"

#include <nlohmann/json.hpp>

namespace kestrelon::testing {

void send_frames(WsPeer& peer, const std::vector<WsFrame>& frames) {
  for (const auto& frame : frames) {
    frame.text ? peer.send_text(frame.data) : peer.send_binary(frame.data);
  }
}

void answer_when(WsPeer& peer, const std::function<bool(const nlohmann::json&)>& due,
                 const std::vector<WsFrame>& frames, bool close_after, bool drop_after) {
  bool sent = false;
  while (auto f = peer.receive()) {
    // After the answer, later messages are drained without being parsed or shown to `due`.
    if (sent || !due(nlohmann::json::parse(f->data, nullptr, false))) continue;
    sent = true;
    send_frames(peer, frames);
    // Dropping wins when both flags are set.
    if (drop_after) return peer.drop();
    if (close_after) return peer.close();
  }
}

}  // namespace kestrelon::testing
