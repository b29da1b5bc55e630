// The local API's logger (target kestrelon_api::server). Nothing about a request (its
// line, query, headers or body) is ever logged through it.
//
// Thread safety: the logger may be used from any thread.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& api_log();

}  // namespace kestrelon
