#include "desktop/opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Opener, OnlyWebMailAndPhoneAddressesOpen) {
  for (const char* yes : {"https://kestrelon.app", "http://127.0.0.1:3847/overlay",
                          "HTTPS://EXAMPLE.ORG", "mailto:a@b.c", "tel:+441234"})
    EXPECT_TRUE(url_may_open(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "kestrelon://app/", "ftp://x",
                         "/home/me", "", "https:"})
    EXPECT_FALSE(url_may_open(no)) << no;
}

TEST(Opener, PathsMustStayInsideTheRootsAfterLinksAreResolved) {
  testing::TempDir dir;
  const fs::path clips = dir / "clips";
  fs::create_directories(clips / "a");
  fs::create_directories(dir / "other");
  fs::create_symlink(dir / "other", clips / "link");
  const std::vector<fs::path> roots{clips};
  EXPECT_TRUE(path_inside(clips, roots));
  EXPECT_TRUE(path_inside(clips / "a", roots));
  EXPECT_TRUE(path_inside(clips / "a" / "not-yet.wav", roots));
  EXPECT_FALSE(path_inside(clips / ".." / "other", roots));
  EXPECT_FALSE(path_inside(clips / "link" / "x.wav", roots));
  EXPECT_FALSE(path_inside(dir / "clips-and-more", roots));
  EXPECT_FALSE(path_inside("clips/a", roots));
  EXPECT_FALSE(path_inside(clips / "a", {}));
}

}  // namespace
}  // namespace kestrelon::desktop
