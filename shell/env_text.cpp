/*
 * Looks a variable up with getenv and copies its value, so the result outlives later changes.
 */
#include "shell/env_text.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace kestrelon {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace kestrelon
