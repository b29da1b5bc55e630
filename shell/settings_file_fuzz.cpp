// Feeds arbitrary bytes to the settings file's start-up reader: it never fails, an
// invalid file gives the defaults with an error text, and a file that gives settings
// gives the same settings again once they are saved in the pretty layout.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SettingsLoad load = settings_from_file_text(text);
  if (load.error) {
    if (load.error->empty() || !(load.settings == default_settings())) std::abort();
    return 0;
  }
  const std::string saved = write_settings_json(load.settings, true);
  SettingsLoad again = settings_from_file_text(saved);
  if (again.error || !(again.settings == load.settings)) std::abort();
  return 0;
}
