// The commands that drive the live session and read its state: mute, unmute and trigger
// act on the session; get_status, get_settings, recent_activity, hotkey_status and
// api_token and api_url report. All run on the main thread.
#pragma once

#include <string_view>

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
// The local API's address, with the port it listens on ("http://127.0.0.1:3847"), as
// text; fails with kApiNotListening while it does not listen.
Reply api_url(AppState& state, const Args& args);

inline constexpr std::string_view kApiNotListening =
    "the local API is not listening (the port may be taken: see the log, or start with "
    "--api-port)";

}  // namespace kestrelon::commands
