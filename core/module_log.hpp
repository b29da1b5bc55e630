// One named logger per module, made from the default logger's sinks on first use and
// shared by every caller after that. Thread-safe.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& module_logger(const char* name);

}  // namespace kestrelon
