// The stinger library: the decoded stingers of the loaded sets, keyed by set key text and
// event id, and the choice of which one to play so that the most rested plays next.
//
// A set folder holds one sub-folder per event id with numbered "mp3" or "wav" files and
// an optional caption beside each ("01.txt" for "01.wav").
//
// Thread-safe: one mutex guards the map, held only for each map access. Loading decodes
// without the lock and takes it once per inserted stinger, so picks made during a reload
// see a partly loaded set. Picks return copies, so playback runs without the lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/decode.hpp"
#include "core/clock.hpp"

namespace kestrelon {

struct Stinger {
  AudioClip clip;
  std::string caption;
  std::optional<MonoTime> last_played;
  std::uint32_t plays = 0;
};

struct PickedStinger {
  AudioClip clip;
  std::string caption;
};

class StingerLibrary {
 public:
  // The clock tells idle times; it must outlive the library.
  explicit StingerLibrary(const Clock& clock = system_clock()) : clock_(clock) {}

  // Replaces the set's entries with the stingers decoded from its folder; returns how
  // many were loaded. Blocking: decodes files.
  std::size_t load_set(const std::filesystem::path& folder, std::string_view set_key);
  void insert(std::string_view set_key, std::string_view event_id, AudioClip clip,
              std::string caption);
  // A never-played stinger first, then the one idle longest, then fewer plays, then the
  // earlier one; the chosen one is marked as played now.
  std::optional<PickedStinger> pick(std::string_view set_key, std::string_view event_id);
  void remove_set(std::string_view set_key);
  bool has_set(std::string_view set_key) const;

 private:
  using Key = std::pair<std::string, std::string>;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<Stinger>, std::less<>> sets_;
};

// The paths of the folder's entries whose extension is exactly "mp3" or "wav".
std::vector<std::filesystem::path> list_audio_files(const std::filesystem::path& folder);

std::size_t load_stinger_set(StingerLibrary& library, const std::filesystem::path& folder,
                             std::string_view set_key);
void insert_stinger(StingerLibrary& library, std::string_view set_key, std::string_view event_id,
                    AudioClip clip, std::string caption);
std::optional<PickedStinger> pick_stinger(StingerLibrary& library, std::string_view set_key,
                                          std::string_view event_id);
void remove_stinger_set(StingerLibrary& library, std::string_view set_key);
bool has_stinger_set(const StingerLibrary& library, std::string_view set_key);

}  // namespace kestrelon
