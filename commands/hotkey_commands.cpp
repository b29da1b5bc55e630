#include "commands/hotkey_commands.hpp"

#include <utility>

#include "core/json.hpp"
#include "shell/app_state.hpp"
#include "shell/hotkeys/hotkeys_file.hpp"

namespace kestrelon::commands {

Reply get_hotkeys(AppState& state, const Args&) {
  auto document = read_hotkeys_file(state.folder);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(*document);
}

Reply set_hotkeys(AppState& state, const Args& args) {
  auto bindings = args.any("bindings");
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  if (auto replaced = replace_hotkeys_file(state.folder, state.hotkeys, state.api_port, *bindings);
      !replaced)
    return std::unexpected(std::move(replaced.error()));
  return nullptr;
}

}  // namespace kestrelon::commands
