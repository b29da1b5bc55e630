#include "audio/audio_log.hpp"

#include <memory>

#include <spdlog/spdlog.h>

namespace kestrelon {

spdlog::logger& audio_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    const char* name = "kestrelon_audio";
    if (auto existing = spdlog::get(name)) return existing;
    auto created = spdlog::default_logger()->clone(name);
    spdlog::register_logger(created);
    return created;
  }();
  return *logger;
}

}  // namespace kestrelon
