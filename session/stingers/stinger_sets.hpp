// Stinger sets on disk: one folder per set key four levels below the stinger root, with
// set.json written last and one sub-folder of numbered WAV and caption files per event.
// The levels are the key's cleaned fields; the last one carries a short hash of the key's
// text as well, so keys whose fields clean alike still get folders of their own. Sets
// written before the hash, under the bare cleaned names, are still read, and replaced or
// removed with their key.
//
// File work is synchronous and takes no lock of its own; callers run it off the loop.
//
// Thread safety: no state of its own; the renders keep two writes of one set apart
// (session/stingers/stinger_render.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/stingers.hpp"
#include "core/activity.hpp"
#include "core/guarded.hpp"
#include "core/stinger_set.hpp"

namespace kestrelon {

struct RenderedStinger {
  std::string event_id;
  // The reaction as written, delivery tag included.
  std::string caption;
  // A whole WAV file as the speaker rendered it.
  std::vector<std::uint8_t> audio;
};

// ASCII letters, digits, "-", "." and "_" stay; every other character becomes one "_".
std::string sanitize_file_name(std::string_view text);

// Eight hexadecimal digits of a hash of set_key_text(key).
std::string set_key_hash(const SetKey& key);
// Pure path arithmetic; a key with an empty, "." or ".." part gives a path outside its
// level, so anything that touches the disk goes through checked_set_dir instead. The
// folder a set is written to.
std::filesystem::path stinger_set_dir(const std::filesystem::path& root, const SetKey& key);
// The folder of the naming before the hash.
std::filesystem::path legacy_set_dir(const std::filesystem::path& root, const SetKey& key);
// The folder that holds the key's set: stinger_set_dir, or the older folder when only
// that one holds it.
std::filesystem::path stored_set_dir(const std::filesystem::path& root, const SetKey& key);
// The set folder, or invalid_argument when a part would not be one folder of its own.
std::expected<std::filesystem::path, std::error_code> checked_set_dir(
    const std::filesystem::path& root, const SetKey& key);

// The stingers must come grouped by event id. The old set stays in place until the new
// one is complete beside it.
std::expected<SetManifest, std::error_code> write_set_manifest(
    const std::filesystem::path& root, const SetKey& key, std::string_view model,
    const std::vector<RenderedStinger>& stingers);
// Nothing when set.json is missing, unreadable or invalid.
std::optional<SetManifest> read_set_manifest(const std::filesystem::path& root, const SetKey& key);
// Newest rendered_at first; never fails.
std::vector<SetManifest> list_stinger_set_manifests(const std::filesystem::path& root);
std::vector<std::filesystem::path> walk_set_folders(const std::filesystem::path& folder, int depth);
// The stinger library folder as the session keeps it: lexically normal and without a
// trailing separator, so that a folder compared with it is the root exactly when it names
// the root ("stingers/", "stingers/." and "stingers/x/.." all become "stingers").
std::filesystem::path stinger_root_form(const std::filesystem::path& root);

// Removes the set folder and the parents it leaves empty, never the root itself (given in
// stinger_root_form).
std::expected<void, std::error_code> remove_set_folder(const std::filesystem::path& root,
                                                       const SetKey& key);

// The parts of the session a delete touches.
struct StingerSetDeleteContext {
  std::optional<std::filesystem::path> stinger_root;
  StingerLibrary& stingers;
  std::function<void(ActivityKind, std::string)> emit;
  // Sets the reload flag and wakes the main loop.
  std::function<void()> request_reload;
};
std::expected<void, std::error_code> delete_stinger_set_files(StingerSetDeleteContext& context,
                                                              const SetKey& key);

std::vector<std::string> rendering_set_keys(
    const Guarded<std::set<std::string>>& renders_in_progress);

}  // namespace kestrelon
