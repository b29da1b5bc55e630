#include "session/stingers/stinger_sets.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "core/list_files.hpp"
#include "core/utf8.hpp"

namespace kestrelon {
namespace fs = std::filesystem;

namespace {

// Sanitised names never hold "~", so these siblings can never be another set's folder,
// and the listing can tell a half-swapped leftover from a set.
constexpr char kScratchMark = '~';

bool is_own_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != "..";
}

std::error_code refused() {
  return std::make_error_code(std::errc::invalid_argument);
}

// The last guard before removing: only a folder at exactly the set level is ever removed,
// whatever a key or a path bug produced.
bool lies_at_set_level(const fs::path& root, const fs::path& dir) {
  const fs::path relative = dir.lexically_relative(root);
  int levels = 0;
  for (const auto& part : relative) {
    if (!is_own_folder_name(part.string())) return false;
    ++levels;
  }
  return levels == 4 && root / relative == dir;
}

std::expected<void, std::error_code> write_bytes(const fs::path& path, const void* data,
                                                 std::size_t size) {
  errno = 0;
  if (auto w = write_file_durable(path, std::string_view(static_cast<const char*>(data), size));
      !w) {
    return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& root, const fs::path& dir) {
  if (!lies_at_set_level(root, dir)) return std::unexpected(refused());
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

std::optional<SetManifest> read_manifest_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  auto manifest = read_set_manifest(std::string_view(*text));
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string clip_number(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() < 2 ? "0" + digits : digits;
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One byte for each character, so a name of other scripts keeps its length.
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Char ch = utf8::decode_at(text, i);
    const char32_t c = ch.cp;
    i += ch.len;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string set_key_hash(const SetKey& key) {
  // FNV-1a over the key's text form: stable across builds and machines, which a folder
  // name must be.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : set_key_text(key)) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  const auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = kHex[(folded >> (28 - 4 * i)) & 0xF];
  return out;
}

fs::path stinger_set_dir(const fs::path& root, const SetKey& key) {
  return root / sanitize_file_name(key.provider) / sanitize_file_name(key.voice_id) /
         sanitize_file_name(key.persona_id) /
         (sanitize_file_name(key.preset_id) + "-" + set_key_hash(key));
}

fs::path legacy_set_dir(const fs::path& root, const SetKey& key) {
  return root / sanitize_file_name(key.provider) / sanitize_file_name(key.voice_id) /
         sanitize_file_name(key.persona_id) / sanitize_file_name(key.preset_id);
}

namespace {

bool key_has_own_folders(const SetKey& key) {
  for (const std::string* part : {&key.provider, &key.voice_id, &key.persona_id, &key.preset_id}) {
    if (!is_own_folder_name(sanitize_file_name(*part))) return false;
  }
  return true;
}

bool names_key(const SetManifest& manifest, const SetKey& key) {
  return manifest.provider == key.provider && manifest.voice_id == key.voice_id &&
         manifest.persona_id == key.persona_id && manifest.preset_id == key.preset_id;
}

// Keys whose fields clean to the same names shared the folder of the old naming: the set
// there is the one its manifest names, and no set of any other key.
std::optional<SetManifest> manifest_of(const fs::path& dir, const SetKey& key) {
  auto manifest = read_manifest_file(dir / "set.json");
  if (manifest && !names_key(*manifest, key)) return std::nullopt;
  return manifest;
}

}  // namespace

std::expected<fs::path, std::error_code> checked_set_dir(const fs::path& root, const SetKey& key) {
  if (!key_has_own_folders(key)) return std::unexpected(refused());
  return stinger_set_dir(root, key);
}

fs::path stored_set_dir(const fs::path& root, const SetKey& key) {
  const fs::path dir = stinger_set_dir(root, key);
  if (!key_has_own_folders(key) || manifest_of(dir, key)) return dir;
  const fs::path legacy = legacy_set_dir(root, key);
  if (manifest_of(legacy, key)) return legacy;
  return dir;
}

std::expected<SetManifest, std::error_code> write_set_manifest(
    const fs::path& root, const SetKey& key, std::string_view model,
    const std::vector<RenderedStinger>& stingers) {
  auto dir = checked_set_dir(root, key);
  if (!dir) return std::unexpected(dir.error());
  // Refuse before touching the disk, so a bad event id cannot cost the old set either.
  for (const auto& stinger : stingers) {
    if (!is_own_folder_name(sanitize_file_name(stinger.event_id))) {
      return std::unexpected(refused());
    }
  }
  const fs::path name = dir->filename();
  const fs::path fresh = dir->parent_path() / (name.string() + kScratchMark + "new");
  const fs::path old = dir->parent_path() / (name.string() + kScratchMark + "old");
  if (auto cleared = remove_tree(root, fresh); !cleared) return std::unexpected(cleared.error());
  std::error_code ec;
  fs::create_directories(fresh, ec);
  if (ec) return std::unexpected(ec);

  SetManifest manifest{key.provider,
                       key.voice_id,
                       key.persona_id,
                       key.preset_id,
                       std::string(model),
                       0,
                       stingers.size(),
                       0,
                       {}};
  std::uint64_t n = 0;
  for (const auto& stinger : stingers) {
    if (!manifest.events.empty() && manifest.events.back() == stinger.event_id) {
      ++n;
    } else {
      manifest.events.push_back(stinger.event_id);
      n = 1;
    }
    const fs::path event_dir = fresh / sanitize_file_name(stinger.event_id);
    fs::create_directories(event_dir, ec);
    if (ec) return std::unexpected(ec);
    const std::string stem = clip_number(n);
    if (auto w =
            write_bytes(event_dir / (stem + ".wav"), stinger.audio.data(), stinger.audio.size());
        !w) {
      return std::unexpected(w.error());
    }
    if (auto w = write_bytes(event_dir / (stem + ".txt"), stinger.caption.data(),
                             stinger.caption.size());
        !w) {
      return std::unexpected(w.error());
    }
    manifest.bytes += stinger.audio.size();
  }
  manifest.rendered_at = unix_seconds_now();
  const std::string json = serialize_set_manifest(manifest, true);
  if (auto w = write_bytes(fresh / "set.json", json.data(), json.size()); !w) {
    return std::unexpected(w.error());
  }

  // The swap: the old set moves aside, the new one takes its name, and only then does the
  // old one go; a failed rename puts the old set back.
  if (auto cleared = remove_tree(root, old); !cleared) return std::unexpected(cleared.error());
  const bool had_old = exists_here(*dir);
  if (had_old) {
    fs::rename(*dir, old, ec);
    if (ec) return std::unexpected(ec);
  }
  fs::rename(fresh, *dir, ec);
  if (ec) {
    std::error_code ignored;
    if (had_old) fs::rename(old, *dir, ignored);
    return std::unexpected(ec);
  }
  // The swap reaches the disk with the folder's entries.
  (void)sync_folder(dir->parent_path());
  if (had_old) {
    // The new set is in place; a leftover old folder is cleared by the next write.
    (void)remove_tree(root, old);
  }
  // The same key's set under the old folder name is replaced too.
  const fs::path legacy = legacy_set_dir(root, key);
  if (manifest_of(legacy, key)) (void)remove_tree(root, legacy);
  return manifest;
}

std::optional<SetManifest> read_set_manifest(const fs::path& root, const SetKey& key) {
  auto dir = checked_set_dir(root, key);
  if (!dir) return std::nullopt;
  if (auto manifest = manifest_of(*dir, key)) return manifest;
  return manifest_of(legacy_set_dir(root, key), key);
}

std::vector<fs::path> walk_set_folders(const fs::path& folder, int depth) {
  std::vector<fs::path> found;
  for (const fs::path& path : list_files(folder).paths) {
    std::error_code status_ec;
    const auto status = fs::status(path, status_ec);
    if (!status_ec && fs::is_directory(status)) {
      // A half-swapped write leaves a scratch folder; its set.json is not a set's.
      if (path.filename().string().find(kScratchMark) != std::string::npos) continue;
      if (depth > 0) {
        auto inner = walk_set_folders(path, depth - 1);
        found.insert(found.end(), inner.begin(), inner.end());
      }
    } else {
      found.push_back(path);
    }
  }
  return found;
}

std::vector<SetManifest> list_stinger_set_manifests(const fs::path& root) {
  std::vector<SetManifest> manifests;
  for (const auto& path : walk_set_folders(root, 4)) {
    if (path.filename().string() != "set.json") continue;
    if (auto manifest = read_manifest_file(path)) manifests.push_back(std::move(*manifest));
  }
  std::stable_sort(
      manifests.begin(), manifests.end(),
      [](const SetManifest& a, const SetManifest& b) { return a.rendered_at > b.rendered_at; });
  return manifests;
}

fs::path stinger_root_form(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  // "a/b/" keeps an empty last part; its parent is "a/b". The root "/" has none to drop.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::expected<void, std::error_code> remove_set_folder(const fs::path& root, const SetKey& key) {
  auto dir = checked_set_dir(root, key);
  if (!dir) return std::unexpected(dir.error());
  if (exists_here(*dir)) {
    if (auto removed = remove_tree(root, *dir); !removed) return removed;
  }
  // The folder of the old naming goes too, unless it holds the set of another key whose
  // fields clean to the same names.
  const fs::path legacy = legacy_set_dir(root, key);
  if (exists_here(legacy)) {
    const auto there = read_manifest_file(legacy / "set.json");
    if (!there || names_key(*there, key)) {
      if (auto removed = remove_tree(root, legacy); !removed) return removed;
    }
  }
  for (fs::path parent = dir->parent_path(); exists_here(parent) && parent != root;
       parent = parent.parent_path()) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(parent, ec)) || ec) break;
    if (!fs::remove(parent, ec) || ec) break;
  }
  return {};
}

std::expected<void, std::error_code> delete_stinger_set_files(StingerSetDeleteContext& context,
                                                              const SetKey& key) {
  if (context.stinger_root) {
    if (auto removed = remove_set_folder(*context.stinger_root, key); !removed) return removed;
  }
  const std::string text = set_key_text(key);
  remove_stinger_set(context.stingers, text);
  if (context.emit) context.emit(ActivityKind::config, "Deleted stinger set " + text);
  if (context.request_reload) context.request_reload();
  return {};
}

std::vector<std::string> rendering_set_keys(
    const Guarded<std::set<std::string>>& renders_in_progress) {
  return renders_in_progress.with([](const std::set<std::string>& renders) {
    return std::vector<std::string>(renders.begin(), renders.end());
  });
}

}  // namespace kestrelon
