#include "commands/hotkey_commands.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "core/hotkey_bindings.hpp"
#include "core/json.hpp"
#include "shell/app_state.hpp"
#include "shell/hotkey_supervisor.hpp"

namespace kestrelon::commands {

Reply get_hotkeys(AppState& state, const Args&) {
  const std::filesystem::path path = ensure_hotkeys_file(state.folder);
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = json::parse(*text);
  if (!document) return std::unexpected(document.error().text());
  return std::move(*document);
}

Reply set_hotkeys(AppState& state, const Args& args) {
  auto bindings = args.any("bindings");
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  const std::string text = json::write(*bindings, true);
  // The daemon stops at start-up on a file it cannot read: refuse such a document before
  // the file or the daemon is touched.
  if (auto readable = read_bindings(text); !readable)
    return std::unexpected(readable.error().text());
  const std::filesystem::path path = ensure_hotkeys_file(state.folder);
  // Replaced whole, so that a failed write never leaves the daemon a cut-off file.
  if (auto written = write_file_durable(path, text); !written)
    return std::unexpected(std::move(written.error()));
  start_hotkeyd(state.hotkeys, path);
  return nullptr;
}

}  // namespace kestrelon::commands
