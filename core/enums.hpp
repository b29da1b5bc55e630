// The small closed vocabularies of moments and choices. Each member has a fixed number
// (its value), a fixed lower-case name (its only text form in JSON, files and command
// arguments) and, for Vibe and Situation, a label for people.
//
// Reading a name is exact and case-sensitive; unknown names fail the enclosing read
// with "unknown variant `{}`, expected one of ..." (see core/json_record.hpp).
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

// The value is the index into kPriorityNames: high is 3, and entry 3 is "high". Reordering the
// members without the table would give wrong names.
enum class Priority : std::uint8_t { context = 0, low = 1, normal = 2, high = 3, urgent = 4 };

// A new member needs an entry at the same position in kTriggerSourceNames, or trigger_source_name
// would read past its end.
enum class TriggerSource : std::uint8_t {
  hotkey = 0,
  webhook = 1,
  mic = 2,
  game_adapter = 3,
  watch = 4,
  system = 5,
  viewer = 6,
};

// match_energy is the one member here whose text differs from its identifier: the name is
// "match-energy", with a hyphen.
enum class Vibe : std::uint8_t {
  funny = 0,
  sarcastic = 1,
  serious = 2,
  hype = 3,
  match_energy = 4
};

// Names and labels can differ in more than case: aggressive is "aggressive" in files but "Aggro"
// for people, and defensive is "Careful".
enum class Situation : std::uint8_t {
  solo = 0,
  duo = 1,
  squad = 2,
  pve_event = 3,
  aggressive = 4,
  defensive = 5,
  looting = 6,
  endgame = 7,
};

// One value indexes three tables, kKeyKindNames, kKeyKindEnv and kKeyKindEntry, and kAllKeyKinds
// lists the member too, so a new one touches all four.
enum class KeyKind : std::uint8_t {
  anthropic = 0,
  cartesia = 1,
  eleven_labs = 2,
  open_ai = 3,
  obs = 4,
  relay = 5,
  relay_restore = 6,
};

// The size is written out, so a forgotten entry leaves an empty name at the end instead of failing
// to compile; one entry too many does not compile.
inline constexpr std::array<std::string_view, 5> kPriorityNames{"context", "low", "normal", "high",
                                                                "urgent"};
inline constexpr std::array<std::string_view, 7> kTriggerSourceNames{
    "hotkey", "webhook", "mic", "game_adapter", "watch", "system", "viewer"};
inline constexpr std::array<std::string_view, 5> kVibeNames{"funny", "sarcastic", "serious", "hype",
                                                            "match-energy"};
// Same order as kVibeNames, since one value indexes both; a label is not accepted where a name is
// read.
inline constexpr std::array<std::string_view, 5> kVibeLabels{"Funny", "Sarcastic", "Serious",
                                                             "Hype", "Match the moment"};
inline constexpr std::array<std::string_view, 8> kSituationNames{
    "solo", "duo", "squad", "pve_event", "aggressive", "defensive", "looting", "endgame"};
inline constexpr std::array<std::string_view, 8> kSituationLabels{
    "Solo", "Duo", "Squad", "PvE event", "Aggro", "Careful", "Loot run", "Endgame"};
inline constexpr std::array<std::string_view, 7> kKeyKindNames{
    "anthropic", "cartesia", "eleven_labs", "open_ai", "obs", "relay", "relay_restore"};
// The environment variable that overrides each stored secret, and its credential entry.
inline constexpr std::array<std::string_view, 7> kKeyKindEnv{
    "ANTHROPIC_API_KEY",      "CARTESIA_API_KEY",       "ELEVENLABS_API_KEY",   "OPENAI_API_KEY",
    "OBS_WEBSOCKET_PASSWORD", "KESTRELON_DEVICE_TOKEN", "KESTRELON_RESTORE_KEY"};
// An entry cannot be derived from the member's name: relay, value 5, has "kestrelon_device_token",
// in line with its environment variable.
inline constexpr std::array<std::string_view, 7> kKeyKindEntry{
    "anthropic_api_key",      "cartesia_api_key",       "elevenlabs_api_key",   "openai_api_key",
    "obs_websocket_password", "kestrelon_device_token", "kestrelon_restore_key"};

