// The daemon's levelled log. Lines go to standard output under the status lines' lock,
// as "time LEVEL target: message". The filter comes from KESTRELON_HOTKEYD_LOG: a level
// ("debug"), or target=level pairs separated by commas ("kestrelon_hotkeyd::http=debug"),
// a target matching every target that begins with it; unset, empty or without a valid
// directive, only errors pass. Thread-safe once set up.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon {

enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

// Reads the filter; `color` puts ANSI colours on the level.
void set_up_daemon_log(const char* filter, bool color);

bool daemon_log_enabled(LogLevel level, std::string_view target);
void daemon_log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace kestrelon
