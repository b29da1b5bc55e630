// Hooks up the microphone listener to a session.
#pragma once

#include "session/session_hooks.hpp"

namespace kestrelon {

// Sets apply_mic on the real devices.
void install_listen_hooks(SessionHooks& hooks);

}  // namespace kestrelon
