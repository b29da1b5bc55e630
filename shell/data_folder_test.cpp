/*
 * Tests how the data folder is found, what its accessors create, where files go without one, and
 * which name device_label picks. The cases steer the code through environment variables and
 * temporary folders, then look at both the returned paths and the folders on disk. The variables
 * belong to the whole process, so these cases depend on nothing else changing them meanwhile.
 */
#include "shell/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DataFolder, ResolvedFromXdgDataHomeElseHome) {
  TempDir dir;
  const std::string xdg = (dir / "xdg").string();
  const std::string home = (dir / "home").string();
  {
    // Neither folder exists, and none is needed: data_dir_from_environment only joins names.
    ScopedEnv x("XDG_DATA_HOME", xdg.c_str());
    ScopedEnv h("HOME", home.c_str());
    EXPECT_EQ(data_dir_from_environment(), fs::path(xdg) / "com.fernhollow.kestrelon");
  }
  // Unset, empty and relative values must all lead to HOME. The cast gives the list a single
  // element type, which nullptr beside string literals would not.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/share"}) {
    ScopedEnv x("XDG_DATA_HOME", ignored);
    ScopedEnv h("HOME", home.c_str());
    EXPECT_EQ(data_dir_from_environment(),
              fs::path(home) / ".local" / "share" / "com.fernhollow.kestrelon");
  }
}

TEST(DataFolder, HandsOutCreatedFoldersAndFallsBackToTemp) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  EXPECT_EQ(folder.settings_path(), dir / "data" / "settings.json");
  // Asking for the settings path is enough to create the data folder, though not the file.
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  // The accessors run while this list is built, so all four folders exist before the first check.
  for (auto [made, name] :
       {std::pair{folder.models_dir(), "models"}, std::pair{folder.clips_dir(), "clips"},
        std::pair{folder.stingers_dir(), "stingers"}, std::pair{folder.logs_dir(), "logs"}}) {
    EXPECT_EQ(made, dir / "data" / name);
    EXPECT_TRUE(fs::is_directory(dir / "data" / name)) << name;
  }
  EXPECT_EQ(folder.user_content_root(), dir / "data" / "content");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "content" / "personas"));
  EXPECT_TRUE(fs::is_directory(dir / "data" / "content" / "presets"));
  EXPECT_EQ(folder.hotkeys_path(), dir / "data" / "hotkeys.json");

  const DataFolder none(std::nullopt);
  EXPECT_EQ(none.settings_path(), std::nullopt);
  EXPECT_EQ(none.models_dir(), std::nullopt);
  EXPECT_EQ(none.clips_dir(), std::nullopt);
  EXPECT_EQ(none.user_content_root(), std::nullopt);
}

// Without a data folder, the files go to the private runtime folder, else to a folder of
// the process's own: never straight into the shared temporary folder.
TEST(DataFolder, WithoutADataFolderTheFilesStayPrivate) {
  testing::TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
  const DataFolder none(std::nullopt);

  ::chmod(run.c_str(), 0700);
  EXPECT_EQ(private_runtime_folder(), run / "com.fernhollow.kestrelon");
  EXPECT_EQ(none.hotkeys_path(), run / "com.fernhollow.kestrelon" / "hotkeys.json");
  EXPECT_EQ(fs::status(run / "com.fernhollow.kestrelon").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The first pass uses a relative path; the empty string stands for the run folder itself, now
  // with mode 0755. Both are refused, and hotkeys_path goes on to the process's own temporary
  // folder, which is made once and so is the same in both passes.
  for (const char* other : {"relative/run", ""}) {
    ::chmod(run.c_str(), 0755);  // a runtime folder others can enter is not used either
    ::setenv("XDG_RUNTIME_DIR", *other ? other : run.c_str(), 1);
    EXPECT_FALSE(private_runtime_folder()) << other;
    const fs::path own = none.hotkeys_path().parent_path();
    EXPECT_NE(own, fs::temp_directory_path());
    // Made directly inside the temporary folder, not the temporary folder itself, which the check
    // before rules out.
    EXPECT_EQ(own.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(DeviceLabel, ComputerNameThenHostNameThenTheSystemsName) {
  std::array<char, 256> host{};
  ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
  struct Case {
    const char* computer;
    const char* hostname;
    std::string label;
  };
  // A null pointer stands for an unset variable. The trailing space of "rig " must survive: blanks
  // are trimmed only to decide whether a name is blank, not in the label.
  const Case cases[] = {
      {"STUDIO-PC", "ignored", "STUDIO-PC"},
      {nullptr, "rig ", "rig "},
      {"  ", "rig", "linux device"},  // set but blank: HOSTNAME is not read
      {"\xff", "rig", "rig"},         // not UTF-8: as if unset
      {nullptr, nullptr, host[0] != '\0' ? std::string(host.data()) : "linux device"},
  };
  for (const Case& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.computer);
    ScopedEnv hostname("HOSTNAME", c.hostname);
    EXPECT_EQ(device_label(), c.label);
  }
}

}  // namespace
}  // namespace kestrelon
