#include "desktop/bridge.hpp"

#include "api/routes.hpp"
#include "core/utf8.hpp"

namespace kestrelon::desktop {

static_assert(kMaxCallBytes == kMaxBodyBytes);

std::string echoed_text(std::string_view text) {
  const std::string_view kept = utf8::first_chars(text, kMaxEchoChars);
  std::string out(kept);
  if (kept.size() < text.size()) out += "\u2026";
  return out;
}

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += echoed_text(name);
  text += " not found";
  return text;
}

}  // namespace kestrelon::desktop
