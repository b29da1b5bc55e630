/*
 * Looks the session logger up once, on first use, and returns it.
 */
#include "session/session_log.hpp"

#include "core/module_log.hpp"

namespace kestrelon {

spdlog::logger& session_log() {
  static spdlog::logger& logger = module_logger("kestrelon_api::session");
  return logger;
}

}  // namespace kestrelon
