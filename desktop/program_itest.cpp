// kestrelon-desktop from outside, as a streamer runs it: started on the private desktop
// with a fresh data folder, talked to over its local API, its window closed and brought
// back by a second start, its tray read and clicked by a stand-in host, and ended with
// "Quit". The hotkey daemon is the supervisor tests' scripted stand-in.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "desktop/desktop_test_support.hpp"
#include "desktop/program_test_support.hpp"
#include "testing/desktop_session.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tray_watcher.hpp"
#include "testing/loopback_http.hpp"
#include "testing/piped_program.hpp"
#include "testing/probe_program.hpp"
#include "testing/temp_dir.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTrayWatcher;
using testing::PipedProgram;

// The toplevel windows of the X server, as a window manager would see them.
class XScreen {
 public:
  explicit XScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // Windows of other clients come and go while we look at them: a request about one
    // that is gone fails with BadWindow, which Xlib's own handler turns into an exit.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XScreen() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool open() const { return dpy_ != nullptr; }

  // The toplevel window of the process with that title.
  std::optional<Window> find(const std::string& title, pid_t pid) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n))
      return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name != nullptr) {
        if (title == name && pid_of(children[i]) == pid) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  long pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32)
      pid = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
  }
  bool mapped(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }
  // What the close button of a window manager sends.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

