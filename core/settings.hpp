// The session settings: everything the streamer chooses, as one record that every
// change replaces whole. Three readers accept the same documents and build the same
// record: the settings file's text, the body of POST /config (whose errors also name the
// path of the value at fault, "obs.port: ..."), and the already parsed argument of the
// settings command. Two writers: compact for replies, pretty for settings.json.
//
// No reader trims, checks ids against the content, or clamps a number: consumers apply
// their own limits. Plain value types and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/content.hpp"
#include "core/enums.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/tiers.hpp"

namespace kestrelon {

// OBS connection and ducking. The OBS password is a stored secret, not a setting.
struct ObsSettings {
  bool enabled = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  // Inputs turned down while the co-host speaks, by how many decibels, and for how long
  // after a line ends.
  std::vector<std::string> inputs;
  float duck_db = 12.0f;
  std::uint64_t hold_ms = 600;
  bool operator==(const ObsSettings&) const = default;
};

// The members hold the values that a document lacking their key gets; default_settings
// differs from them only in the writer and the speaker.
struct SessionSettings {
  std::string persona_id;
  std::string preset_id;
  Vibe vibe = Vibe::match_energy;
  std::vector<Situation> situations;
  bool family_safe = false;
  float chattiness = 1.0f;
  // Percent; 0 to 255 are read, consumers cap at 100.
  std::uint8_t volume = 80;
  // Empty after trimming: the system's default device.
  std::string output_device;
  std::string input_device;
  bool mic_enabled = false;
  SttTier stt = SttTier::Auto;
  bool mic_ignore_while_speaking = true;
  WriterTier writer = WriterTier::hosted();
  SpeakerTier speaker = SpeakerTier::hosted();
  // The provider set-up picks the speaker from the stored keys in place of `speaker`.
  bool speaker_auto = true;
  // Persona id -> the voices used in place of that persona's own.
  std::map<std::string, VoiceBinding> voice_overrides;
  bool disclosure_badge = true;
  bool stingers_auto = true;
  std::uint8_t stinger_count = 3;
  ObsSettings obs;
  // Ids of the game adapters that are switched on.
  std::vector<std::string> adapters;
  bool viewer_triggers = false;
  std::string viewer_channel;
  // Capture device of the rolling game-audio bed; empty after trimming for none.
  std::string clip_bed_device;
  bool clip_auto_paid = true;
  std::uint8_t clip_seconds = 15;
  // Trimmed before use; empty starts "ffmpeg" from the search path.
  std::string clip_ffmpeg;
  bool operator==(const SessionSettings&) const = default;
};

template <>
struct json::Record<ObsSettings> {
  static constexpr std::string_view name = "ObsSettings";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{json::defaulted("enabled", &ObsSettings::enabled),
                                            json::defaulted("host", &ObsSettings::host),
                                            json::defaulted("port", &ObsSettings::port),
                                            json::defaulted("inputs", &ObsSettings::inputs),
                                            json::defaulted("duck_db", &ObsSettings::duck_db),
                                            json::defaulted("hold_ms", &ObsSettings::hold_ms)};
};

template <>
struct json::Record<SessionSettings> {
  using S = SessionSettings;
  static constexpr std::string_view name = "SessionSettings";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{json::required("persona_id", &S::persona_id),
                 json::required("preset_id", &S::preset_id),
                 json::required("vibe", &S::vibe),
                 json::defaulted("situations", &S::situations),
                 json::defaulted("family_safe", &S::family_safe),
                 json::defaulted("chattiness", &S::chattiness),
                 json::defaulted("volume", &S::volume),
                 json::defaulted("output_device", &S::output_device),
                 json::defaulted("input_device", &S::input_device),
                 json::defaulted("mic_enabled", &S::mic_enabled),
                 json::defaulted("stt", &S::stt),
                 json::defaulted("mic_ignore_while_speaking", &S::mic_ignore_while_speaking),
                 json::defaulted("writer", &S::writer),
                 json::defaulted("speaker", &S::speaker),
                 json::defaulted("speaker_auto", &S::speaker_auto),
                 json::defaulted("voice_overrides", &S::voice_overrides),
                 json::defaulted("disclosure_badge", &S::disclosure_badge),
                 json::defaulted("stingers_auto", &S::stingers_auto),
                 json::defaulted("stinger_count", &S::stinger_count),
                 json::defaulted("obs", &S::obs),
                 json::defaulted("adapters", &S::adapters),
                 json::defaulted("viewer_triggers", &S::viewer_triggers),
                 json::defaulted("viewer_channel", &S::viewer_channel),
                 json::defaulted("clip_bed_device", &S::clip_bed_device),
                 json::defaulted("clip_auto_paid", &S::clip_auto_paid),
                 json::defaulted("clip_seconds", &S::clip_seconds),
                 json::defaulted("clip_ffmpeg", &S::clip_ffmpeg)};
};

// The settings used when there is no usable settings file.
SessionSettings default_settings();
ObsSettings default_obs_settings();
std::string_view default_obs_host();

// A key's position among the record's fields (byte-exact), or the field count (27 and 6)
// for any other key.
std::size_t settings_field_index(std::string_view key);
std::size_t obs_field_index(std::string_view key);

// The settings file's text; errors end with " at line L column C".
json::Result<SessionSettings> read_settings_json(std::string_view text);
json::Result<ObsSettings> read_obs_settings(std::string_view text);
json::Result<std::map<std::string, VoiceBinding>> read_voice_overrides(std::string_view text);

// A POST /config body; errors also begin with the path of the value at fault.
json::Result<SessionSettings> read_config_body(std::string_view body);

// The settings command's parsed argument; errors carry no position.
json::Result<SessionSettings> read_settings_value(const json::Value& value);
json::Result<ObsSettings> read_obs_settings_value(const json::Value& value);
json::Result<std::map<std::string, VoiceBinding>> read_voice_overrides_value(
    const json::Value& value);

// Compact for the command and GET /config replies, pretty for settings.json.
std::string write_settings_json(const SessionSettings& settings, bool pretty);

// The reply of the settings commands: the compact settings, or the error text.
std::expected<std::string, std::string> reply_settings(
    std::expected<SessionSettings, std::string> result);

}  // namespace kestrelon
