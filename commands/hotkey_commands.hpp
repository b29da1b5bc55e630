// The commands of the hotkey bindings file: answer its content, and replace it and restart
// the hotkey daemon on it. Both run on the main thread.
#pragma once

#include "commands/command.hpp"

namespace kestrelon::commands {

// The content of hotkeys.json (the defaults are written first when it is missing) as a
// JSON value, object keys in ascending order; the operating system's text when it cannot
// be read, the JSON reader's text when it is not JSON.
Reply get_hotkeys(AppState& state, const Args& args);

// `bindings` (a bindings document): checked with the daemon's own reader of the file, so
// that a document the daemon would refuse at start-up is refused here with the reader's
// text and nothing changes; else written to hotkeys.json (indented by two spaces, keys in
// ascending order, replaced whole through a temporary file) and the daemon restarted on
// it. Null, or the reader's or the operating system's text.
Reply set_hotkeys(AppState& state, const Args& args);

}  // namespace kestrelon::commands