// The page has painted when the window's area of the screen shows text and shapes: an
// unpainted view is one flat colour. (Whichever page is built in, the stand-in or the
// real one, draws text on its background.)
bool page_painted(const fs::path& png) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (test_desktop().screenshot(png)) {
      GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
      if (shot != nullptr) {
        const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
        const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        std::set<std::uint32_t> colours;
        // The window's 1180 x 760 are centred on the screen.
        for (int y = (h - 760) / 2 + 2; y < (h + 760) / 2 - 2; y += 2) {
          for (int x = (w - 1180) / 2 + 2; x < (w + 1180) / 2 - 2; x += 2) {
            const guchar* px = pixels + y * stride + x * n;
            colours.insert((std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2]);
          }
        }
        g_object_unref(shot);
        if (colours.size() > 16) return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string word;
  for (int i = 0; i < 3 && stat >> word; ++i) {
  }
  return word == "Z";  // ended, waiting to be reaped by whoever adopted it
}

TEST(Program, FreshStartServesTheApiShowsThePageAndHandsASecondStartOver) {
  testing::TempDir dir;
  // A tray host: closing the window then only hides it.
  auto watcher = FakeTrayWatcher::start(test_desktop().bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  DesktopProgram first(dir / "data");
  ASSERT_TRUE(first.running());
  auto port = first.wait_port();
  ASSERT_TRUE(port) << first.log() << first.program().err();

  // A fresh data folder: private, with a private token of 32 hex digits.
  EXPECT_EQ(mode_of(first.data()), 0700u);
  EXPECT_EQ(mode_of(first.data() / "api_token"), 0600u);
  EXPECT_TRUE(std::regex_match(first.token(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(first.data() / "hotkeys.json").find("\"bindings\"") !=
           std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(first.data() / "settings.json"));

  const auto status = first.get(*port, "/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("\"muted\":false"), std::string::npos) << status.body;
  EXPECT_EQ(testing::http_request(*port, "POST", "/mute", {}, R"({"seconds":60})").status, 401u);
  EXPECT_EQ(testing::http_request(
                *port, "POST", "/mute",
                {"Authorization: Bearer " + first.token(), "Content-Type: application/json"},
                R"({"seconds":60})")
                .status,
            200u);
  EXPECT_NE(first.get(*port, "/status").body.find("\"muted\":true"), std::string::npos);

  XScreen screen(test_desktop().display());
  ASSERT_TRUE(screen.open());
  std::optional<Window> window;
  ASSERT_TRUE(testing::eventually(
      [&] { return (window = screen.find("Kestrelon", first.program().pid())).has_value(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return screen.mapped(*window); }, 10s));
  EXPECT_EQ(screen.size(*window), std::make_pair(1180, 760));
  EXPECT_TRUE(page_painted(dir / "screen.png"));

  // Closing hides the window; the program and its API go on.
  ASSERT_TRUE((*watcher)->wait_item(10s));
  screen.request_close(*window);
  EXPECT_TRUE(testing::eventually([&] { return !screen.mapped(*window); }, 10s));
  EXPECT_EQ(first.get(*port, "/status").status, 200u);

  // A second start shows the first one's window and ends at once.
  DesktopProgram second(dir / "data");
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.program().wait(20s), 0) << second.program().err();
  EXPECT_TRUE(testing::eventually([&] { return screen.mapped(*window); }, 10s));
  EXPECT_EQ(first.get(*port, "/status").status, 200u);

  // The log goes to standard output and to a file in the data folder.
  EXPECT_NE(testing::read_file(first.data() / "logs" / "kestrelon.log").find("local API listening"),
            std::string::npos);
  ::kill(first.program().pid(), SIGTERM);
  EXPECT_EQ(first.program().wait(20s), 0);
}

// After testing::kProbePrelude: a trigger as soon as the page runs, then the history
// (oldest first) once it holds an error, or after 20 s.
constexpr std::string_view kStartActivityScript = R"JS(
(async () => {
  const out = {};
  out.trigger = await settle(k.invoke('trigger', { event: 'kill' }));
  const until = performance.now() + 20000;
  for (;;) {
    const feed = await k.invoke('recent_activity', { count: 200 });
    out.messages = feed.map((e) => e.message);
    out.errors = feed.filter((e) => e.kind === 'error').map((e) => e.message);
    if (out.errors.length > 0 || performance.now() > until) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await k.invoke('probe_report', out);
})();
)JS";

// The start's activity history and the error of a moment sent as soon as the page runs,
// with a key stored in the private desktop's keyring; `stop_keyring`: the keyring stops
// answering (as after a suspend) before the program starts, and continues at the end.
json::Value start_activity(bool stop_keyring) {
  auto desktop = testing::DesktopSession::start({.keyring = true});
  EXPECT_TRUE(desktop) << desktop.error();
  if (!desktop) return {};
  auto stored =
      PipedProgram::start({"secret-tool", "store", "--label=Kestrelon: anthropic_api_key",
                           "service", "com.fernhollow.kestrelon", "username", "anthropic_api_key"},
                          (*desktop)->env());
  EXPECT_TRUE(stored) << stored.error();
  if (!stored) return {};
  (*stored)->write_stdin("sk-ant-stored-0123456789");
  (*stored)->close_stdin();
  EXPECT_EQ((*stored)->wait(), 0) << (*stored)->err();
  std::optional<testing::StoppedProcess> stopped;
  if (stop_keyring) stopped.emplace((*desktop)->keyring_pid());
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kStartActivityScript),
                  .with_page = false,
                  .env = {{"ANTHROPIC_API_KEY", std::nullopt}}});
  EXPECT_TRUE(probe) << probe.error();
  if (!probe) return {};
  std::optional<json::Value> report = (*probe)->next_report(60s);
  EXPECT_TRUE(report) << (*probe)->output();
  if (stopped) stopped->resume();
  EXPECT_EQ((*probe)->stop(20s), 0) << (*probe)->output();
  return report.value_or(json::Value());
}

// Where the first entry that starts with `prefix` stands in the history; -1 when none does.
int position(const json::Value& messages, std::string_view prefix) {
  const json::Array& all = messages.as_array();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].as_string().starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

// The first error entry of the history; empty when there is none.
std::string first_error(const json::Value& report) {
  const json::Value& errors = testing::report_at(report, {"errors"});
  if (!errors.is_array() || errors.as_array().empty()) return {};
  return errors.as_array().front().as_string();
}

// A keyring that answers: the providers are built with its key, then the rest of the
// set-up, then "Session started", and a moment sent at once finds the writer.
TEST(Program, WithARunningKeyringTheStartIsInOrderAndAMomentFindsTheStoredKey) {
  const json::Value report = start_activity(false);
  SCOPED_TRACE(json::write(report));
  const json::Value& messages = testing::report_at(report, {"messages"});
  ASSERT_TRUE(messages.is_array());
  const int started = position(messages, "Session started");
  ASSERT_GE(started, 0);
  EXPECT_EQ(position(messages, "Writer: "), position(messages, "Writer: anthropic"));
  for (std::string_view built : {"Writer: ", "Speaker: ", "Speech-to-text: ", "Clips: "}) {
    const int at = position(messages, built);
    EXPECT_GE(at, 0) << built;
    EXPECT_LT(at, started) << built;
  }
  // No speaker key is stored: the moment gets past the writer and stops there, before
  // anything is sent anywhere.
  EXPECT_EQ(first_error(report), "no speaker configured (add an API key in Settings)");
}

