#include "audio/stingers.hpp"

#include <algorithm>
#include <system_error>

#include <spdlog/logger.h>

#include "audio/audio_log.hpp"
#include "audio/devices.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/list_files.hpp"

namespace kestrelon {

namespace {

namespace fs = std::filesystem;

std::string read_caption(const fs::path& audio) {
  fs::path text = audio;
  text.replace_extension("txt");
  auto all = read_regular_file(text);
  if (!all) return {};
  return std::string(utf8::trim(*all));
}

// The subfolders of a set folder that are real folders, not links to elsewhere.
std::vector<std::pair<std::string, fs::path>> event_folders(const fs::path& folder) {
  const auto real_folder = [](const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status st = entry.symlink_status(ec);
    return !ec && fs::is_directory(st);
  };
  std::vector<std::pair<std::string, fs::path>> out;
  for (fs::path& path : list_files(folder, real_folder).paths)
    out.emplace_back(json::repair_utf8(path.filename().string()), std::move(path));
  return out;
}

}  // namespace

std::vector<fs::path> list_audio_files(const fs::path& folder) {
  const auto audio_file = [](const fs::directory_entry& entry) {
    const std::string ext = file_extension(entry.path());
    return ext == "mp3" || ext == "wav";
  };
  return list_files(folder, audio_file).paths;
}

std::size_t StingerLibrary::load_set(const fs::path& folder, std::string_view set_key) {
  remove_set(set_key);
  std::size_t count = 0;
  for (const auto& [event_id, path] : event_folders(folder)) {
    std::vector<fs::path> files = list_audio_files(path);
    // Path order compares component by component, byte-wise: "01" before "02", "B" before "a".
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      auto clip = decode_file(file);
      if (!clip) {
        audio_log().warn("skipping stinger path={} error={}", file.string(),
                         audio_error_display(clip.error()));
        continue;
      }
      insert(set_key, event_id, std::move(*clip), read_caption(file));
      ++count;
    }
  }
  return count;
}

void StingerLibrary::insert(std::string_view set_key, std::string_view event_id, AudioClip clip,
                            std::string caption) {
  std::lock_guard lock(mutex_);
  sets_[Key{std::string(set_key), std::string(event_id)}].push_back(
      Stinger{std::move(clip), std::move(caption), std::nullopt, 0});
}

std::optional<PickedStinger> StingerLibrary::pick(std::string_view set_key,
                                                  std::string_view event_id) {
  std::lock_guard lock(mutex_);
  auto it = sets_.find(Key{std::string(set_key), std::string(event_id)});
  if (it == sets_.end() || it->second.empty()) return std::nullopt;
  const MonoTime now = clock_.now();
  const auto idle = [&](const Stinger& s) {
    return *s.last_played > now ? Duration::zero() : now - *s.last_played;
  };
  // True when a should be chosen over b.
  const auto better = [&](const Stinger& a, const Stinger& b) {
    if (!a.last_played != !b.last_played) return !a.last_played;
    if (a.last_played) {
      const Duration ia = idle(a), ib = idle(b);
      if (ia != ib) return ia > ib;
    }
    return a.plays < b.plays;
  };
  Stinger* chosen = &it->second.front();
  for (Stinger& s : it->second)
    if (better(s, *chosen)) chosen = &s;
  chosen->last_played = now;
  ++chosen->plays;
  return PickedStinger{chosen->clip, chosen->caption};
}

void StingerLibrary::remove_set(std::string_view set_key) {
  std::lock_guard lock(mutex_);
  std::erase_if(sets_, [&](const auto& entry) { return entry.first.first == set_key; });
}

bool StingerLibrary::has_set(std::string_view set_key) const {
  std::lock_guard lock(mutex_);
  auto it = sets_.lower_bound(Key{std::string(set_key), std::string()});
  return it != sets_.end() && it->first.first == set_key;
}

std::size_t load_stinger_set(StingerLibrary& library, const fs::path& folder,
                             std::string_view set_key) {
  return library.load_set(folder, set_key);
}
void insert_stinger(StingerLibrary& library, std::string_view set_key, std::string_view event_id,
                    AudioClip clip, std::string caption) {
  library.insert(set_key, event_id, std::move(clip), std::move(caption));
}
std::optional<PickedStinger> pick_stinger(StingerLibrary& library, std::string_view set_key,
                                          std::string_view event_id) {
  return library.pick(set_key, event_id);
}
void remove_stinger_set(StingerLibrary& library, std::string_view set_key) {
  library.remove_set(set_key);
}
bool has_stinger_set(const StingerLibrary& library, std::string_view set_key) {
  return library.has_set(set_key);
}

}  // namespace kestrelon
