// Hooks up the microphone listener to a session.
//
// Thread safety: call it while the hooks are set up, before session_start.
#pragma once

namespace kestrelon {

struct SessionHooks;

// Sets apply_mic on the real devices.
void install_listen_hooks(SessionHooks& hooks);

}  // namespace kestrelon
