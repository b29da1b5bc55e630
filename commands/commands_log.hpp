// The log of the UI commands.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon::commands {

spdlog::logger& commands_log();

}  // namespace kestrelon::commands
