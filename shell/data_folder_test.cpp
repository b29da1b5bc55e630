#include "shell/data_folder.hpp"

#include <unistd.h>

#include <array>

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
    ScopedEnv x("XDG_DATA_HOME", xdg.c_str());
    ScopedEnv h("HOME", home.c_str());
    EXPECT_EQ(data_dir_from_environment(), fs::path(xdg) / "com.fernhollow.kestrelon");
  }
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
  EXPECT_TRUE(fs::is_directory(dir / "data"));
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
  EXPECT_EQ(folder.api_token_path(), dir / "data" / "api_token");

  const DataFolder none(std::nullopt);
  EXPECT_EQ(none.settings_path(), std::nullopt);
  EXPECT_EQ(none.models_dir(), std::nullopt);
  EXPECT_EQ(none.clips_dir(), std::nullopt);
  EXPECT_EQ(none.user_content_root(), std::nullopt);
  EXPECT_EQ(none.hotkeys_path(), fs::temp_directory_path() / "hotkeys.json");
  EXPECT_EQ(none.api_token_path(), fs::temp_directory_path() / "api_token");
}

TEST(DeviceLabel, ComputerNameThenHostNameThenTheSystemsName) {
  std::array<char, 256> host{};
  ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
  struct Case {
    const char* computer;
    const char* hostname;
    std::string label;
  };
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
