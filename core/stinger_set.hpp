// A rendered stinger set: the setup it was made for (SetKey) and its description
// (SetManifest, stored as set.json in the set's folder and returned by the set commands).
//
// Plain value types and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

struct SetKey {
  // The speaker the set was rendered with: "cartesia", "elevenlabs" or "hosted".
  std::string provider;
  std::string voice_id;
  std::string persona_id;
  std::string preset_id;
  bool operator==(const SetKey&) const = default;
};

// The key's fields come first, spread into the manifest (there is no nested key object).
struct SetManifest {
  std::string provider;
  std::string voice_id;
  std::string persona_id;
  std::string preset_id;
  // The name of the speaker that rendered the set.
  std::string model;
  // Whole seconds since 1970-01-01 00:00 UTC.
  std::uint64_t rendered_at = 0;
  std::uint64_t clips = 0;
  // Total size of the clips' audio data.
  std::uint64_t bytes = 0;
  // The clips' event ids in clip order, a run of one event's clips giving its id once.
  std::vector<std::string> events;

  SetKey key() const { return {provider, voice_id, persona_id, preset_id}; }
  bool operator==(const SetManifest&) const = default;
};

template <>
struct json::Record<SetKey> {
  static constexpr std::string_view name = "SetKey";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{json::required("provider", &SetKey::provider),
                                            json::required("voice_id", &SetKey::voice_id),
                                            json::required("persona_id", &SetKey::persona_id),
                                            json::required("preset_id", &SetKey::preset_id)};
};

template <>
struct json::Record<SetManifest> {
  static constexpr std::string_view name = "SetManifest";
  static constexpr auto fields =
      std::tuple{json::required("provider", &SetManifest::provider),
                 json::required("voice_id", &SetManifest::voice_id),
                 json::required("persona_id", &SetManifest::persona_id),
                 json::required("preset_id", &SetManifest::preset_id),
                 json::required("model", &SetManifest::model),
                 json::required("rendered_at", &SetManifest::rendered_at),
                 json::required("clips", &SetManifest::clips),
                 json::required("bytes", &SetManifest::bytes),
                 json::required("events", &SetManifest::events)};
};

// provider/voice_id/persona_id/preset_id, joined as they are.
std::string set_key_text(const SetKey& key);

// The run-length form of the clips' event ids: a, a, b, a gives a, b, a.
std::vector<std::string> manifest_events(const std::vector<std::string>& clip_events);

// Compact for replies, pretty for set.json.
std::string serialize_set_manifest(const SetManifest& manifest, bool pretty = false);

// From the text of set.json.
json::Result<SetManifest> read_set_manifest(std::string_view text);
// From the parsed `key` argument of the delete command; a whole manifest reads as its key.
json::Result<SetKey> read_set_key(const json::Value& value);

}  // namespace kestrelon