// A keyring that does not answer leaves the build to the key lane: a moment meanwhile is
// refused because the keys are still being read, never because no key is stored.
TEST(Program, WithAStoppedKeyringAMomentIsToldTheKeysAreStillBeingRead) {
  const json::Value report = start_activity(true);
  SCOPED_TRACE(json::write(report));
  EXPECT_EQ(first_error(report),
            "the keys are still being read from the keyring: try again in a moment");
}

TEST(Program, TrayMutesAndQuitEndsTheProgramAndItsDaemon) {
  testing::TempDir dir;
  auto watcher = FakeTrayWatcher::start(test_desktop().bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  // The daemon stand-in reads its steps from the bindings file: it reports ready and
  // then waits for its input to end.
  const fs::path data = dir / "data" / "com.fernhollow.kestrelon";
  const fs::path ran = dir / "daemon-ran.txt";
  testing::write_file(data / "hotkeys.json",
                      "dump " + ran.string() + "\nout {\"type\":\"ready\",\"count\":7}\nstdin\n");

  DesktopProgram program(dir / "data", {"--hidden"});
  ASSERT_TRUE(program.running());
  auto port = program.wait_port();
  ASSERT_TRUE(port) << program.log() << program.program().err();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(data / "hotkeyd.pid"); }, 10s));
  const pid_t daemon = std::stoi(testing::read_file(data / "hotkeyd.pid"));
  EXPECT_FALSE(process_gone(daemon));
  // The daemon gets the token through its environment, never on its command line.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(ran).find(" | token=") != std::string::npos; }, 10s));
  const std::string dumped = testing::read_file(ran);
  EXPECT_NE(dumped.find("token=" + program.token()), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(program.token()), dumped.find("token=") + 6) << dumped;

  auto item = (*watcher)->wait_item(20s);
  ASSERT_TRUE(item);
  std::vector<FakeTrayWatcher::MenuEntry> entries;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto m = (*watcher)->menu(*item);
        if (m) entries = *m;
        return entries.size() == 3;
      },
      10s));
  EXPECT_EQ(entries[0].label, "Show Kestrelon");
  EXPECT_EQ(entries[1].label, "Mute for 5 minutes");
  EXPECT_EQ(entries[2].label, "Quit");

  EXPECT_NE(program.get(*port, "/status").body.find("\"muted\":false"), std::string::npos);
  ASSERT_TRUE((*watcher)->click(*item, entries[1].id));
  EXPECT_TRUE(testing::eventually(
      [&] {
        return program.get(*port, "/status").body.find("\"muted\":true") != std::string::npos;
      },
      10s));

  ASSERT_TRUE((*watcher)->click(*item, entries[2].id));
  EXPECT_EQ(program.program().wait(20s), 0) << program.program().err();
  EXPECT_TRUE(testing::eventually([&] { return process_gone(daemon); }, 10s));
}

// Every process below `pid` (the web view's, the hotkey daemon), from /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found{pid};
  for (std::size_t i = 0; i < found.size() && found.size() < 1000; ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the name may hold spaces, so read after its ")".
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == found[i]) found.push_back(std::stoi(name));
    }
  }
  found.erase(found.begin());
  return found;
}

std::string comm_of(pid_t pid) {
  std::string comm = testing::read_file(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  return comm;
}

// Each process with its name, a line each, for a failure's message.
std::string listed(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t p : pids)
    text += std::to_string(p) + " " + comm_of(p) + "\n";
  return text;
}

