/*
 * Binds the generic json conversions to the content records, so callers use plain functions with
 * fixed types. Readers hand back the json result untouched, errors included, and add no checks of
 * their own. Persona, RightsConfirmation and VoiceBinding can each be read from a parsed value or
 * from raw text.
 */
#include "core/content.hpp"

namespace kestrelon {

json::Result<Persona> read_persona(const json::Value& value) {
  return json::from_value<Persona>(value);
}

json::Result<RightsConfirmation> read_rights(const json::Value& value) {
  return json::from_value<RightsConfirmation>(value);
}

json::Result<VoiceBinding> read_voice_binding(const json::Value& value) {
  return json::from_value<VoiceBinding>(value);
}

// Takes unparsed text, unlike read_rights, so malformed JSON is a possible failure here as well as
// a wrong shape.
json::Result<RightsConfirmation> read_rights_confirmation(std::string_view text) {
  return json::from_text<RightsConfirmation>(text);
}

json::Result<VoiceBinding> read_voice_binding_field(std::string_view text) {
  return json::from_text<VoiceBinding>(text);
}

json::Result<Persona> read_persona_text(std::string_view text) {
  return json::from_text<Persona>(text);
}

json::Result<GamePreset> read_game_preset(std::string_view text) {
  return json::from_text<GamePreset>(text);
}

json::Result<EventDefs> read_event_defs(std::string_view text) {
  return json::from_text<EventDefs>(text);
}

// The pretty flag is passed straight on to json::to_text.
std::string write_persona_json(const Persona& persona, bool pretty) {
  return json::to_text(persona, pretty);
}

json::Value event_def_value(const EventDef& def) {
  // The builder collects members into a generic object, which orders them by key.
  return json::to_value(def);
}

json::Value event_defs_value(const EventDefs& defs) {
  return json::to_value(defs);
}

}  // namespace kestrelon
