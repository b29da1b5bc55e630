// The release folder as a user gets it: the release build installed with cmake --install
// into a folder of the test's own, and the program started from there on the private
// desktop with a fresh data folder. The build to install is named by
// KESTRELON_RELEASE_BUILD (tools/test builds the package preset for it).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "core/product.hpp"
#include "desktop/app_config.hpp"
#include "desktop/desktop_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/outside_component.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

// Last, after every header its macros could clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys of the desktop entry's one group.
std::map<std::string, std::string> read_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(testing::read_file(file));
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The name of the page's entry script in the page's build output, as its index.html
// names it (the views that load on demand have scripts of their own).
std::optional<std::string> built_script() {
  const fs::path dist = fs::path(KESTRELON_SOURCE_DIR) / "desktop" / "web" / "dist";
  const std::string html = testing::read_file(dist / "index.html");
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("src=\"/?(assets/[^\"]+\\.js)\"")))
    return std::nullopt;
  return m[1].str();
}

// The class part of the WM_CLASS of the process's window titled "Kestrelon" (GDK's own
// hidden leader window carries the process's id too).
std::optional<std::string> window_class(const std::string& display, pid_t pid) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<std::string> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      long owner = -1;
      if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr && count == 1 && format == 32)
        owner = *reinterpret_cast<long*>(data);
      if (data != nullptr) XFree(data);
      char* title = nullptr;
      const bool titled = XFetchName(dpy, children[i], &title) && title != nullptr &&
                          std::string_view(title) == kWindowTitle;
      if (title != nullptr) XFree(title);
      XClassHint hint{};
      if (owner == pid && titled && XGetClassHint(dpy, children[i], &hint)) {
        if (hint.res_class != nullptr) found = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(dpy);
  return found;
}

TEST(ReleaseFolder, InstalledProgramStartsWithItsPageIconsEntryAndTheBuildsVersion) {
  const char* build = std::getenv("KESTRELON_RELEASE_BUILD");
  if (build == nullptr || *build == '\0')
    KESTRELON_MISSING_COMPONENT("KESTRELON_RELEASE_BUILD names no release build to install");
  const std::optional<std::string> script = built_script();
  ASSERT_TRUE(script) << "the page's build output has no script";

  testing::TempDir dir;
  // A folder name with a space, as a user's may have, which Exec must quote.
  const fs::path folder = dir / "Kestrelon release";
  auto install = testing::PipedProgram::start(
      {KESTRELON_CMAKE, "--install", build, "--prefix", folder.string()},
      testing::environment_with(test_desktop().env(), "DESTDIR", nullptr));
  ASSERT_TRUE(install) << install.error();
  ASSERT_EQ((*install)->wait(120s), 0) << (*install)->err();

  for (const char* name : {"kestrelon-desktop", "kestrelon-hotkeyd"})
    EXPECT_EQ(::access((folder / name).c_str(), X_OK), 0) << name;
  EXPECT_TRUE(fs::is_directory(folder / "content" / "personas"));
  EXPECT_TRUE(fs::is_regular_file(folder / "web-extensions" / "libkestrelon-page.so"));
  EXPECT_EQ(testing::read_file(folder / ".kestrelon-release"), std::string(kProductVersion) + "\n");
  const std::pair<const char*, int> icons[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : icons) {
    int w = 0, h = 0;
    EXPECT_NE(gdk_pixbuf_get_file_info((folder / "icons" / name).c_str(), &w, &h), nullptr) << name;
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(size, size)) << name;
  }

  auto entry = read_entry(folder / "com.fernhollow.kestrelon.desktop");
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "Kestrelon");
  EXPECT_EQ(entry["Exec"], "\"" + (folder / "kestrelon-desktop").string() + "\"");
  EXPECT_EQ(entry["TryExec"], (folder / "kestrelon-desktop").string());
  EXPECT_EQ(entry["Icon"], (folder / "icons" / "128x128.png").string());
  EXPECT_FALSE(entry["Categories"].empty());
  EXPECT_EQ(entry["StartupWMClass"], kWindowClass);

  // The installed program, with its own hotkey daemon beside it.
  std::vector<std::string> env = test_desktop().env();
  const std::string home = (dir / "data").string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  auto program = testing::PipedProgram::start(
      {(folder / "kestrelon-desktop").string(), "--api-port", "0"}, env);
  ASSERT_TRUE(program) << program.error();
  std::string log;
  const std::regex started("starting version=([^ ]+) program=(.*)$");
  std::optional<std::string> version, from;
  bool served_script = false;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end && !(version && served_script)) {
    auto line = (*program)->next_line(1s);
    if (!line) continue;
    log += *line + "\n";
    std::smatch m;
    if (std::regex_search(*line, m, started)) {
      version = m[1].str();
      from = m[2].str();
    }
    if (line->find("page file served path=/" + *script) != std::string::npos) served_script = true;
  }
  EXPECT_EQ(version.value_or("(no start line)"), kProductVersion) << log;
  EXPECT_EQ(from.value_or(""), folder.string()) << log;
  EXPECT_TRUE(served_script) << "the window did not load the page's " << *script << "\n" << log;
  EXPECT_EQ(log.find("placeholder"), std::string::npos) << log;
  std::optional<std::string> cls;
  EXPECT_TRUE(testing::eventually(
      [&] { return (cls = window_class(test_desktop().display(), (*program)->pid())).has_value(); },
      10s));
  EXPECT_EQ(cls.value_or(""), kWindowClass);

  ::kill((*program)->pid(), SIGTERM);
  EXPECT_EQ((*program)->wait(20s), 0) << (*program)->err();
}

}  // namespace
}  // namespace kestrelon::desktop
