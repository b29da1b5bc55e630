// The shell's logger ("kestrelon_shell"). Thread-safe.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& shell_log();

}  // namespace kestrelon
