// The content records: who speaks (Persona, with its voices and an optional rights
// confirmation) and what game is played (GamePreset, with its moments as EventDef).
//
// The readers only check the JSON form: unknown keys are skipped, a repeated record key
// is refused (in text), required keys are checked in declaration order, and defaults fill
// the rest. What a persona means (id form, lengths, the guard) is checked elsewhere.
// Readers of text add " at line L column C" to their errors; readers of parsed values
// (command arguments) carry no position.
//
// Plain value types and pure functions; safe to use from any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

// A persona's voice per speaker; also the value type of the settings' voice overrides.
// An empty voice id is kept as an empty id, not as none.
struct VoiceBinding {
  std::optional<std::string> cartesia;
  std::optional<std::string> elevenlabs;
  std::string design_brief;
  bool operator==(const VoiceBinding&) const = default;
};

// The streamer's confirmation of holding the rights to a character. Never interpreted:
// only whether a persona has one matters.
struct RightsConfirmation {
  std::string confirmed_at;
  std::string holder;
  bool operator==(const RightsConfirmation&) const = default;
};

struct Persona {
  std::string id;
  std::string name;
  std::string tagline;
  std::string role;
  std::vector<std::string> tone;
  std::vector<std::string> vocabulary;
  std::vector<std::string> never;
  std::vector<std::string> samples;
  std::vector<std::string> favourite_tags;
  bool family_safe = false;
  VoiceBinding voice;
  // The writer's sampling temperature; the line pipeline uses 0.9 when absent.
  std::optional<float> temperature;
  std::optional<RightsConfirmation> rights;
  bool operator==(const Persona&) const = default;
};

// Every field is optional; null and an absent key both give none.
struct EventDef {
  std::optional<std::string> description;
  std::optional<Priority> priority;
  std::optional<std::string> label;
  std::optional<std::string> group;
  bool operator==(const EventDef&) const = default;
};

// Event definitions by event id, in byte order of the ids.
using EventDefs = std::map<std::string, EventDef>;

struct GamePreset {
  std::string id;
  std::string name;
  std::string description;
  std::string player_term;
  std::string context_notes;
  // Event id -> phrases that, heard in the streamer's speech, select the event.
  std::map<std::string, std::vector<std::string>> callouts;
  // Slot name -> event id; hotkey bindings follow a slot across presets.
  std::map<std::string, std::string> slots;
  EventDefs events;
  bool operator==(const GamePreset&) const = default;
};

template <>
struct json::Record<VoiceBinding> {
  static constexpr std::string_view name = "VoiceBinding";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{json::optional("cartesia", &VoiceBinding::cartesia),
                 json::optional("elevenlabs", &VoiceBinding::elevenlabs),
                 json::defaulted("design_brief", &VoiceBinding::design_brief)};
};

template <>
struct json::Record<RightsConfirmation> {
  static constexpr std::string_view name = "RightsConfirmation";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{json::required("confirmed_at", &RightsConfirmation::confirmed_at),
                 json::defaulted("holder", &RightsConfirmation::holder)};
};

template <>
struct json::Record<Persona> {
  static constexpr std::string_view name = "Persona";
  static constexpr auto fields =
      std::tuple{json::required("id", &Persona::id),
                 json::required("name", &Persona::name),
                 json::required("tagline", &Persona::tagline),
                 json::required("role", &Persona::role),
                 json::required("tone", &Persona::tone),
                 json::defaulted("vocabulary", &Persona::vocabulary),
                 json::defaulted("never", &Persona::never),
                 json::defaulted("samples", &Persona::samples),
                 json::defaulted("favourite_tags", &Persona::favourite_tags),
                 json::defaulted("family_safe", &Persona::family_safe),
                 json::defaulted("voice", &Persona::voice),
                 json::optional("temperature", &Persona::temperature),
                 json::optional_skip("rights", &Persona::rights)};
};

template <>
struct json::Record<EventDef> {
  static constexpr std::string_view name = "EventDef";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{json::optional("description", &EventDef::description),
                                            json::optional("priority", &EventDef::priority),
                                            json::optional("label", &EventDef::label),
                                            json::optional("group", &EventDef::group)};
};

template <>
struct json::Record<GamePreset> {
  static constexpr std::string_view name = "GamePreset";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{json::required("id", &GamePreset::id),
                 json::required("name", &GamePreset::name),
                 json::required("description", &GamePreset::description),
                 json::required("player_term", &GamePreset::player_term),
                 json::defaulted("context_notes", &GamePreset::context_notes),
                 json::defaulted("callouts", &GamePreset::callouts),
                 json::defaulted("slots", &GamePreset::slots),
                 json::required("events", &GamePreset::events)};
};

// Readers of parsed values (command arguments).
json::Result<Persona> read_persona(const json::Value& value);
json::Result<RightsConfirmation> read_rights(const json::Value& value);
json::Result<VoiceBinding> read_voice_binding(const json::Value& value);

// Readers of JSON text (content files).
json::Result<RightsConfirmation> read_rights_confirmation(std::string_view text);
json::Result<VoiceBinding> read_voice_binding_field(std::string_view text);
json::Result<Persona> read_persona_text(std::string_view text);
json::Result<GamePreset> read_game_preset(std::string_view text);
json::Result<EventDefs> read_event_defs(std::string_view text);

// Compact for command replies, pretty (two-space indentation) for persona files.
std::string write_persona_json(const Persona& persona, bool pretty = false);

// A persona command's reply: the persona in the compact layout; an error passes through.
template <class E>
std::expected<std::string, E> reply_persona(std::expected<Persona, E> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return write_persona_json(*result, false);
}

// The generic-map form of the catalogue replies: all four keys, absent values as null,
// keys in byte order (description, group, label, priority).
json::Value event_def_value(const EventDef& def);
// Event id -> generic-map form of each definition.
json::Value event_defs_value(const EventDefs& defs);

}  // namespace kestrelon
