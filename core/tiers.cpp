/*
 * Runs the tier codecs over already parsed JSON values, so these readers keep the same rules and
 * error texts as reading from text.
 */
#include "core/tiers.hpp"

namespace kestrelon {

json::Result<WriterTier> read_writer_tier_value(const json::Value& value) {
  return json::from_value<WriterTier>(value);
}

json::Result<SpeakerTier> read_speaker_tier_value(const json::Value& value) {
  return json::from_value<SpeakerTier>(value);
}

json::Result<SttTier> read_stt_tier_value(const json::Value& value) {
  return json::from_value<SttTier>(value);
}

}  // namespace kestrelon
