/*
 * Checks the rewriting of a desktop entry at two levels: first as plain text for several folder
 * names, then on a file in a temporary directory, where a repeated refresh must report no change.
 * Both start from one sample entry that names /tmp/pack.
 */
#include "shell/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPacked =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Kestrelon\n"
    "Exec=\"/tmp/pack/kestrelon-desktop\"\n"
    "TryExec=/tmp/pack/kestrelon-desktop\n"
    "Icon=/tmp/pack/icons/128x128.png\n"
    "StartupWMClass=Kestrelon\n"
    "\n"
    "[Other Group]\n"
    "Exec=left alone\n";

TEST(DesktopEntry, NamesTheFolderItRunsFromQuotedAndEscaped) {
  struct Case {
    const char* folder;
    // Exec is escaped twice: quoting turns $ into \$, then the string rule doubles that backslash,
    // giving \\$; a backslash itself ends as four.
    const char* exec;
    // TryExec is not quoted, so only the backslash is doubled.
    const char* plain;
  } cases[] = {
      {"/home/a/Apps/Kestrelon", R"("/home/a/Apps/Kestrelon/kestrelon-desktop")",
       "/home/a/Apps/Kestrelon/kestrelon-desktop"},
      {"/home/a/My Apps/K", R"("/home/a/My Apps/K/kestrelon-desktop")",
       "/home/a/My Apps/K/kestrelon-desktop"},
      {R"(/x/$"`\)", R"("/x/\\$\\"\\`\\\\/kestrelon-desktop")", R"(/x/$"`\\/kestrelon-desktop)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string entry = desktop_entry_for_folder(kPacked, c.folder);
    // The leading line feed keeps this from matching inside TryExec=.
    EXPECT_NE(entry.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find(std::string("\nTryExec=") + c.plain + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("StartupWMClass=Kestrelon\n\n[Other Group]\nExec=left alone\n"),
              std::string::npos)
        << entry;
  }
}

TEST(DesktopEntry, RewritesOnlyAnEntryThatNamesAnotherFolder) {
  testing::TempDir dir;
  // An error would fail this too, since an expected holding one never equals a bool.
  EXPECT_EQ(refresh_desktop_entry(dir.path()), false);  // no entry: nothing to do
  testing::write_file(dir / std::string(kDesktopEntryName), std::string(kPacked));
  EXPECT_EQ(refresh_desktop_entry(dir.path()), true);
  const std::string fixed = testing::read_file(dir / std::string(kDesktopEntryName));
  EXPECT_NE(fixed.find("Icon=" + (dir / "icons" / "128x128.png").string() + "\n"),
            std::string::npos)
      << fixed;
  EXPECT_EQ(refresh_desktop_entry(dir.path()), false);
  EXPECT_EQ(testing::read_file(dir / std::string(kDesktopEntryName)), fixed);
}

}  // namespace
}  // namespace kestrelon
