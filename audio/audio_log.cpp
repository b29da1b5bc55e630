/*
 * Fetches the module's logger on the first call and keeps the reference.
 */
#include "audio/audio_log.hpp"

#include "core/module_log.hpp"

namespace kestrelon {

spdlog::logger& audio_log() {
  static spdlog::logger& logger = module_logger("kestrelon_audio");
  return logger;
}

}  // namespace kestrelon
