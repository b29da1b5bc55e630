/*
 * Looks the commands' logger up once and returns that same reference afterwards.
 */
#include "commands/commands_log.hpp"

#include "core/module_log.hpp"

namespace kestrelon::commands {

spdlog::logger& commands_log() {
  static spdlog::logger& logger = module_logger("kestrelon_commands");
  return logger;
}

}  // namespace kestrelon::commands
