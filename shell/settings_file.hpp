// settings.json in the data folder: read once at start, written whole after every
// change that the streamer keeps.
//
// A missing file gives the defaults silently. An invalid one gives the defaults too,
// with one warning naming the file and the reader's error; its bytes are copied to
// settings.json.bad before the first save replaces them, so a hand-edited file with one
// typo is never lost. A save goes through the durable writer (a temporary file in the
// same folder, synced, renamed over the file, the folder synced), one save at a time, so
// the file always holds one whole settings text, the old or the new.
//
// Thread safety: every function may be called from any thread; saves are serialised.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "shell/data_folder.hpp"

namespace kestrelon {

struct SettingsLoad {
  SessionSettings settings;
  // The reader's error when a file was there but did not give settings.
  std::optional<std::string> error;
};

// The settings for the file's text (absent: no file).
SettingsLoad settings_from_file_text(std::optional<std::string_view> text);

// The settings to start with; never fails.
SessionSettings load_settings(const DataFolder& folder);

// Writes the settings as pretty JSON; success without writing when there is no data
// folder; otherwise the operating system's error text.
std::expected<void, std::string> save_settings(const DataFolder& folder,
                                               const SessionSettings& settings);

}  // namespace kestrelon
