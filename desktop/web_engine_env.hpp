// The environment switches that keep the web view's processes small and quiet at rest
// and the window system's start short. The web engine reads them from the environment
// that its processes inherit (the window system, at its start), so they are set in
// this program's own; the programs it starts for the user (the desktop's handler for a
// link or a file) and its own restart get the environment without the ones it set.
//
// Thread safety: set_web_engine_variables() runs on the main thread before the engine
// starts and before any other thread that reads the environment; afterwards the names are
// only read.
#pragma once

#include <string>
#include <vector>

namespace kestrelon::desktop {

// Sets each switch that is not set yet; one already in the environment stays as it is.
void set_web_engine_variables();
// The switches that set_web_engine_variables() set itself.
const std::vector<std::string>& own_web_engine_variables();

}  // namespace kestrelon::desktop
