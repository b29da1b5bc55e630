// How the program's web engine is set up for its one local page: the web context (the
// page's process watching its own memory, the smallest caches) and the view's settings
// (software painting, the inspector only in development builds). A window that wants the
// program's footprint (the memory bench's floor) sets itself up the same way.
//
// Thread safety: main thread only, after the window system has started.
#pragma once

struct _WebKitWebContext;
struct _WebKitWebView;

namespace kestrelon::desktop {

// A new web context, owned by the caller (g_object_unref).
_WebKitWebContext* new_page_web_context();
void apply_page_view_settings(_WebKitWebView* view);

}  // namespace kestrelon::desktop
