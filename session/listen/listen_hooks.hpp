// Hooks up the microphone listener to a session.
#pragma once

namespace kestrelon {

struct SessionHooks;

// Sets apply_mic on the real devices.
void install_listen_hooks(SessionHooks& hooks);

}  // namespace kestrelon
