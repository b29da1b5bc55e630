/*
 * Writes the JSON for Cartesia's two kinds of speech request and turns each text frame from the
 * server into a FrameOutcome. The small helpers build the nested objects both requests share, so
 * delivery and voice look the same in each. Audio asked for by cartesia_request_text comes back as
 * base64 chunks, which cartesia_read_frame decodes at the sample rate its caller passes; that rate
 * must be the one requested, since it is not read from the frame.
 */
#include "providers/cartesia_messages.hpp"

#include <cmath>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "providers/audio_decode.hpp"

namespace kestrelon {

namespace {

// Only type is required; the other members depend on the kind of message, and cartesia_read_frame
// supplies a fallback for each.
struct CartesiaServerMsg {
  std::string type;
  std::optional<std::string> data;
  std::optional<bool> done;
  std::optional<std::string> error;
};

}  // namespace

template <>
struct json::Record<CartesiaServerMsg> {
  static constexpr std::string_view name = "ServerMsg";
  static constexpr auto fields = std::tuple{json::required("type", &CartesiaServerMsg::type),
                                            json::optional("data", &CartesiaServerMsg::data),
                                            json::optional("done", &CartesiaServerMsg::done),
                                            json::optional("error", &CartesiaServerMsg::error)};
};

namespace {

// A speed or volume that is NaN or infinite is sent as null, since JSON cannot express it.
json::Value number_or_null(float f) {
  return std::isfinite(f) ? json::Value(f) : json::Value();
}

json::Value generation_config(const Delivery& d) {
  json::Object g;
  g.set("emotion", json::Value(emotion_name(d.emotion)));
  g.set("speed", number_or_null(d.speed));
  g.set("volume", number_or_null(d.volume));
  return json::Value(std::move(g));
}

json::Value voice_of(std::string_view id) {
  json::Object v;
  v.set("id", json::Value(id));
  v.set("mode", json::Value("id"));
  return json::Value(std::move(v));
}

json::Value output_format(std::string_view container, std::string_view encoding,
                          std::uint32_t rate) {
  json::Object o;
  o.set("container", json::Value(container));
  o.set("encoding", json::Value(encoding));
  o.set("sample_rate", json::Value(rate));
  return json::Value(std::move(o));
}

}  // namespace

std::string cartesia_request_text(const CartesiaRequestParts& parts, std::string_view transcript,
                                  bool continue_, const Delivery& delivery, bool flush) {
  json::Object o;
  o.set("context_id", json::Value(parts.context_id));
  o.set("continue", json::Value(continue_));
  // The key is left out when no flush is wanted, rather than sent as false.
  if (flush) o.set("flush", json::Value(true));
  o.set("generation_config", generation_config(delivery));
  o.set("language", json::Value("en"));
  o.set("model_id", json::Value(parts.model));
  // This encoding must match f32le_samples, which cartesia_read_frame uses on the reply; changing
  // one means changing the other.
  o.set("output_format", output_format("raw", "pcm_f32le", parts.sample_rate));
  o.set("transcript", json::Value(transcript));
  o.set("voice", voice_of(parts.voice));
  return json::write(json::Value(std::move(o)));
}

std::string cartesia_render_body(std::string_view model, std::string_view voice,
                                 std::uint32_t sample_rate, std::string_view transcript,
                                 const Delivery& delivery) {
  // Unlike the streamed request, this one carries no context_id or continue key: the transcript is
  // complete in itself. It asks for a WAV container with 16-bit samples, so the result is not
  // input for f32le_samples.
  json::Object o;
  o.set("generation_config", generation_config(delivery));
  o.set("language", json::Value("en"));
  o.set("model_id", json::Value(model));
  o.set("output_format", output_format("wav", "pcm_s16le", sample_rate));
  o.set("transcript", json::Value(transcript));
  o.set("voice", voice_of(voice));
  return json::write(json::Value(std::move(o)));
}

FrameOutcome cartesia_read_frame(std::string_view text, std::uint32_t sample_rate) {
  auto msg = json::from_text<CartesiaServerMsg>(text);
  // A frame that cannot be parsed fails with false as the last argument, as bad base64 does below;
  // an error sent by the server passes true.
  if (!msg) return FrameOutcome::fail(ProviderError::protocol(msg.error().text()), false);
  if (msg->type == "chunk") {
    // Missing data is treated as empty text, so such a chunk can still carry its done flag.
    auto bytes = base64_decode(msg->data.value_or(""));
    if (!bytes) return FrameOutcome::fail(ProviderError::protocol(bytes.error()), false);
    const bool done = msg->done.value_or(false);
    return FrameOutcome::audio(AudioChunk{f32le_samples(*bytes), sample_rate, done}, done);
  }
  // Carries no samples, only the final mark, so the end is reported even when no chunk had done
  // set.
  if (msg->type == "done") return FrameOutcome::audio(AudioChunk{{}, sample_rate, true}, true);
  if (msg->type == "error") {
    return FrameOutcome::fail(ProviderError::protocol(msg->error.value_or("cartesia error")), true);
  }
  // Message types not handled above are passed over and do not fail the exchange.
  return FrameOutcome::skip();
}

}  // namespace kestrelon
