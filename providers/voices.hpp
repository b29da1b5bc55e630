// Readers of the ElevenLabs and Cartesia voice lists for the voice picker. They keep the
// order of the provider's reply and do no network work.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"

namespace kestrelon {

// One element of ElevenLabs' `voices` array; nothing for an element that cannot be used
// (not an object, or no text `voice_id`).
std::optional<VoiceEntry> parse_elevenlabs_voice(const json::Value& element);

// The non-empty texts among gender, age, accent, use_case, descriptive and description,
// in that order, with "_" turned into spaces.
std::vector<std::string> elevenlabs_voice_labels(const json::Object& labels);

// All usable entries of an ElevenLabs voice-list reply; a reply of another shape has none.
std::vector<VoiceEntry> read_elevenlabs_voices(std::string_view reply);

// One Cartesia voice.
struct V {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> is_owner;
  std::optional<bool> is_public;
  bool operator==(const V&) const = default;
};

// Cartesia's voice-list reply, either {"data": [...], ...} or a bare list; a reply that
// fits neither is refused as a whole.
std::expected<std::vector<V>, std::string> read_cartesia_voice(std::string_view reply);

VoiceEntry cartesia_voice_entry(const V& voice);

template <>
struct json::Record<V> {
  static constexpr std::string_view name = "V";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      json::required("id", &V::id), json::required("name", &V::name),
      json::optional("description", &V::description), json::optional("is_owner", &V::is_owner),
      json::optional("is_public", &V::is_public)};
};

}  // namespace kestrelon