// The web view's processes of a running program (its page's and its network's), once both
// are there.
std::vector<pid_t> web_processes(DesktopProgram& program) {
  std::vector<pid_t> web;
  EXPECT_TRUE(testing::eventually(
      [&] {
        web.clear();
        for (const pid_t p : descendants(program.program().pid()))
          if (comm_of(p).starts_with("WebKit")) web.push_back(p);
        return web.size() >= 2;
      },
      20s))
      << listed(descendants(program.program().pid())) << program.log() << program.program().err();
  return web;
}

// The web view's processes start after the key variables were read and taken out of the
// environment: no key reaches them, while the program still uses the key it was given.
TEST(Program, TheWebViewsProcessesInheritNoKeyVariable) {
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"ANTHROPIC_API_KEY", "sk-ant-from-env"},
      {"OPENAI_API_KEY", "sk-oa-from-env"},
      {"KESTRELON_RESTORE_KEY", "rk-from-env"},
      {"KESTRELON_DEVICE_TOKEN", "dev-from-env"}};
  DesktopProgram program(dir / "data", {}, {}, keys);
  ASSERT_TRUE(program.running());
  auto port = program.wait_port();
  ASSERT_TRUE(port) << program.log() << program.program().err();
  const std::vector<pid_t> web = web_processes(program);
  ASSERT_GE(web.size(), 2u);
  for (const pid_t p : web) {
    const std::string env = testing::read_file(fs::path("/proc") / std::to_string(p) / "environ");
    EXPECT_FALSE(env.empty()) << comm_of(p);
    for (const auto& [name, value] : keys) {
      EXPECT_EQ(env.find(name + "="), std::string::npos) << comm_of(p) << " has " << name;
      EXPECT_EQ(env.find(value), std::string::npos) << comm_of(p);
    }
  }
  // The key from the environment still gives the writer that needs it.
  std::string status;
  EXPECT_TRUE(testing::eventually([&] {
    status = program.get(*port, "/status").body;
    return status.find(R"("writer":"anthropic")") != std::string::npos;
  })) << status
      << testing::read_file(program.data() / "logs" / "kestrelon.log");
  ::kill(program.program().pid(), SIGTERM);
  EXPECT_EQ(program.program().wait(20s), 0);
}

// The page's process loads the program's module from the folder beside the program (it
// lets the engine's allocator sleep there, as the program does in its own process).
TEST(Program, ThePagesProcessLoadsTheProgramsModule) {
  const fs::path module =
      fs::path(KESTRELON_DESKTOP_PROGRAM).parent_path() / "web-extensions" / "libkestrelon-page.so";
  ASSERT_TRUE(fs::is_regular_file(module)) << module;
  testing::TempDir dir;
  DesktopProgram program(dir / "data");
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(program.wait_port()) << program.log() << program.program().err();
  std::vector<std::string> pages;
  for (const pid_t p : web_processes(program))
    if (comm_of(p) == "WebKitWebProces") pages.push_back(std::to_string(p));
  ASSERT_EQ(pages.size(), 1u);
  const fs::path maps = fs::path("/proc") / pages[0] / "maps";
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(maps).find(module.string()) != std::string::npos; }, 10s))
      << program.log() << program.program().err();
  ::kill(program.program().pid(), SIGTERM);
  EXPECT_EQ(program.program().wait(20s), 0) << program.program().err();
}

// A closed terminal (SIGHUP) or a quit key (SIGQUIT) ends the program as "Quit" does:
// its daemon is stopped and it exits 0. At each start the temporary files that a killed
// run left are cleared, and nothing else.
TEST(Program, HangUpAndQuitSignalsEndItInOrderAndAStartClearsStaleTemporaries) {
  testing::TempDir dir;
  const fs::path data = dir / "data" / "com.fernhollow.kestrelon";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  for (const int sig : {SIGHUP, SIGQUIT}) {
    const std::vector<fs::path> stale = {data / ("settings.json.tmp." + dead + ".4"),
                                         data / "clips" / ("c.tmp." + dead + ".1.tmp.wav")};
    for (const fs::path& f : stale)
      testing::write_file(f, "left by a killed run");
    testing::write_file(data / "clips" / "kept.wav", "a clip");

    DesktopProgram program(dir / "data");
    ASSERT_TRUE(program.running());
    auto port = program.wait_port();
    ASSERT_TRUE(port) << program.log() << program.program().err();
    for (const fs::path& f : stale)
      EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(data / "clips" / "kept.wav"));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(data / "hotkeyd.pid"); }, 10s));
    const pid_t daemon = std::stoi(testing::read_file(data / "hotkeyd.pid"));

    ::kill(program.program().pid(), sig);
    EXPECT_EQ(program.program().wait(20s), 0) << sig << program.program().err();
    EXPECT_TRUE(testing::eventually([&] { return process_gone(daemon); }, 10s)) << sig;
  }
}

