// The parts of the program that plug into the live session through its hooks. The
// desktop program and the test harness assemble a session the same way: both call this
// on the hooks they pass to session_new.
//
// Thread safety: called once, before the session starts, on the thread that builds it.
#pragma once

#include <memory>

namespace kestrelon {

class AdapterRegistry;
struct SessionHooks;

// Installs the microphone listener, the clip bed and clip export, stinger sets, the
// viewer relay, the OBS ducking task and the game adapters with the game-state feeds.
// The registry of the running game adapters, for the adapter list.
std::shared_ptr<AdapterRegistry> install_session_parts(SessionHooks& hooks);

}  // namespace kestrelon
