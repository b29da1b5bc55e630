// How the program's web engine is set up for its one local page: the web context (the
// page's process watching its own memory, the smallest caches, the program's module in
// the page's process) and the view's settings (software painting, the inspector only in
// development builds). A window that wants the program's footprint (the memory bench's
// floor) sets itself up the same way.
//
// Thread safety: main thread only, after the window system has started.
#pragma once

#include <filesystem>

struct _WebKitWebContext;
struct _WebKitWebView;

namespace kestrelon::desktop {

// A new web context, owned by the caller (g_object_unref). The page's process loads the
// modules of `extension_folder` (desktop/page_extension_main.cpp) when it is a folder.
_WebKitWebContext* new_page_web_context(const std::filesystem::path& extension_folder);
void apply_page_view_settings(_WebKitWebView* view);

}  // namespace kestrelon::desktop