// A start that cannot build the program says so with the reason and ends with status 1.
// A broken file of the user's is passed over; a broken built-in one, which ships beside
// the program, still stops the start.
TEST(Program, AFailedStartSaysItCouldNotBuildKestrelon) {
  testing::TempDir dir;
  const fs::path folder = dir / "release";
  fs::create_directories(folder);
  fs::copy_file(KESTRELON_DESKTOP_PROGRAM, folder / "kestrelon-desktop");
  fs::copy(fs::path(KESTRELON_SOURCE_DIR) / "content", folder / "content",
           fs::copy_options::recursive);
  testing::write_file(folder / "content" / "personas" / "broken.json", "{\"id\": ");
  std::vector<std::string> env = test_desktop().env();
  const std::string home = (dir / "data").string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  auto program =
      testing::PipedProgram::start({(folder / "kestrelon-desktop").string(), "--api-port", "0",
                                    "--hotkeyd", KESTRELON_FAKE_HOTKEYD},
                                   env);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ((*program)->wait(30s), 1);
  const std::string err = (*program)->err();
  EXPECT_NE(err.find("error while building Kestrelon: session: content file "), std::string::npos)
      << err;
}

// A stock desktop without a tray host: the close button is the way out.
TEST(Program, WithoutATrayHostClosingTheWindowEndsTheProgramAndItsDaemon) {
  testing::TempDir dir;
  const fs::path data = dir / "data" / "com.fernhollow.kestrelon";
  testing::write_file(data / "hotkeys.json", "out {\"type\":\"ready\",\"count\":7}\nstdin\n");
  DesktopProgram program(dir / "data");
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(program.wait_port()) << program.log() << program.program().err();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(data / "hotkeyd.pid"); }, 10s));
  const pid_t daemon = std::stoi(testing::read_file(data / "hotkeyd.pid"));
  XScreen screen(test_desktop().display());
  ASSERT_TRUE(screen.open());
  std::optional<Window> window;
  ASSERT_TRUE(testing::eventually(
      [&] { return (window = screen.find("Kestrelon", program.program().pid())).has_value(); },
      10s));
  ASSERT_TRUE(testing::eventually([&] { return screen.mapped(*window); }, 10s));
  screen.request_close(*window);
  EXPECT_EQ(program.program().wait(20s), 0) << program.program().err();
  program.read_waiting();
  EXPECT_NE(program.log().find("window closed with no tray host"), std::string::npos)
      << program.log();
  EXPECT_TRUE(testing::eventually([&] { return process_gone(daemon); }, 10s));
}

// Without a session bus the bus cannot find the running copy: the lock does, and the
// second start ends with a message instead of running beside the first.
TEST(Program, WithoutABusASecondStartFindsTheFirstAndEnds) {
  testing::TempDir dir;
  const DesktopProgram::EnvChanges no_bus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  DesktopProgram first(dir / "data", {}, no_bus);
  ASSERT_TRUE(first.running());
  auto port = first.wait_port();
  ASSERT_TRUE(port) << first.log() << first.program().err();

  DesktopProgram second(dir / "data", {}, no_bus);
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.program().wait(20s), 1);
  const std::string said = second.program().err();
  EXPECT_NE(said.find("another Kestrelon is already running (pid " +
                      std::to_string(first.program().pid()) + ")"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("there is no session bus"), std::string::npos) << said;
  EXPECT_EQ(first.get(*port, "/status").status, 200u);
  ::kill(first.program().pid(), SIGTERM);
  EXPECT_EQ(first.program().wait(20s), 0);
}

