// One change of the session's settings, made the same way by every command that changes
// them (the settings view, the voice picker, signing in and out of the hosted service):
// the session runs the new settings, settings.json holds them, and what is built from
// them follows.
//
// Thread safety: any thread but the runtime's: the settings file and, when the viewer
// switch changes and the program has no key lane, the key store block. Two changes at
// once each run whole; the session and the file then keep whichever came last, and the
// viewer queue's mute changes go in the order they were made.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/settings.hpp"

namespace kestrelon {

struct AppState;

struct SettingsChangeOptions {
  // The stored keys changed along with the settings (a sign-in or a sign-out): the
  // providers are rebuilt whatever the settings say, and also when the settings are
  // refused or cannot be saved, so that no provider keeps a key that is gone.
  bool keys_changed = false;
};

// In this order: installs `next` in the session (refused: the session's text, nothing
// changed); saves settings.json (failed: the session goes back to the settings it ran
// before, so that what runs, what the page shows and what the next start reads agree;
// the save's text); rebuilds the providers when a writer, speaker, automatic speaker,
// speech-to-text or viewer setting changed, else only the clip configuration when ffmpeg
// or the clip length did; tells the hosted viewer queue of a mute change
// (viewer_mute_change) in the background; and on a preset change carries the trigger
// bindings of hotkeys.json over to the new preset.
std::expected<void, std::string> change_settings(AppState& state, const SessionSettings& next,
                                                 SettingsChangeOptions options = {});

// The viewer queue's mute change that a settings change asks for: the channel and
// whether it is muted; none when the viewer settings call for no change.
struct ViewerMute {
  std::string channel;
  bool muted = false;
  bool operator==(const ViewerMute&) const = default;
};
std::optional<ViewerMute> viewer_mute_change(const SessionSettings& old_settings,
                                             const SessionSettings& new_settings);

}  // namespace kestrelon
