// The wire forms of Cartesia's speech service: the streaming requests, the render body,
// and the reading of the frames it sends.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "providers/delivery_tags.hpp"
#include "providers/speech_frames.hpp"

namespace kestrelon {

struct CartesiaRequestParts {
  std::string_view model;
  std::string_view voice;
  std::string_view context_id;
  std::uint32_t sample_rate = 24000;
};

// One streaming request; keys in byte order. `flush` adds the key "flush": true.
std::string cartesia_request_text(const CartesiaRequestParts& parts, std::string_view transcript,
                                  bool continue_, const Delivery& delivery, bool flush = false);

// The body of a one-shot render to a 16-bit WAV file.
std::string cartesia_render_body(std::string_view model, std::string_view voice,
                                 std::uint32_t sample_rate, std::string_view transcript,
                                 const Delivery& delivery);

// One text frame (a binary frame's bytes are read as UTF-8 text the same way).
FrameOutcome cartesia_read_frame(std::string_view text, std::uint32_t sample_rate);

}  // namespace kestrelon
