// Reading the environment as the shell's rules want it: a variable counts only when it
// is set and valid UTF-8. Thread-safe as long as nobody changes the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace kestrelon
