#include "commands/settings_commands.hpp"

#include <filesystem>

#include "commands/cloud_commands.hpp"
#include "commands/commands_log.hpp"
#include "core/durable_file.hpp"
#include "core/enums.hpp"
#include "core/event_match.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "session/clips/clips.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/hotkey_supervisor.hpp"
#include "shell/provider_setup.hpp"
#include "shell/settings_file.hpp"

namespace kestrelon::commands {

namespace {

constexpr std::string_view kContentNotice =
    "Game names are trademarks of their respective owners. Kestrelon is not affiliated with, "
    "endorsed by, or sponsored by any game publisher.";

bool providers_differ(const SessionSettings& a, const SessionSettings& b) {
  return a.writer != b.writer || a.speaker != b.speaker || a.speaker_auto != b.speaker_auto ||
         a.stt != b.stt || a.viewer_triggers != b.viewer_triggers ||
         a.viewer_channel != b.viewer_channel;
}

bool clips_differ(const SessionSettings& a, const SessionSettings& b) {
  return a.clip_ffmpeg != b.clip_ffmpeg || a.clip_seconds != b.clip_seconds;
}

bool blank(std::string_view s) {
  return utf8::trim(s).empty();
}

// Carries the trigger bindings of hotkeys.json over to the new preset and restarts the
// daemon when any changed; a failure only logs.
void remap_hotkeys(AppState& state, const std::string& old_preset_id,
                   const std::string& new_preset_id) {
  auto fail = [](const std::string& error) {
    commands_log().warn("hotkey remap failed error={}", error);
  };
  const std::filesystem::path path = ensure_hotkeys_file(state.folder);
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  auto document = json::parse(*text);
  if (!document) return fail(document.error().text());
  int changed = 0;
  {
    ContentReadGuard guard = content_read(*state.session);
    auto old_preset = find_preset(guard.content, old_preset_id);
    if (!old_preset) return fail(format_content_error(old_preset.error()));
    auto new_preset = find_preset(guard.content, new_preset_id);
    if (!new_preset) return fail(format_content_error(new_preset.error()));
    changed = remap_trigger_bindings(*document, **old_preset, **new_preset);
  }
  if (changed == 0) return;
  // Written whole through a temporary file, so that a failed write never leaves the
  // daemon a cut-off bindings file.
  if (auto written = write_file_durable(path, json::write(*document, true)); !written)
    return fail(written.error());
  start_hotkeyd(state.hotkeys, ensure_hotkeys_file(state.folder));
}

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

}  // namespace

std::optional<ViewerMute> viewer_mute_change(const SessionSettings& old_settings,
                                             const SessionSettings& new_settings) {
  if (old_settings.viewer_triggers == new_settings.viewer_triggers &&
      old_settings.viewer_channel == new_settings.viewer_channel)
    return std::nullopt;
  if (old_settings.viewer_triggers && !new_settings.viewer_triggers)
    return ViewerMute{old_settings.viewer_channel, true};
  if (new_settings.viewer_triggers && !blank(new_settings.viewer_channel))
    return ViewerMute{new_settings.viewer_channel, false};
  return std::nullopt;
}

int remap_trigger_bindings(json::Value& document, const GamePreset& old_preset,
                           const GamePreset& new_preset) {
  if (!document.is_object()) return 0;
  json::Value* bindings = document.as_object().find("bindings");
  if (bindings == nullptr || !bindings->is_array()) return 0;
  int changed = 0;
  for (json::Value& binding : bindings->as_array()) {
    if (!binding.is_object()) continue;
    const json::Value* action = binding.find("action");
    json::Value* event = binding.as_object().find("event");
    if (action == nullptr || !action->is_string() || action->as_string() != "trigger") continue;
    if (event == nullptr || !event->is_string()) continue;
    auto mapped = remap_preset_event(old_preset, new_preset, event->as_string());
    if (!mapped || *mapped == event->as_string()) continue;
    *event = json::Value(std::move(*mapped));
    ++changed;
  }
  return changed;
}

std::expected<void, std::string> save_or_restore(AppState& state, const SessionSettings& before,
                                                 const SessionSettings& next) {
  auto saved = save_settings(state.folder, next);
  if (saved) return saved;
  // The page shows the old values again and the next start reads the old file: the
  // session runs them too.
  if (auto restored = update_settings(*state.session, before); !restored)
    commands_log().warn("settings not restored after a failed save error={}",
                        format_session_error(restored.error()));
  return saved;
}

Reply set_settings(AppState& state, const Args& args) {
  auto settings = args.record<SessionSettings>("settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  Session& session = *state.session;
  const SessionSettings old_settings = settings_snapshot(session);
  if (auto updated = update_settings(session, *settings); !updated)
    return std::unexpected(format_session_error(updated.error()));
  if (auto saved = save_or_restore(state, old_settings, *settings); !saved)
    return std::unexpected(std::move(saved.error()));

  if (providers_differ(old_settings, *settings)) {
    state.providers->build_providers(state.session);
  } else if (clips_differ(old_settings, *settings)) {
    set_clip_config(session,
                    build_clip_config(state.folder, *settings, &state.providers->ffmpeg()));
  }
  // The hosted viewer queue's mute follows in the background.
  if (auto mute = viewer_mute_change(old_settings, *settings))
    sync_viewer_mute(state, mute->channel, mute->muted);
  if (old_settings.preset_id != settings->preset_id)
    remap_hotkeys(state, old_settings.preset_id, settings->preset_id);
  return json::Written::record(settings_snapshot(session));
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
  const std::pair<std::string_view, json::Value> members[] = {
      {"personas", json::Value(std::move(personas))},
      {"presets", json::Value(std::move(presets))},
      {"vibes", labelled(kVibeNames, kVibeLabels)},
      {"situations", labelled(kSituationNames, kSituationLabels)},
      {"notice", json::Value(kContentNotice)},
  };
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
  ContentReadGuard guard = content_read(*state.session);
  return content_catalog(guard.content);
}

}  // namespace kestrelon::commands