// A first copy that hangs (stopped here) does not answer the bus: the second start
// gives up after a few seconds and says so.
TEST(Program, ASecondStartAgainstAHungFirstSaysItIsNotAnswering) {
  testing::TempDir dir;
  DesktopProgram first(dir / "data");
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(first.wait_port()) << first.log() << first.program().err();
  ASSERT_EQ(::kill(first.program().pid(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  DesktopProgram second(dir / "data");
  ASSERT_TRUE(second.running());
  const int code = second.program().wait(30s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(first.program().pid(), SIGCONT);
  EXPECT_EQ(code, 1);
  EXPECT_LT(took, 15s);
  const std::string said = second.program().err();
  EXPECT_NE(said.find("another Kestrelon is running (pid " + std::to_string(first.program().pid()) +
                      ") but not answering"),
            std::string::npos)
      << said;
  ::kill(first.program().pid(), SIGTERM);
  EXPECT_EQ(first.program().wait(20s), 0);
}

TEST(Program, WithoutADisplayItSaysSoAndEnds) {
  testing::TempDir dir;
  std::vector<std::string> env = test_desktop().env();
  env = testing::environment_with(env, "DISPLAY", nullptr);
  const std::string home = (dir / "data").string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  auto program = PipedProgram::start({KESTRELON_DESKTOP_PROGRAM, "--api-port", "0"}, env);
  ASSERT_TRUE(program);
  EXPECT_EQ((*program)->wait(20s), 1);
  EXPECT_NE((*program)->err().find("display"), std::string::npos) << (*program)->err();
}

// tools/start looks for a display before it installs or builds anything: the programs it
// would run first are stand-ins here that note their runs and fail.
TEST(StartScript, ChecksTheDisplayBeforeInstallingOrBuilding) {
  testing::TempDir dir;
  const fs::path ran = dir / "ran.txt";
  for (const char* name : {"dpkg-query", "apt-get", "sudo", "npm", "cmake", "nproc"}) {
    testing::write_file(dir / "bin" / name, std::string("#!/bin/sh\necho ") + name + " >> '" +
                                                ran.string() + "'\nexit 1\n");
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  }
  std::vector<std::string> base;
  for (char** e = environ; *e != nullptr; ++e)
    base.emplace_back(*e);
  const char* path = std::getenv("PATH");
  const std::string search =
      (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  base = testing::environment_with(base, "PATH", &search);
  const std::string runtime = (dir / "run").string();
  fs::create_directories(dir / "run");
  base = testing::environment_with(base, "XDG_RUNTIME_DIR", &runtime);

  struct Case {
    std::optional<std::string> display, wayland;
    bool reachable;
  };
  // The README's commands for a machine without a display: from Xvfb to the exec.
  const std::string readme = testing::read_file(fs::path(KESTRELON_SOURCE_DIR) / "README.md");
  const auto from = readme.find("    Xvfb :5 ");
  const auto to = readme.find("exec tools/start'", from);
  ASSERT_NE(to, std::string::npos);
  const std::string readme_recipe = readme.substr(from, to - from);
  ASSERT_NE(readme_recipe.find("gnome-keyring-daemon --unlock"), std::string::npos);

  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {":987", std::nullopt, false},
      {std::nullopt, "wayland-9", false},
      {test_desktop().display(), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("-") + " " + c.wayland.value_or("-"));
    fs::remove(ran);
    auto env = testing::environment_with(base, "DISPLAY", c.display ? &*c.display : nullptr);
    env = testing::environment_with(env, "WAYLAND_DISPLAY", c.wayland ? &*c.wayland : nullptr);
    auto start = PipedProgram::start(
        {"bash", (fs::path(KESTRELON_SOURCE_DIR) / "tools" / "start").string()}, env);
    ASSERT_TRUE(start) << start.error();
    const int code = (*start)->wait(60s);
    EXPECT_NE(code, 0);
    if (c.reachable) {
      EXPECT_NE(testing::read_file(ran).find("dpkg-query"), std::string::npos);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
      // The hint is the README's recipe, keyring step and all.
      EXPECT_NE((*start)->err().find(readme_recipe), std::string::npos) << (*start)->err();
    }
  }
}

}  // namespace
}  // namespace kestrelon::desktop
