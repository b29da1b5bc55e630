// The overlay page that the broadcast software shows as a browser source: captions of
// the spoken lines, the "Requested by" line of viewer-paid lines and the disclosure
// badge, over a transparent background. It reads GET /config and follows GET /events
// of the server it was loaded from.
//
// Thread safety: constant bytes; safe from any thread.
#pragma once

#include <string_view>

namespace kestrelon {

// The page's fixed bytes (UTF-8), the same on every request.
std::string_view overlay_page();

}  // namespace kestrelon
