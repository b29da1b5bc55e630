// The session module's logger (target kestrelon_api::session).
//
// Thread safety: the logger may be used from any thread.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& session_log();

}  // namespace kestrelon
