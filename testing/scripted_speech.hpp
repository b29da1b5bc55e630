// The part the speech-socket fakes share: reading the client's messages and answering
// once, with a scripted list of frames, when a message says it is time.
#pragma once

#include <functional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

// Sends each frame as it is: text or binary.
void send_frames(WsPeer& peer, const std::vector<WsFrame>& frames);

// Reads until the client leaves. Each message goes to `due` parsed as JSON (a discarded
// value when it is none); the first time `due` says yes, `frames` go out, and the socket
// closes right after when `close_after`, or its connection just ends when `drop_after`.
void answer_when(WsPeer& peer, const std::function<bool(const nlohmann::json&)>& due,
                 const std::vector<WsFrame>& frames, bool close_after, bool drop_after = false);

}  // namespace kestrelon::testing
