// The log of the UI commands.
//
// Thread safety: the logger may be used from any thread.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon::commands {

spdlog::logger& commands_log();

}  // namespace kestrelon::commands
