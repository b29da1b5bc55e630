// The commands of persona sheets: read one, store one as the user's own file, delete a
// user file. Each is one operation of the session's persona files; all run on the main
// thread.
#pragma once

#include "commands/command.hpp"

namespace kestrelon::commands {

// `id` (text): the loaded persona with exactly that id, or "unknown persona '{id}'".
Reply get_persona(AppState& state, const Args& args);
// `persona` (a persona record): normalises and checks the sheet, writes it to the user's
// personas folder and reloads the content. The persona as stored, or the session's error
// text.
Reply save_persona(AppState& state, const Args& args);
// `id` (text): removes a user persona file (never a built-in one) and reloads the content;
// the active persona falls back to the first when it went. Null, or the session's text.
Reply delete_persona(AppState& state, const Args& args);

}  // namespace kestrelon::commands
