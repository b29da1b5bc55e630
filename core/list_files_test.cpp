#include "core/list_files.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names(const FolderListing& listing) {
  std::vector<std::string> out;
  for (const fs::path& p : listing.paths)
    out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only the folder's own entries are listed (a file inside a subfolder is not), each once,
// links included as entries; the predicate decides which are kept.
TEST(ListFiles, KeepsTheFoldersOwnEntriesThePredicateAccepts) {
  TempDir dir;
  write_file(dir / "a.json", "{}");
  write_file(dir / "b.txt", "");
  write_file(dir / "sub" / "inner.json", "{}");
  fs::create_symlink(dir / "sub", dir / "link");

  const FolderListing all = list_files(dir.path());
  EXPECT_FALSE(all.error);
  EXPECT_EQ(names(all), (std::vector<std::string>{"a.json", "b.txt", "link", "sub"}));

  const auto json = [](const fs::directory_entry& e) { return e.path().extension() == ".json"; };
  EXPECT_EQ(names(list_files(dir.path(), json)), std::vector<std::string>{"a.json"});
  for (const fs::path& p : all.paths)
    EXPECT_EQ(p.parent_path(), dir.path());
}

// A folder that cannot be listed says why and lists nothing, so that a caller which must
// not lose files can tell it from an empty folder.
TEST(ListFiles, AFolderThatCannotBeOpenedIsAnError) {
  TempDir dir;
  write_file(dir / "file", "x");
  for (const fs::path& folder : {dir / "missing", dir / "file"}) {
    const FolderListing listing = list_files(folder);
    EXPECT_TRUE(listing.error) << folder;
    EXPECT_TRUE(listing.paths.empty()) << folder;
  }
}

}  // namespace
}  // namespace kestrelon
