// The settings command and the content catalog, both on the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "core/content_store.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"

namespace kestrelon::commands {

// Saves `next`, which the session runs already. When settings.json cannot be written, the
// session goes back to `before`, so that what runs, what the page shows and what the
// file holds agree; the save's error text.
std::expected<void, std::string> save_or_restore(AppState& state, const SessionSettings& before,
                                                 const SessionSettings& next);

// `settings` (a whole settings record): installs it in the session, saves settings.json
// (and on failure puts the old settings back and replies the error), rebuilds the
// providers (writer, speaker, automatic speaker, speech-to-text or viewer settings
// changed) or else only the clip configuration (ffmpeg or clip length changed), keeps
// the hosted viewer queue's mute in step with the viewer switch and, when the preset
// changed, carries the trigger bindings of hotkeys.json over to the new preset and
// restarts the hotkey daemon. Replies the settings as installed.
Reply set_settings(AppState& state, const Args& args);

// Every persona as a card, every preset with its moment definitions, the vibes and the
// situations with their labels, and the notice about game names.
Reply get_content(AppState& state, const Args& args);

// The viewer queue's mute change that a settings change asks for: the channel and
// whether it is muted; none when the viewer settings call for no change.
struct ViewerMute {
  std::string channel;
  bool muted = false;
  bool operator==(const ViewerMute&) const = default;
};
std::optional<ViewerMute> viewer_mute_change(const SessionSettings& old_settings,
                                             const SessionSettings& new_settings);

// The catalog of a content set.
json::Written content_catalog(const ContentSet& content);

}  // namespace kestrelon::commands
