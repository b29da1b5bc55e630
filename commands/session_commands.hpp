// The commands that drive the live session and read its state: mute, unmute and trigger
// act on the session; get_status, get_settings, recent_activity, hotkey_status and
// api_token report. All run on the main thread.
#pragma once

#include "commands/command.hpp"

namespace kestrelon::commands {

// `seconds` (count): holds the co-host for that long (saturating at the clock's end),
// clears its queue and flushes the output. Null.
Reply mute(AppState& state, const Args& args);
// Clears the mute hold, publishes "Unmuted" and wakes the main loop. Null.
Reply unmute(AppState& state, const Args& args);
// `event` (text), `context` (text or null), `priority` (priority name or null): queues
// the moment as a hotkey trigger. Null, or the session's error text.
Reply trigger(AppState& state, const Args& args);
// The session's status, sixteen keys in their fixed order.
Reply get_status(AppState& state, const Args& args);
// The whole settings record.
Reply get_settings(AppState& state, const Args& args);
// `count` (count): the last that many activity entries, oldest first.
Reply recent_activity(AppState& state, const Args& args);
// The hotkey daemon's status.
Reply hotkey_status(AppState& state, const Args& args);
// The local API token, as text.
Reply api_token(AppState& state, const Args& args);

}  // namespace kestrelon::commands
