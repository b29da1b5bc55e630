// The audio module's logger (target kestrelon_audio). Never called from a device callback.
//
// Thread safety: the logger may be used from any thread but a device callback.
#pragma once

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& audio_log();

}  // namespace kestrelon
