// What one frame of a speech WebSocket means to the audio side of an utterance: audio to
// hand out, the end of the utterance, an error, or nothing (read on).
//
// Thread safety: a plain value type.
#pragma once

#include <optional>

#include "providers/provider_error.hpp"
#include "providers/records.hpp"

namespace kestrelon {

struct FrameOutcome {
  enum class Kind : std::uint8_t { Skip, Chunk, Error };
  Kind kind = Kind::Skip;
  AudioChunk chunk;     // Chunk
  ProviderError error;  // Error
  bool done = false;    // the audio side is done after this frame

  static FrameOutcome skip() { return {}; }
  static FrameOutcome audio(AudioChunk c, bool done) {
    return {Kind::Chunk, std::move(c), {}, done};
  }
  static FrameOutcome fail(ProviderError e, bool done) {
    return {Kind::Error, {}, std::move(e), done};
  }
};

}  // namespace kestrelon
