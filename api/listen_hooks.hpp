// Hooks up the microphone listener, the clip bed and clip export to a session. The
// desktop program and the test harness call this on the hooks they pass to session_new.
#pragma once

#include "api/session_ports.hpp"

namespace kestrelon {

// Sets apply_mic, apply_clip_bed and clip_export_task on the real devices.
void install_listen_hooks(SessionHooks& hooks);

}  // namespace kestrelon
