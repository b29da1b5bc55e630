/*
 * Moves the session settings between memory and one JSON file. Loading falls back to the defaults
 * whatever goes wrong, and logs a warning unless the file is simply missing. Saving holds one
 * process-wide mutex while it looks at the old file, copies it aside if it does not parse, and
 * replaces it.
 */
#include "shell/settings_file.hpp"

#include <mutex>
#include <system_error>

#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

// The file's bytes; absent when it does not exist. Another failure to read is an error.
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().missing()) return std::optional<std::string>();
  return std::unexpected(text.error().description());
}

std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

SessionSettings load_settings(const DataFolder& folder) {
  const auto path = folder.settings_path();
  if (!path) return default_settings();
  auto text = read_file(*path);
  if (!text) {
    shell_log().warn("settings file unreadable, using the defaults path={} error={}",
                     path->string(), text.error());
    return default_settings();
  }
  SettingsLoad load = settings_from_file_text(*text);
  if (load.error) {
    shell_log().warn("settings file invalid, using the defaults path={} error={}", path->string(),
                     *load.error);
  }
  // After an error this already holds the defaults, so both outcomes leave here.
  return std::move(load.settings);
}

std::expected<void, std::string> save_settings(const DataFolder& folder,
                                               const SessionSettings& settings) {
  const auto path = folder.settings_path();
  if (!path) return {};
  const std::string text = write_settings_json(settings, true);
  // Held from the read of the old file to the end of the write, so no other save in this process
  // can change the file in between.
  std::lock_guard lock(save_mutex());
  // A file that does not read as settings is the streamer's own text: keep a copy before
  // it is replaced.
  if (auto old = read_file(*path); old && *old && !read_settings_json(**old)) {
    const fs::path bad = fs::path(path->string() + ".bad");
    // If the copy fails, the save stops with the settings file untouched; going on would destroy
    // the only copy of that text.
    if (auto kept = write_file_durable(bad, **old); !kept) {
      shell_log().warn("invalid settings file not kept path={} error={}", bad.string(),
                       kept.error());
      return std::unexpected(kept.error());
    }
    shell_log().info("invalid settings file kept path={}", bad.string());
  }
  // Also reached when the old file is missing or cannot be read: no copy is made then.
  return write_file_durable(*path, text);
}

}  // namespace kestrelon
