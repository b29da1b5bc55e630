/*
 * Works out the per-user data folder from the environment and hands out paths below it, creating
 * folders on the way. The base is fixed when a DataFolder is made. Without one the optional
 * accessors give nothing, while hotkeys_path still gets a place through data_dir_or_temp, which
 * tries the private runtime folder and then a new temporary one. device_label stands apart and
 * uses only the environment and the host name.
 */
#include "shell/data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <system_error>
#include <vector>

#include "core/product.hpp"
#include "core/utf8.hpp"
#include "shell/env_text.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

void create_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

// A relative HOME is passed over just like a missing one, and the password database is asked
// instead.
std::optional<fs::path> home_dir() {
  if (auto home = env_text("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home);
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings it finds lie in buffer, hence the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && utf8::is_valid(found->pw_dir) &&
      fs::path(found->pw_dir).is_absolute()) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> data_dir_from_environment() {
  fs::path base;
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / kProductIdentifier;
}

DataFolder::DataFolder(std::optional<fs::path> dir) : dir_(std::move(dir)) {}

DataFolder DataFolder::from_environment() {
  return DataFolder(data_dir_from_environment());
}

std::optional<fs::path> DataFolder::data_dir() const {
  if (!dir_) return std::nullopt;
  create_all(*dir_);
  return dir_;
}

std::optional<fs::path> private_runtime_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  const fs::path path(dir);
  // lstat makes a symbolic link fail the folder test. The mask 077 picks the group's and others'
  // bits: 0700 leaves 0 and passes, 0755 leaves 055 and is refused.
  struct stat st {};
  if (!path.is_absolute() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return path / kProductIdentifier;
}

fs::path DataFolder::data_dir_or_temp() const {
  if (auto dir = data_dir()) return *dir;
  if (auto run = private_runtime_folder()) {
    std::error_code ec;
    fs::create_directory(*run, ec);
    // Set explicitly, since the folder may already exist with another mode or the umask may have
    // changed it.
    fs::permissions(*run, fs::perms::owner_all, ec);
    return *run;
  }
  // mkdtemp makes a folder that did not exist, private to us, once for this process.
  static const fs::path own = [] {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : temp) / "kestrelon-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, so afterwards pattern holds the
    // name of the folder made.
    return ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }();
  return own;
}

std::optional<fs::path> DataFolder::sub_dir(std::string_view name) const {
  if (!dir_) return std::nullopt;
  fs::path dir = *dir_ / name;
  create_all(dir);
  return dir;
}

std::optional<fs::path> DataFolder::settings_path() const {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

std::optional<fs::path> DataFolder::models_dir() const {
  return sub_dir("models");
}
std::optional<fs::path> DataFolder::clips_dir() const {
  return sub_dir("clips");
}
std::optional<fs::path> DataFolder::stingers_dir() const {
  return sub_dir("stingers");
}
std::optional<fs::path> DataFolder::logs_dir() const {
  return sub_dir("logs");
}

std::optional<fs::path> DataFolder::user_content_root() const {
  auto root = sub_dir("content");
  if (!root) return std::nullopt;
  create_all(*root / "personas");
  create_all(*root / "presets");
  return root;
}

fs::path DataFolder::hotkeys_path() const {
  return data_dir_or_temp() / "hotkeys.json";
}

std::string device_label() {
  std::optional<std::string> candidate = env_text("COMPUTERNAME");
  if (!candidate) candidate = env_text("HOSTNAME");
  if (!candidate) {
    // The zeroed array and the length one short of its size keep the name terminated even if
    // gethostname cuts it.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) == 0 && utf8::is_valid(name.data())) {
      candidate = std::string(name.data());
    }
  }
  if (candidate && !utf8::trim(*candidate).empty()) return *candidate;
  return "linux device";
}

}  // namespace kestrelon
