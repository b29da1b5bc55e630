#include "desktop/bridge.hpp"

namespace kestrelon::desktop {

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

}  // namespace kestrelon::desktop
