#include "commands/settings_commands.hpp"

#include <utility>
#include <vector>

#include "core/enums.hpp"
#include "core/settings.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/settings_change.hpp"

namespace kestrelon::commands {

namespace {

constexpr std::string_view kContentNotice =
    "Game names are trademarks of their respective owners. Kestrelon is not affiliated with, "
    "endorsed by, or sponsored by any game publisher.";

json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& s : items)
    out.emplace_back(s);
  return out;
}

json::Value labelled(std::span<const std::string_view> ids,
                     std::span<const std::string_view> labels) {
  json::Array out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    json::Object o;
    o.set("id", json::Value(ids[i]));
    o.set("label", json::Value(labels[i]));
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Value skipped_cards(const std::vector<SkippedFile>& files) {
  json::Array out;
  for (const SkippedFile& f : files) {
    json::Object card;
    card.set("path", json::Value(f.path));
    card.set("reason", json::Value(skipped_reason(f.error)));
    out.emplace_back(std::move(card));
  }
  return out;
}

}  // namespace

Reply set_settings(AppState& state, const Args& args) {
  auto settings = args.record<SessionSettings>("settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto changed = change_settings(state, *settings); !changed)
    return std::unexpected(std::move(changed.error()));
  return json::Written::record(settings_snapshot(*state.session));
}

json::Written content_catalog(const ContentSet& content) {
  json::Array personas;
  for (const auto& [id, p] : content.personas) {
    json::Object card;
    card.set("family_safe", json::Value(p.family_safe));
    card.set("favourite_tags", text_list(p.favourite_tags));
    card.set("has_cartesia_voice", json::Value(p.voice.cartesia.has_value()));
    card.set("has_elevenlabs_voice", json::Value(p.voice.elevenlabs.has_value()));
    card.set("id", json::Value(id));
    card.set("name", json::Value(p.name));
    card.set("origin", json::Value(persona_origin_text(persona_origin(content, id))));
    card.set("samples", text_list(p.samples));
    card.set("tagline", json::Value(p.tagline));
    personas.emplace_back(std::move(card));
  }
  json::Array presets;
  for (const auto& [id, preset] : content.presets) {
    json::Object events;
    for (const auto& [event_id, def] : preset.events) {
      json::Object e;
      e.set("description", optional_text(def.description));
      e.set("group", optional_text(def.group));
      e.set("label", optional_text(def.label));
      e.set("priority", def.priority ? json::Value(priority_name(*def.priority)) : json::Value());
      events.set(event_id, json::Value(std::move(e)));
    }
    json::Object card;
    card.set("description", json::Value(preset.description));
    card.set("events", json::Value(std::move(events)));
    card.set("id", json::Value(id));
    card.set("name", json::Value(preset.name));
    card.set("player_term", json::Value(preset.player_term));
    presets.emplace_back(std::move(card));
  }
  std::vector<std::pair<std::string_view, json::Value>> members = {
      {"personas", json::Value(std::move(personas))},
      {"presets", json::Value(std::move(presets))},
      {"vibes", labelled(kVibeNames, kVibeLabels)},
      {"situations", labelled(kSituationNames, kSituationLabels)},
      {"notice", json::Value(kContentNotice)},
  };
  // Only while a file of the user's is passed over, so the usual catalog stays as it was.
  if (!content.skipped_personas.empty() || !content.skipped_presets.empty()) {
    json::Object skipped;
    skipped.set("personas", skipped_cards(content.skipped_personas));
    skipped.set("presets", skipped_cards(content.skipped_presets));
    members.emplace_back("skipped", json::Value(std::move(skipped)));
  }
  // The catalog's own keys keep their order; the cards inside are generic objects.
  json::Writer writer;
  json::Object whole;
  writer.begin_object();
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.value(value);
    whole.set(std::string(key), value);
  }
  writer.end_object();
  return json::Written::with_text(json::Value(std::move(whole)), std::move(writer).str());
}

Reply get_content(AppState& state, const Args&) {
  const ContentSnapshot content = content_snapshot(*state.session);
  return content_catalog(*content);
}

}  // namespace kestrelon::commands
