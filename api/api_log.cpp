#include "api/api_log.hpp"

#include "core/module_log.hpp"

namespace kestrelon {

spdlog::logger& api_log() {
  static spdlog::logger& logger = module_logger("kestrelon_api::server");
  return logger;
}

}  // namespace kestrelon
