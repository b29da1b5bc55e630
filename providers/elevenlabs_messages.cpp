/*
 * Builds the JSON texts of one utterance and the render body, and turns a received frame into a
 * decision for the audio side. An utterance goes out as the opening message, then pieces cleaned
 * by prepare_piece and wrapped by piece_message, then the end message. On the way back
 * read_server_msg parses a frame and frame_outcome judges it, with pcm16_samples making the sound.
 * Nothing is kept between calls.
 */
#include "providers/elevenlabs_messages.hpp"

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "providers/delivery_tags.hpp"

namespace kestrelon::elevenlabs {

json::Result<ServerMsg> read_server_msg(std::string_view text) {
  return json::from_text<ServerMsg>(text);
}

bool keeps_tags(std::string_view model) {
  return model.starts_with("eleven_v3");
}

std::string prepare_piece(std::string_view text, bool keep_tags) {
  if (keep_tags) return std::string(utf8::trim(text));
  return strip_tags(text);
}

json::Value voice_settings_json(const VoiceSettings& settings) {
  json::Object o;
  o.set("similarity_boost", json::Value(settings.similarity_boost));
  o.set("stability", json::Value(settings.stability));
  o.set("style", json::Value(settings.style));
  o.set("use_speaker_boost", json::Value(true));
  return json::Value(std::move(o));
}

std::string opening_message(std::string_view key, const VoiceSettings& settings) {
  json::Object o;
  o.set("text", json::Value(" "));
  o.set("voice_settings", voice_settings_json(settings));
  o.set("xi_api_key", json::Value(key));
  return json::write(json::Value(std::move(o)));
}

std::string piece_message(std::string_view prepared) {
  json::Object o;
  // With the added blank even an empty piece would go out as " ", not as the empty text that ends
  // the utterance.
  o.set("text", json::Value(std::string(prepared) + " "));
  return json::write(json::Value(std::move(o)));
}

std::string end_message() {
  json::Object o;
  o.set("text", json::Value(""));
  return json::write(json::Value(std::move(o)));
}

std::string render_body(std::string_view text, const VoiceSettings& settings) {
  json::Object o;
  o.set("model_id", json::Value("eleven_v3"));
  o.set("text", json::Value(text));
  o.set("voice_settings", voice_settings_json(settings));
  return json::write(json::Value(std::move(o)));
}

std::vector<float> pcm16_samples(std::string_view bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  // Testing i + 1 leaves out an odd last byte and cannot wrap on empty input, as size - 1 would.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    // The signed cast restores the sign: 0x00 0x80 gives 0x8000, which is -32768 and scales to
    // -1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  }
  return out;
}

FrameOutcome frame_outcome(const ServerMsg& msg, std::uint32_t sample_rate) {
  // An error outranks audio in the same frame, and the true ends the audio side.
  if (msg.error) return FrameOutcome::fail(ProviderError::protocol(*msg.error), true);
  if (msg.message && utf8::ascii_lower(*msg.message).find("error") != std::string::npos) {
    return FrameOutcome::fail(ProviderError::protocol(*msg.message), true);
  }
  std::vector<float> samples;
  if (msg.audio && !msg.audio->empty()) {
    auto bytes = base64_decode(*msg.audio);
    // Undecodable audio costs this frame alone; the false keeps the audio side open.
    if (!bytes) return FrameOutcome::fail(ProviderError::protocol(bytes.error()), false);
    samples = pcm16_samples(*bytes);
  }
  // The final chunk goes out even without samples, because it carries the end mark.
  if (msg.is_final.value_or(false)) {
    return FrameOutcome::audio(AudioChunk{std::move(samples), sample_rate, true}, true);
  }
  if (!samples.empty()) {
    return FrameOutcome::audio(AudioChunk{std::move(samples), sample_rate, false}, false);
  }
  return FrameOutcome::skip();
}

}  // namespace kestrelon::elevenlabs
