// One named logger per module target ("kestrelon_api::server", "kestrelon_audio"), made
// from the default logger's sinks on first use and shared by every caller after that.
//
// Never throws: when the registry refuses the name or the logger cannot be made, the
// caller still gets a working logger (the registry's existing one, or one writing to the
// default logger's sinks). The returned reference stays valid for the program's life,
// even after spdlog::drop_all(). Thread-safe.
#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace kestrelon {

spdlog::logger& module_logger(std::string_view name) noexcept;

}  // namespace kestrelon
