// The reading half of the settings file, kept apart from its file I/O so that the fuzz
// build takes it alone.
#include "shell/settings_file.hpp"

namespace kestrelon {

SettingsLoad settings_from_file_text(std::optional<std::string_view> text) {
  if (!text) return {default_settings(), std::nullopt};
  auto read = read_settings_json(*text);
  if (!read) return {default_settings(), read.error().text()};
  return {std::move(*read), std::nullopt};
}

}  // namespace kestrelon
