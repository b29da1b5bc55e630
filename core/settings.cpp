/*
 * Binds the session and OBS settings to the JSON codec: a reader picks the record type and the
 * entry point, text or parsed value, and hands back the codec's result untouched, so what is
 * accepted is decided by the record's field table. The functions share no state and may be called
 * in any order.
 */
#include "core/settings.hpp"

#include <algorithm>

namespace kestrelon {

namespace {

template <class R>
std::size_t field_index(std::string_view key) {
  constexpr auto& keys = json::Codec<R>::keys;
  // A miss leaves find at the end, so the distance is the number of keys: "Volume" gives 27 for
  // the session record.
  return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

}  // namespace

SessionSettings default_settings() {
  SessionSettings s;
  // Both ids are required keys with empty initialisers, so a start without a document has to fill
  // them here.
  s.persona_id = "naturalist";
  s.preset_id = "extraction-shooter";
  s.writer = WriterTier::anthropic_byok("claude-haiku-4-5");
  s.speaker = SpeakerTier::cartesia_byok("sonic-3.6");
  return s;
}

ObsSettings default_obs_settings() {
  return {};
}

std::string_view default_obs_host() {
  return "127.0.0.1";
}

std::size_t settings_field_index(std::string_view key) {
  return field_index<SessionSettings>(key);
}

std::size_t obs_field_index(std::string_view key) {
  return field_index<ObsSettings>(key);
}

json::Result<SessionSettings> read_settings_json(std::string_view text) {
  return json::from_text<SessionSettings>(text);
}

json::Result<ObsSettings> read_obs_settings(std::string_view text) {
  return json::from_text<ObsSettings>(text);
}

json::Result<std::map<std::string, VoiceBinding>> read_voice_overrides(std::string_view text) {
  return json::from_text<std::map<std::string, VoiceBinding>>(text);
}

json::Result<SessionSettings> read_config_body(std::string_view body) {
  // The flag adds the path to errors: a port of 70000 is reported under "obs.port: " here and
  // without that prefix by read_settings_json.
  return json::from_text<SessionSettings>(body, true);
}

json::Result<SessionSettings> read_settings_value(const json::Value& value) {
  return json::from_value<SessionSettings>(value);
}

json::Result<ObsSettings> read_obs_settings_value(const json::Value& value) {
  return json::from_value<ObsSettings>(value);
}

json::Result<std::map<std::string, VoiceBinding>> read_voice_overrides_value(
    const json::Value& value) {
  return json::from_value<std::map<std::string, VoiceBinding>>(value);
}

std::string write_settings_json(const SessionSettings& settings, bool pretty) {
  return json::to_text(settings, pretty);
}

std::expected<std::string, std::string> reply_settings(
    std::expected<SessionSettings, std::string> result) {
  // An error passes through as it came; only a success is serialised.
  if (!result) return std::unexpected(std::move(result.error()));
  return write_settings_json(*result, false);
}

}  // namespace kestrelon
