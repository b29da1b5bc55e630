#include "desktop/web_engine_env.hpp"

#include <cstdlib>

namespace kestrelon::desktop {

namespace {

struct Switch {
  const char* name;
  const char* value;
};

// The page's process stays on the engine's own allocator, though its thread that gives
// memory back wakes a few times a second while the page allocates: on the system's
// allocator the process kept growing with every entry of a long stream and gave nothing
// back.
constexpr Switch kSwitches[] = {
    // The page's process watches its own memory (the web context's memory settings), so
    // the engine's monitor, a thread of this program that reads the system's memory every
    // second or so for every page, has nothing to add.
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
    // The page's script collector marks a heap of a few MB on its own thread: helpers on
    // every core were woken for each collection at rest.
    {"JSC_numberOfGCMarkers", "1"},
    // The window draws without OpenGL (the view paints in software): without this the
    // window system loaded and started the GL driver at its own start, about 100 ms
    // before the set-up could begin; the view loads it later, once the API answers.
    {"GDK_GL", "disable"},
};

std::vector<std::string>& own() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_web_engine_variables() {
  for (const Switch& s : kSwitches) {
    if (std::getenv(s.name) != nullptr) continue;
    ::setenv(s.name, s.value, 1);
    own().emplace_back(s.name);
  }
}

const std::vector<std::string>& own_web_engine_variables() {
  return own();
}

}  // namespace kestrelon::desktop
