/*
 * Turns the messages of one utterance into audio chunks on request. Each call to next_chunk reads
 * on, handing messages to the caller's read_frame, until one gives a chunk, an error or the end.
 * done_ carries the end over to later calls, which then return nullopt without reading.
 */
#include "providers/ws_speech_audio.hpp"

#include <optional>
#include <utility>

namespace kestrelon {

namespace {

class WsSpeechAudio final : public SpeechAudio {
 public:
  WsSpeechAudio(net::WsReceiver receiver, std::uint32_t rate, WsFrameReader read_frame)
      : receiver_(std::move(receiver)), rate_(rate), read_frame_(read_frame) {}

  Task<ProviderResult<std::optional<AudioChunk>>> next_chunk() override {
    using Out = ProviderResult<std::optional<AudioChunk>>;
    while (!done_) {
      auto m = co_await receiver_.read();
      if (!m) co_return std::unexpected(ProviderError::websocket(m.error()));
      if (m->kind == net::WsMessage::Kind::Closed) {
        // A close frame ends the utterance; a connection that simply went away cut it off.
        if (m->dropped) {
          done_ = true;
          co_return std::unexpected(
              ProviderError::websocket("the connection dropped before the utterance ended"));
        }
        break;
      }
      FrameOutcome f = read_frame_(*m, rate_);
      // The last frame may bring a chunk or an error as well, so the end is recorded first; that
      // result still goes out below, and the next call returns nullopt.
      if (f.done) {
        done_ = true;
        receiver_.answer_complete();
      }
      if (f.kind == FrameOutcome::Kind::Chunk) co_return Out(std::move(f.chunk));
      if (f.kind == FrameOutcome::Kind::Error) co_return std::unexpected(std::move(f.error));
    }
    done_ = true;
    co_return Out(std::nullopt);
  }

 private:
  net::WsReceiver receiver_;
  std::uint32_t rate_;
  WsFrameReader read_frame_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<SpeechAudio> ws_speech_audio(net::WsReceiver receiver, std::uint32_t rate,
                                             WsFrameReader read_frame) {
  return std::make_unique<WsSpeechAudio>(std::move(receiver), rate, read_frame);
}

}  // namespace kestrelon
