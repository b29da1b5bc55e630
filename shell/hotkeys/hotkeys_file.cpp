/*
 * Keeps the hotkey bindings document on disk and restarts the hotkey daemon after each document it
 * writes. Reading first makes sure a file exists, falling back to the default bindings, then
 * parses it. Replacing checks the new text before anything changes; remapping edits the parsed
 * document in memory and goes on only when an event changed. Both end in write_and_restart, where
 * the daemon is reached only after the write has succeeded.
 */
#include "shell/hotkeys/hotkeys_file.hpp"

#include <system_error>
#include <utility>

#include "core/content_store.hpp"
#include "core/durable_file.hpp"
#include "core/event_match.hpp"
#include "core/file_read.hpp"
#include "core/hotkey_bindings.hpp"
#include "session/session.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

// Replaced whole, so that a failed write never leaves the daemon a cut-off file.
std::expected<void, std::string> write_and_restart(const fs::path& path, const std::string& text,
                                                   const std::shared_ptr<HotkeyState>& hotkeys,
                                                   std::uint16_t api_port) {
  // A failed write returns before the daemon is touched, so one already running keeps the bindings
  // it has loaded.
  if (auto written = write_file_durable(path, text); !written) return written;
  // The result is dropped on purpose of the contract: with `api_port` 0 the document is saved, no
  // daemon is started, and the caller still gets success.
  start_hotkeyd_when_api_listens(hotkeys, api_port, path);
  return {};
}

}  // namespace

bool start_hotkeyd_when_api_listens(const std::shared_ptr<HotkeyState>& hotkeys,
                                    std::uint16_t api_port, fs::path bindings) {
  // This function leaves a daemon that is already running alone when the port is 0; it neither
  // stops nor restarts it.
  if (api_port == 0) {
    shell_log().warn("hotkey daemon not started: the local API is not listening");
    return false;
  }
  start_hotkeyd(hotkeys, std::move(bindings));
  return true;
}

fs::path ensure_hotkeys_file(const DataFolder& folder) {
  const fs::path path = folder.hotkeys_path();
  std::error_code ec;
  // The error is not looked at here, since the status call below reuses `ec`. A folder that could
  // not be made shows up as a failed write.
  fs::create_directories(path.parent_path(), ec);
  // The link itself is examined, not its target: a symbolic link whose target is gone still counts
  // as a present file and is not replaced by the defaults.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (auto written = write_file_durable(path, kDefaultBindingsText); !written) {
      shell_log().warn("default hotkeys not written path={} error={}", path.string(),
                       written.error());
    }
  }
  // The path is returned even when the defaults could not be written; a caller that reads it then
  // gets the read error.
  return path;
}

std::expected<json::Value, std::string> read_hotkeys_file(const DataFolder& folder) {
  auto text = read_whole_file(ensure_hotkeys_file(folder));
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = json::parse(*text);
  if (!document) return std::unexpected(document.error().text());
  return std::move(*document);
}

std::expected<void, std::string> replace_hotkeys_file(const DataFolder& folder,
                                                      const std::shared_ptr<HotkeyState>& hotkeys,
                                                      std::uint16_t api_port,
                                                      const json::Value& document) {
  // The same string is checked and written, so what the reader accepted is exactly what reaches
  // the disk.
  const std::string text = json::write(document, true);
  // The daemon stops at start-up on a file it cannot read: refuse such a document before
  // the file or the daemon is touched.
  if (auto readable = read_bindings(text); !readable)
    return std::unexpected(readable.error().text());
  // When the file is missing, this call writes the defaults first and the new text replaces them
  // at once; the call is also what creates the folder.
  return write_and_restart(ensure_hotkeys_file(folder), text, hotkeys, api_port);
}

void remap_hotkeys_file(const DataFolder& folder, const std::shared_ptr<HotkeyState>& hotkeys,
                        std::uint16_t api_port, Session& session, std::string_view old_preset_id,
                        std::string_view new_preset_id) {
  auto fail = [](const std::string& error) {
    shell_log().warn("hotkey remap failed error={}", error);
  };
  auto document = read_hotkeys_file(folder);
  if (!document) return fail(document.error());
  int changed = 0;
  {
    // The snapshot is held while the presets found in it are in use, and the block lets it go
    // before the file is written and the daemon restarted.
    const ContentSnapshot content = content_snapshot(session);
    auto old_preset = find_preset(*content, old_preset_id);
    if (!old_preset) return fail(format_content_error(old_preset.error()));
    auto new_preset = find_preset(*content, new_preset_id);
    if (!new_preset) return fail(format_content_error(new_preset.error()));
    changed = remap_trigger_bindings(*document, **old_preset, **new_preset);
  }
  // Without a changed event there is neither a write nor a restart, so a running daemon is not
  // interrupted.
  if (changed == 0) return;
  // Not checked with the daemon's reader as the page's documents are: the remap changes
  // only the events of the user's own file.
  auto written =
      write_and_restart(folder.hotkeys_path(), json::write(*document, true), hotkeys, api_port);
  if (!written) fail(written.error());
}

// Edits the document in place and counts real changes only. With three trigger bindings, of which
// one maps to a new event, one to the same event and one to nothing, the result is 1. A document
// without a `bindings` array gives 0.
int remap_trigger_bindings(json::Value& document, const GamePreset& old_preset,
                           const GamePreset& new_preset) {
  if (!document.is_object()) return 0;
  json::Value* bindings = document.as_object().find("bindings");
  if (bindings == nullptr || !bindings->is_array()) return 0;
  int changed = 0;
  for (json::Value& binding : bindings->as_array()) {
    if (!binding.is_object()) continue;
    const json::Value* action = binding.find("action");
    json::Value* event = binding.as_object().find("event");
    if (action == nullptr || !action->is_string() || action->as_string() != "trigger") continue;
    if (event == nullptr || !event->is_string()) continue;
    auto mapped = remap_preset_event(old_preset, new_preset, event->as_string());
    // An event without a mapping stays as it is, and one that maps to itself is not counted, which
    // keeps the caller from restarting the daemon for nothing.
    if (!mapped || *mapped == event->as_string()) continue;
    *event = json::Value(std::move(*mapped));
    ++changed;
  }
  return changed;
}

}  // namespace kestrelon
