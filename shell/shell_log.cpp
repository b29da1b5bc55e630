/*
 * Looks the shell's logger up once and then reuses the reference.
 */
#include "shell/shell_log.hpp"

#include "core/module_log.hpp"

namespace kestrelon {

spdlog::logger& shell_log() {
  static spdlog::logger& logger = module_logger("kestrelon_shell");
  return logger;
}

}  // namespace kestrelon
