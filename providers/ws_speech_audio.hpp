// The audio side of an utterance spoken over a WebSocket: reads messages until one means
// audio, an error or the end. Each speaker brings its own reading of a message. The
// utterance's final frame settles what its session owed (WsSender::owe_answer), so that
// the socket waits without a limit again.
//
// Thread safety: the returned audio side is read by one task at a time, as every
// SpeechAudio.
#pragma once

#include <cstdint>
#include <memory>

#include "net/websocket.hpp"
#include "providers/provider.hpp"
#include "providers/speech_frames.hpp"

namespace kestrelon {

// What one Text or Binary message means; `rate` is the utterance's sample rate.
using WsFrameReader = FrameOutcome (*)(net::WsMessage& message, std::uint32_t rate);

std::unique_ptr<SpeechAudio> ws_speech_audio(net::WsReceiver receiver, std::uint32_t rate,
                                             WsFrameReader read_frame);

}  // namespace kestrelon
