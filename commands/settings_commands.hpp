// The settings command and the content catalog, both on the main thread.
#pragma once

#include "commands/command.hpp"
#include "core/content_store.hpp"
#include "core/json.hpp"

namespace kestrelon::commands {

// `settings` (a whole settings record): installed and saved by change_settings, which
// brings the providers, the viewer mute and the hotkeys along; its text when the record is
// refused or not saved. Replies the settings as installed.
Reply set_settings(AppState& state, const Args& args);

// The content catalog of the session's content (content_catalog).
Reply get_content(AppState& state, const Args& args);

}  // namespace kestrelon::commands