// An enum class cannot be iterated, so a loop over the members needs a list like this, which has
// to be extended by hand.
inline constexpr std::array<Vibe, 5> kAllVibes{Vibe::funny, Vibe::sarcastic, Vibe::serious,
                                               Vibe::hype, Vibe::match_energy};
inline constexpr std::array<Situation, 8> kAllSituations{
    Situation::solo,       Situation::duo,       Situation::squad,   Situation::pve_event,
    Situation::aggressive, Situation::defensive, Situation::looting, Situation::endgame};
inline constexpr std::array<KeyKind, 7> kAllKeyKinds{
    KeyKind::anthropic, KeyKind::cartesia, KeyKind::eleven_labs,  KeyKind::open_ai,
    KeyKind::obs,       KeyKind::relay,    KeyKind::relay_restore};

// This and the other lookups by value need a declared member. There is no range check, so a number
// cast to Priority, such as 5, would read past the five entries.
constexpr std::string_view priority_name(Priority p) {
  return kPriorityNames[static_cast<std::size_t>(p)];
}
constexpr std::string_view trigger_source_name(TriggerSource s) {
  return kTriggerSourceNames[static_cast<std::size_t>(s)];
}
constexpr std::string_view vibe_name(Vibe v) {
  return kVibeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view vibe_label(Vibe v) {
  return kVibeLabels[static_cast<std::size_t>(v)];
}
constexpr std::string_view situation_name(Situation s) {
  return kSituationNames[static_cast<std::size_t>(s)];
}
constexpr std::string_view situation_label(Situation s) {
  return kSituationLabels[static_cast<std::size_t>(s)];
}
constexpr std::string_view key_kind_name(KeyKind k) {
  return kKeyKindNames[static_cast<std::size_t>(k)];
}
constexpr std::string_view key_kind_env(KeyKind k) {
  return kKeyKindEnv[static_cast<std::size_t>(k)];
}
constexpr std::string_view key_kind_entry(KeyKind k) {
  return kKeyKindEntry[static_cast<std::size_t>(k)];
}

// Exact, case-sensitive lookups of a name; nothing for an unknown one.
std::optional<Priority> priority_from_name(std::string_view name);
std::optional<TriggerSource> trigger_source_from_name(std::string_view name);
std::optional<Vibe> vibe_from_name(std::string_view name);
std::optional<Situation> situation_from_name(std::string_view name);
std::optional<KeyKind> key_kind_from_name(std::string_view name);

// "unknown variant `{name}`, expected one of `context`, `low`, ..." for each enumeration.
std::string unknown_priority_text(std::string_view name);
std::string unknown_trigger_source_text(std::string_view name);
std::string unknown_key_kind_text(std::string_view name);

namespace json {
// Declared without a body: using it for an enumeration that has no specialization does not
// compile.
template <class E>
struct Enum;
}

// Binds the type to its table by reference, so that this and priority_name share one set of names.
// The string in name is the type's name as errors show it, as in "expected enum Priority".
template <>
struct json::Enum<Priority> {
  static constexpr std::string_view name = "Priority";
  static constexpr const auto& names = kPriorityNames;
};
template <>
struct json::Enum<TriggerSource> {
  static constexpr std::string_view name = "TriggerSource";
  static constexpr const auto& names = kTriggerSourceNames;
};
// The table is kVibeNames and not kVibeLabels, so match_energy is written to JSON as
// "match-energy".
template <>
struct json::Enum<Vibe> {
  static constexpr std::string_view name = "Vibe";
  static constexpr const auto& names = kVibeNames;
};
template <>
struct json::Enum<Situation> {
  static constexpr std::string_view name = "Situation";
  static constexpr const auto& names = kSituationNames;
};
template <>
struct json::Enum<KeyKind> {
  static constexpr std::string_view name = "KeyKind";
  static constexpr const auto& names = kKeyKindNames;
};

}  // namespace kestrelon
