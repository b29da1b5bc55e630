// The wire side of the ElevenLabs speaker that needs no connection: the messages it sends
// over the stream-input WebSocket, the render body, and the reading of the service's
// frames into audio. Kept apart from the speaker so that the fuzz build reaches it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "providers/provider_error.hpp"
#include "providers/records.hpp"
#include "providers/speech_frames.hpp"

namespace kestrelon::elevenlabs {

struct VoiceSettings {
  float stability = 0.5f;
  float similarity_boost = 0.8f;
  float style = 0.2f;
};

// One text frame from the service; every field optional, null counting as absent.
struct ServerMsg {
  std::optional<std::string> audio;  // base64 of 16-bit little-endian PCM
  std::optional<bool> is_final;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

json::Result<ServerMsg> read_server_msg(std::string_view text);

// Models of the "eleven_v3" family read delivery tags from the text itself.
bool keeps_tags(std::string_view model);
// The text of a pushed piece as it is sent (before the added blank); empty sends nothing.
std::string prepare_piece(std::string_view text, bool keep_tags);

json::Value voice_settings_json(const VoiceSettings& settings);
std::string opening_message(std::string_view key, const VoiceSettings& settings);
std::string piece_message(std::string_view prepared);
std::string end_message();
std::string render_body(std::string_view text, const VoiceSettings& settings);

// Signed 16-bit little-endian samples scaled by 1/32768; a last odd byte is dropped.
std::vector<float> pcm16_samples(std::string_view bytes);

// What one readable frame means for the audio side.
FrameOutcome frame_outcome(const ServerMsg& msg, std::uint32_t sample_rate);

}  // namespace kestrelon::elevenlabs

template <>
struct kestrelon::json::Record<kestrelon::elevenlabs::ServerMsg> {
  using M = kestrelon::elevenlabs::ServerMsg;
  static constexpr std::string_view name = "ServerMsg";
  static constexpr auto fields =
      std::tuple{json::optional("audio", &M::audio), json::optional("isFinal", &M::is_final),
                 json::optional("message", &M::message), json::optional("error", &M::error)};
};
