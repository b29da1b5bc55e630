// The module that the page's process loads at its start, from the web context's
// extension folder: it sets the web engine up there as the program does in its own
// process (engine_allocator.hpp), before the page's script runs.
#include <webkit2/webkit-web-extension.h>

#include "desktop/engine_allocator.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  kestrelon::desktop::let_engine_allocator_sleep();
}
