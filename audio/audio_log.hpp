// The audio module's logger (target kestrelon_audio). Never called from a device callback.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& audio_log();

}  // namespace kestrelon
