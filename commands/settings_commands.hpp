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

// Every persona as a card, every preset with its moment definitions, the vibes and the
// situations with their labels, and the notice about game names.
Reply get_content(AppState& state, const Args& args);

// The catalog of a content set.
json::Written content_catalog(const ContentSet& content);

}  // namespace kestrelon::commands
