// Where the program keeps its files between runs: one per-user data folder,
// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
//
//   settings.json       the settings (settings_file.hpp)
//   hotkeys.json        the hotkey bindings (in a private folder of the user's when
//                       there is no data folder)
//   ffmpeg_probe.json   the last ffmpeg probe's answer (provider_setup.hpp)
//   api_token           the local API token (api_token.hpp; in the private runtime
//                       folder when there is no data folder, else not kept)
//   models/             the local speech model
//   clips/              exported clips
//   stingers/           rendered stinger sets
//   content/personas, content/presets   the user's content root
//   logs/               the program's log files
//
// Every accessor that hands out a folder creates it with its missing parents first; a
// failure to create it is ignored and shows later as a failure to use it.
//
// Thread safety: DataFolder is an immutable value; its accessors may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

// The data folder named by the environment: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share (the password database's home when HOME is unset), joined
// with the identifier. Absent when neither gives a usable path, or the path is not
// valid UTF-8.
std::optional<std::filesystem::path> data_dir_from_environment();

// The user's private runtime folder for the program: $XDG_RUNTIME_DIR joined with the
// identifier, when $XDG_RUNTIME_DIR is an absolute path to a folder of ours that only we
// can enter; never a shared temporary folder. Absent when there is none.
std::optional<std::filesystem::path> private_runtime_folder();

class DataFolder {
 public:
  // Absent: the program has no data folder.
  explicit DataFolder(std::optional<std::filesystem::path> dir);
  static DataFolder from_environment();

  // The folder itself (created), or absent.
  std::optional<std::filesystem::path> data_dir() const;
  // The folder; without one, the private runtime folder (created, 0700), else a folder
  // of this process's own made new in the temporary folder (0700): never a shared folder
  // where another user could have put a file first.
  std::filesystem::path data_dir_or_temp() const;

  std::optional<std::filesystem::path> settings_path() const;
  std::optional<std::filesystem::path> models_dir() const;
  std::optional<std::filesystem::path> clips_dir() const;
  std::optional<std::filesystem::path> stingers_dir() const;
  std::optional<std::filesystem::path> logs_dir() const;
  // The user's content root, with its `personas` and `presets` folders created.
  std::optional<std::filesystem::path> user_content_root() const;
  std::filesystem::path hotkeys_path() const;

 private:
  std::optional<std::filesystem::path> sub_dir(std::string_view name) const;

  std::optional<std::filesystem::path> dir_;
};

// The name under which this computer registers with the hosted service: COMPUTERNAME,
// else HOSTNAME, else the system's host name, used as found when not blank; otherwise
// "linux device". A COMPUTERNAME that is set but blank gives "linux device" at once.
std::string device_label();

}  // namespace kestrelon
