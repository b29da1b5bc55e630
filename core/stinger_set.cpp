/*
 * Builds, writes and reads the description of a rendered set. Reading goes through
 * ManifestOwnFirst, a private mirror of SetManifest whose field order decides which missing field
 * is reported, and then moves the values into the public type. Writing uses the SetManifest record
 * directly, so its output keeps the key's fields first.
 */
#include "core/stinger_set.hpp"

namespace kestrelon {

namespace {

// The manifest as its reader meets it: the manifest's own fields are checked for
// presence before the key's, so a file missing both names its own field first.
struct ManifestOwnFirst {
  std::string model;
  std::uint64_t rendered_at = 0;
  std::uint64_t clips = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> events;
  std::string provider;
  std::string voice_id;
  std::string persona_id;
  std::string preset_id;
};

}  // namespace

template <>
struct json::Record<ManifestOwnFirst> {
  // Carries the public type's name because error messages quote it, as in "expected struct
  // SetManifest".
  static constexpr std::string_view name = "SetManifest";
  // A field added to SetManifest has to be added here and to the struct above too, or reading
  // would not fill it. A text lacking both model and provider reports model.
  static constexpr auto fields =
      std::tuple{json::required("model", &ManifestOwnFirst::model),
                 json::required("rendered_at", &ManifestOwnFirst::rendered_at),
                 json::required("clips", &ManifestOwnFirst::clips),
                 json::required("bytes", &ManifestOwnFirst::bytes),
                 json::required("events", &ManifestOwnFirst::events),
                 json::required("provider", &ManifestOwnFirst::provider),
                 json::required("voice_id", &ManifestOwnFirst::voice_id),
                 json::required("persona_id", &ManifestOwnFirst::persona_id),
                 json::required("preset_id", &ManifestOwnFirst::preset_id)};
};

std::string set_key_text(const SetKey& key) {
  std::string out;
  // The 3 is for the slashes between the four parts.
  out.reserve(key.provider.size() + key.voice_id.size() + key.persona_id.size() +
              key.preset_id.size() + 3);
  out.append(key.provider).append("/");
  out.append(key.voice_id).append("/");
  out.append(key.persona_id).append("/");
  out.append(key.preset_id);
  return out;
}

std::vector<std::string> manifest_events(const std::vector<std::string>& clip_events) {
  std::vector<std::string> out;
  for (const auto& e : clip_events) {
    // Compares with the last kept id only, so an id returns after a different one: a, a, b, a
    // gives a, b, a. The empty check must come first, since back() needs an element.
    if (out.empty() || out.back() != e) out.push_back(e);
  }
  return out;
}

std::string serialize_set_manifest(const SetManifest& manifest, bool pretty) {
  return json::to_text(manifest, pretty);
}

json::Result<SetManifest> read_set_manifest(std::string_view text) {
  auto read = json::from_text<ManifestOwnFirst>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& m = *read;
  // Follows SetManifest's declaration order, not the mirror's. The first five are all strings, so
  // swapping two would still compile.
  return SetManifest{std::move(m.provider),
                     std::move(m.voice_id),
                     std::move(m.persona_id),
                     std::move(m.preset_id),
                     std::move(m.model),
                     m.rendered_at,
                     m.clips,
                     m.bytes,
                     std::move(m.events)};
}

json::Result<SetKey> read_set_key(const json::Value& value) {
  return json::from_value<SetKey>(value);
}

}  // namespace kestrelon
