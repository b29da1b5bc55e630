#include "desktop/opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/web_engine_env.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Opener, OnlyWebMailAndPhoneAddressesOpen) {
  for (const char* yes : {"https://kestrelon.app", "http://127.0.0.1:3847/overlay",
                          "HTTPS://EXAMPLE.ORG", "mailto:a@b.c", "tel:+441234"})
    EXPECT_TRUE(url_may_open(yes)) << yes;
  for (const char* no :
       {"file:///etc/passwd", "javascript:alert(1)", "kestrelon://app/", "ftp://x", "/home/me", "",
        "https:", "https://a.test/\r\nX-Injected: 1", "https://a.test/\tx", "mailto:a@b.c\x7f"})
    EXPECT_FALSE(url_may_open(no)) << no;
  EXPECT_FALSE(url_may_open(std::string("https://a.test/\0.evil", 21)));
  const std::string longest = "https://a.test/" + std::string(kMaxUrlBytes - 15, 'a');
  EXPECT_TRUE(url_may_open(longest));
  EXPECT_FALSE(url_may_open(longest + "a"));
  // What a refusal echoes is cut short.
  const auto refused = open_url("ftp://" + std::string(100000, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_LT(refused.error().size(), 400u);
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
  // A NUL would end the path the desktop sees at a point inside the roots; a line break
  // or a huge path is no clip's.
  EXPECT_FALSE(path_inside(fs::path((clips / "a").string() + std::string("\0/../../x", 9)), roots));
  EXPECT_FALSE(path_inside(clips / "a\nb.wav", roots));
  EXPECT_FALSE(path_inside(clips / std::string(kMaxPathBytes, 'a'), roots));
}

// The switches that quiet the program's own web view are not for the browser or file
// manager it opens for the user; a switch the user set stays theirs.
TEST(Opener, ProgramsOpenedForTheUserGetNoWebEngineSwitchOfThisProgram) {
  testing::ScopedEnv users("Malloc", "2");
  testing::ScopedEnv unset("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", nullptr);
  set_web_engine_variables();
  EXPECT_STREQ(std::getenv("Malloc"), "2");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "1");
  const std::vector<std::string> env = user_program_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "Malloc=2"), env.end());
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
    return e.starts_with("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=");
  }));
  EXPECT_NE(std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return e.starts_with("PATH="); }),
            env.end());
}

}  // namespace
}  // namespace kestrelon::desktop
