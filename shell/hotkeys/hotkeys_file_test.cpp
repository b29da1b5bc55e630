// hotkeys.json: the defaults in a fresh folder, and a file of the user's left as it is.
#include "shell/hotkeys/hotkeys_file.hpp"

#include <gtest/gtest.h>

#include "core/hotkey_bindings.hpp"
#include "core/json.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(HotkeysFile, MissingFileGetsTheDefaultsAndAPresentOneIsLeftAlone) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  const fs::path path = ensure_hotkeys_file(folder);
  EXPECT_EQ(path, dir / "data" / "hotkeys.json");
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text.size(), 594u);
  EXPECT_EQ(text, kDefaultBindingsText);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("bindings")->as_array().size(), 7u);

  for (const std::string& mine : {std::string(), std::string("{not json")}) {
    testing::write_file(path, mine);
    EXPECT_EQ(ensure_hotkeys_file(folder), path);
    EXPECT_EQ(testing::read_file(path), mine);
  }
}

}  // namespace
}  // namespace kestrelon
