// hotkeys.json, the hotkey daemon's bindings file in the data folder: made with the default
// bindings when it is missing, read and replaced whole for the page, and its trigger
// bindings carried over when the preset changes. The daemon reads the file only when it
// starts, so every change written here restarts it.
//
// Thread safety: any thread. Each write replaces the file whole through a temporary file,
// so two writers at once leave whichever wrote last, never a cut-off file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "shell/data_folder.hpp"

namespace kestrelon {

class HotkeyState;
class Session;
struct GamePreset;

// The path of hotkeys.json (in the temporary folder when there is no data folder); the
// default bindings are written when no file is there. An existing file, valid or not,
// is never touched; failures to write are ignored.
std::filesystem::path ensure_hotkeys_file(const DataFolder& folder);

// The file's content (the defaults are written first when it is missing); the operating
// system's text when it cannot be read, the JSON reader's text when it is not JSON.
std::expected<json::Value, std::string> read_hotkeys_file(const DataFolder& folder);

// (Re)starts the daemon on the bindings file only while the local API listens
// (`api_port` is not 0): the daemon posts each press with the token to that port, and
// with no API there whatever holds the port would get the token. Every start of the
// daemon goes through here. False (and a warning logged) when it was not started.
bool start_hotkeyd_when_api_listens(const std::shared_ptr<HotkeyState>& hotkeys,
                                    std::uint16_t api_port, std::filesystem::path bindings);

// Checks the document with the daemon's own reader of the file, so that a document the
// daemon would refuse at start-up is refused here with the reader's text and nothing
// changes; else writes it (indented by two spaces, keys in ascending order) and restarts
// the daemon on it when the local API listens on `api_port`. The reader's or the
// operating system's text.
std::expected<void, std::string> replace_hotkeys_file(const DataFolder& folder,
                                                      const std::shared_ptr<HotkeyState>& hotkeys,
                                                      std::uint16_t api_port,
                                                      const json::Value& document);

// Carries the file's trigger bindings over from one preset of the session's content to
// the other and, when any changed, restarts the daemon as replace_hotkeys_file does. A
// failure (a file that cannot be read or written, a preset that is gone) only logs: the
// preset change stands.
void remap_hotkeys_file(const DataFolder& folder, const std::shared_ptr<HotkeyState>& hotkeys,
                        std::uint16_t api_port, Session& session, std::string_view old_preset_id,
                        std::string_view new_preset_id);

// The bindings document with its trigger bindings' events carried from one preset to
// the other, and how many changed. Every other element and key stays as it was.
int remap_trigger_bindings(json::Value& document, const GamePreset& old_preset,
                           const GamePreset& new_preset);

}  // namespace kestrelon
